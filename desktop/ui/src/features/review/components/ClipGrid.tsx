// Tab `clips`: one page of 24 final clips at a time, filters, a per-page selection and batches.
import { useEffect, useRef, useState } from "react";
import type { StatusSnapshot } from "../../../bridge/status";
import { POST_ROUTES } from "../../../bridge/routes";
import { useAppServices } from "../../../shared/app-services";
import { EmptyNotice } from "../../../shared/components/EmptyNotice";
import { Icon, Spinner } from "../../../shared/components/Icon";
import { formatDateTime } from "../../../shared/time";
import { useReviewBatch, useReviewList, useReviewRefresh, type BatchAction, type ListQuery, type ReviewListItem } from "../api/review";
import { batchAcceptBlocked, clipTitle, pendingCount, toggleSelected, toggleSelectPage } from "../model";

export const GUIDANCE_FILTERS: [string, string][] = [
  ["all", "全部建议"],
  ["priority", "优先审核"],
  ["recommended", "建议保留"],
  ["needs_review", "重点核对"],
  ["not_recommended", "不建议采用"],
  ["unscored", "暂无评分"],
];

export const SORTS: [string, string][] = [
  ["newest", "最新生成"],
  ["score_desc", "综合推荐分从高到低"],
  ["hook_desc", "前5秒钩子分从高到低"],
  ["risk_asc", "合规风险从低到高"],
];

type Notice = { tone: "running" | "success" | "error"; text: string } | null;

const RUNNING_NOTICE = "正在逐条生成最终成片，请保持客户端运行，不要重复提交；成片较多时可能需要较长时间。";

export function ClipGrid({ snapshot, openClip }: { snapshot: StatusSnapshot; openClip: (metadata: string) => void }) {
  const { runAction, busy, askToConfirm } = useAppServices();
  const [query, setQuery] = useState<ListQuery>({ filter: "pending", guidance: "all", sort: "newest", page: 1 });
  const [selection, setSelection] = useState<string[]>([]);
  const [notice, setNotice] = useState<Notice>(null);
  const list = useReviewList(query);
  const batch = useReviewBatch();
  const refresh = useReviewRefresh();
  const fade = useRef<number | undefined>(undefined);
  useEffect(() => () => window.clearTimeout(fade.current), []);

  const answer = list.data;
  const items: ReviewListItem[] = Array.isArray(answer?.items) ? answer.items : [];
  const page = typeof answer?.page === "number" ? answer.page : query.page;
  const pages = typeof answer?.pages === "number" ? answer.pages : 1;
  const total = typeof answer?.total === "number" ? answer.total : 0;
  const reading = list.isFetching;

  const change = (patch: Partial<ListQuery>) => {
    setQuery((current) => ({ ...current, page: 1, ...patch }));
    setSelection([]);
  };
  const goTo = (next: number) => {
    setQuery((current) => ({ ...current, page: next }));
    setSelection([]);
  };

  const runBatch = async (action: BatchAction) => {
    const paths = [...selection];
    if (action === "delete" && !(await askToConfirm(`确定删除选中的 ${paths.length} 条最终成片吗？\n\n原始直播录屏仍会保留。`))) return;
    window.clearTimeout(fade.current);
    setNotice({ tone: "running", text: RUNNING_NOTICE });
    try {
      const reply = await batch.mutateAsync({ action, paths });
      const message = reply && typeof reply.message === "string" && reply.message ? reply.message : "批量操作完成";
      setNotice({ tone: "success", text: message });
      fade.current = window.setTimeout(() => setNotice(null), 3000);
      setSelection([]);
      refresh();
    } catch (error) {
      setNotice({ tone: "error", text: (error as Error).message });
    }
  };

  const inBatch = batch.isPending;
  const noSelection = selection.length === 0;
  const acceptBlocked = batchAcceptBlocked(selection, items);
  const pageSelected = items.length > 0 && items.every((item) => selection.includes(item.final_metadata));

  return (
    <section className="clip-grid-page">
      <div className="card summary-row">
        <div>
          <h2>{pendingCount(answer, snapshot)} 条成片等待确认</h2>
          <p className="muted">每条均已通过自动质检，建议预览后再验收</p>
        </div>
        <div className="segmented" role="group" aria-label="验收状态">
          {(
            [
              ["pending", "待验收"],
              ["all", "全部"],
            ] as const
          ).map(([value, label]) => (
            <button key={value} type="button" aria-pressed={query.filter === value} className={query.filter === value ? "active" : ""} onClick={() => change({ filter: value })}>
              {label}
            </button>
          ))}
        </div>
        <button type="button" disabled={busy} onClick={() => void runAction(POST_ROUTES.openOutputs, {})}>
          打开成品目录
        </button>
      </div>

      <div className="filter-bar" role="group" aria-label="成片筛选与排序">
        <label className="field">
          <span>AI 建议</span>
          <select aria-label="AI 建议" value={query.guidance} onChange={(event) => change({ guidance: event.target.value })}>
            {GUIDANCE_FILTERS.map(([value, label]) => (
              <option key={value} value={value}>
                {label}
              </option>
            ))}
          </select>
        </label>
        <label className="field">
          <span>排序方式</span>
          <select aria-label="排序方式" value={query.sort} onChange={(event) => change({ sort: event.target.value })}>
            {SORTS.map(([value, label]) => (
              <option key={value} value={value}>
                {label}
              </option>
            ))}
          </select>
        </label>
        <p className="muted">AI 评分只用于缩短审核时间，不代表销量或转化保证。</p>
      </div>

      {items.length > 0 ? (
        <div className="batch-bar">
          <label>
            <input type="checkbox" checked={pageSelected} onChange={() => setSelection(toggleSelectPage(selection, items))} />
            全选当前页 {items.length} 条
          </label>
          <span>已选择 {selection.length} 条</span>
          <button type="button" className="danger" disabled={noSelection || inBatch} onClick={() => void runBatch("delete")}>
            批量删除
          </button>
          <button type="button" disabled={noSelection || inBatch} onClick={() => void runBatch("reject")}>
            批量淘汰
          </button>
          <button
            type="button"
            className="primary"
            disabled={noSelection || inBatch || acceptBlocked}
            title={acceptBlocked ? "请先在审核中心人工确认所选直播场次的商品" : undefined}
            onClick={() => void runBatch("accept")}
          >
            {inBatch ? <Spinner /> : null}
            批量通过
          </button>
        </div>
      ) : null}
      {notice ? (
        <p role={notice.tone === "error" ? "alert" : "status"} className={`notice notice-${notice.tone}`}>
          {notice.text}
        </p>
      ) : null}

      {list.isPending ? (
        <EmptyNotice icon="video" title="正在读取成片列表…" detail="" />
      ) : list.isError ? (
        <EmptyNotice icon="warning" title="成片列表读取失败" detail={list.error.message} />
      ) : items.length === 0 ? (
        <EmptyNotice title="没有待验收成片" detail="新成片通过质检后会自动出现在这里" />
      ) : (
        <ul className="clip-cards" aria-label="成片列表">
          {items.map((item) => (
            <ClipCard
              key={item.final_metadata}
              item={item}
              selected={selection.includes(item.final_metadata)}
              onToggle={() => setSelection((current) => toggleSelected(current, item.final_metadata))}
              onOpen={() => openClip(item.final_metadata)}
            />
          ))}
        </ul>
      )}

      {total > 0 ? (
        <nav className="pagination" aria-label="翻页">
          <span>
            第 {page} / {pages} 页 · 共 {total} 条
          </span>
          <button type="button" disabled={reading || page <= 1} onClick={() => goTo(page - 1)}>
            上一页
          </button>
          <button type="button" disabled={reading || page >= pages} onClick={() => goTo(page + 1)}>
            下一页
          </button>
        </nav>
      ) : null}
    </section>
  );
}

function ClipCard({ item, selected, onToggle, onOpen }: { item: ReviewListItem; selected: boolean; onToggle: () => void; onOpen: () => void }) {
  const guidance = item.candidate_guidance;
  const duration = typeof item.duration === "number" && Number.isFinite(item.duration) ? `${Math.round(item.duration)} 秒` : "预览";
  return (
    <li className={selected ? "clip-card selected" : "clip-card"}>
      <input type="checkbox" className="clip-check" title="选择这条成片" aria-label={`选择这条成片：${clipTitle(item)}`} checked={selected} onChange={onToggle} />
      <button type="button" className="clip-open" onClick={onOpen}>
        <span className="clip-thumb">
          <Icon name="video" /> {duration}
        </span>
        <span className="muted">{item.category || "待分类"}</span>
        <strong title={item.name ?? ""}>{clipTitle(item)}</strong>
        {guidance ? (
          <span className={`score-row level-${String(guidance.level ?? "unscored")}`}>
            {typeof guidance.score === "number" ? `${guidance.score} 分` : "—"} {guidance.label ?? ""} <em className="tag">AI 辅助建议</em>
          </span>
        ) : null}
        <span className="muted">
          {typeof item.subtitle_count === "number" ? item.subtitle_count : 0} 句字幕 · {formatDateTime(item.modified_at)}
        </span>
        {item.acceptance_ready === false ? <span className="warning-text">请先确认整场商品</span> : null}
      </button>
    </li>
  );
}
