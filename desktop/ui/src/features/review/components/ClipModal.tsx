// "成片预览与调整": play one final clip, read its guidance, edit its subtitles and timing,
// re-render it, or reject or keep it.
import { useState } from "react";
import type { JsonObject } from "../../../bridge/status";
import { fileNameOf } from "../../../shared/format";
import { Spinner } from "../../../shared/components/Icon";
import { MediaPlayer, mediaAddress } from "../../../shared/components/MediaPlayer";
import { Modal } from "../../../shared/components/Modal";
import { SellerName } from "../../../shared/components/SellerName";
import { GUIDANCE_DIMENSIONS } from "../../../shared/labels";
import { useTick } from "../../../shared/use-tick";
import { normalizeTimeline, type ClipRange } from "../../../shared/timeline";
import { reviewKeys, useClipActions, useMediaUrl, useReviewItem, useReviewRefresh, type Guidance, type ReviewItemDetails } from "../api/review";
import { isMultiSource, rerenderBody } from "../model";
import { useRerenderWatchList } from "../rerender-watch";
import { MultiRangeEditor } from "./MultiRangeEditor";
import { useEscape } from "./use-escape";

const requestedAt = (clip: ReviewItemDetails | undefined) => {
  const review = clip?.review;
  return typeof review?.requested_at_utc === "string" ? review.requested_at_utc : null;
};
const one = (value: unknown) => (typeof value === "number" && Number.isFinite(value) ? value.toFixed(1) : "—");
const shown = (value: unknown) => (typeof value === "number" && Number.isFinite(value) ? String(value) : "—");

export function ClipModal({ metadata, onClose }: { metadata: string; onClose: () => void }) {
  const item = useReviewItem(metadata);
  useEscape(onClose);
  return (
    <Modal title="成片预览与调整" className="clip-modal framed" onBackdrop={onClose}>
      <div className="modal-header">
        <div>
          <p className="overline">VIDEO REVIEW</p>
          <h2>成片预览与调整</h2>
          {item.data?.clip_label ? (
            <p className="muted">
              <SellerName label={item.data.clip_label} name={fileNameOf(item.data.video)} />
            </p>
          ) : null}
        </div>
        <button type="button" className="text-button" onClick={onClose}>
          关闭
        </button>
      </div>
      {/* Built once the clip is read, so its fields start from the clip as it was then. */}
      <ClipBody key={item.data ? "read" : "unread"} metadata={metadata} clip={item.data} reading={item.isPending} onClose={onClose} />
    </Modal>
  );
}

function ClipBody({
  metadata,
  clip,
  reading,
  onClose,
}: {
  metadata: string;
  clip: ReviewItemDetails | undefined;
  reading: boolean;
  onClose: () => void;
}) {
  const { rerender, reject, accept } = useClipActions();
  const { follow } = useRerenderWatchList();
  const refresh = useReviewRefresh();
  const [subtitle, setSubtitle] = useState<string | undefined>(typeof clip?.subtitle === "string" ? clip.subtitle : undefined);
  const [startDelta, setStartDelta] = useState("0");
  const [endDelta, setEndDelta] = useState("0");
  const multi = isMultiSource(clip);
  const [ranges, setRanges] = useState<ClipRange[] | null>(null);
  const shownRanges = ranges ?? (multi ? normalizeTimeline(clip?.source_ranges ?? []) : []);
  const [notice, setNotice] = useState<{ tone: "success" | "error"; text: string } | null>(null);
  const running = rerender.isPending || reject.isPending || accept.isPending;
  const runningWork = accept.isPending ? "accept" : reject.isPending ? "reject" : rerender.isPending ? "rerender" : null;
  const ready = clip?.acceptance_ready !== false;
  const blockReason = clip?.acceptance_block_reason || "请先人工确认整场商品";

  const run = async (call: () => Promise<{ message?: string } | unknown>, closeAfter: boolean) => {
    setNotice(null);
    try {
      const reply = (await call()) as { message?: unknown } | null;
      refresh(metadata);
      if (closeAfter) {
        onClose();
        return;
      }
      const message = reply && typeof reply.message === "string" && reply.message ? reply.message : "操作完成";
      setNotice({ tone: "success", text: message });
    } catch (error) {
      setNotice({ tone: "error", text: (error as Error).message });
    }
  };

  return (
    <>
      {runningWork ? <ActionProgress work={runningWork} /> : null}
      <div className="modal-body">
        {reading ? (
          <div className="empty-notice">
            <Spinner />
            <strong>正在读取成片…</strong>
          </div>
        ) : null}
        {clip ? (
          <div className="clip-layout">
            <div className="video-stage">
              <ClipVideo path={typeof clip.video === "string" ? clip.video : undefined} />
              <p className="muted">
                {one(clip.duration)} 秒 · {one(clip.start)}–{one(clip.end)} 秒
              </p>
            </div>
            <div className="clip-side">
              {clip.candidate_guidance ? <GuidancePanel guidance={clip.candidate_guidance} /> : null}
              {multi ? <MultiRangeEditor ranges={shownRanges} onChange={setRanges} /> : null}
              <label className="field">
                <span>字幕校对</span>
                <textarea aria-label="字幕校对" rows={12} value={subtitle ?? ""} onChange={(event) => setSubtitle(event.target.value)} />
              </label>
              {multi ? null : (
                <div className="delta-fields">
                  <label className="field">
                    <span>开头调整（秒）</span>
                    <input type="number" step={0.5} aria-label="开头调整（秒）" value={startDelta} onChange={(event) => setStartDelta(event.target.value)} />
                  </label>
                  <label className="field">
                    <span>结尾调整（秒）</span>
                    <input type="number" step={0.5} aria-label="结尾调整（秒）" value={endDelta} onChange={(event) => setEndDelta(event.target.value)} />
                  </label>
                </div>
              )}
              <button
                type="button"
                disabled={running}
                onClick={() =>
                  void run(async () => {
                    const reply = await rerender.mutateAsync(rerenderBody(metadata, clip, subtitle, startDelta, endDelta, ranges) as never);
                    // The job goes on after this answer; its end is told wherever the seller is then.
                    follow({ metadata, requestedBefore: requestedAt(clip), since: Date.now() });
                    return reply;
                  }, false)
                }
              >
                {rerender.isPending ? <Spinner /> : null}
                按当前调整重新生成
              </button>
            </div>
          </div>
        ) : null}
      </div>
      <div className="modal-footer">
        {notice ? (
          <p role={notice.tone === "error" ? "alert" : "status"} className={`notice notice-${notice.tone}`}>
            {notice.text}
          </p>
        ) : null}
        {clip && !ready ? <p className="notice notice-warning">{blockReason}</p> : null}
        <div className="modal-actions">
          <button type="button" className="danger" disabled={running} onClick={() => void run(() => reject.mutateAsync(metadata), true)}>
            {reject.isPending ? <Spinner /> : null}
            淘汰
          </button>
          <button
            type="button"
            className="primary"
            disabled={running || !clip || !ready}
            title={clip && !ready ? blockReason : undefined}
            onClick={() => void run(() => accept.mutateAsync(metadata), true)}
          >
            {accept.isPending ? <Spinner /> : null}
            确认保留
          </button>
        </div>
      </div>
    </>
  );
}

const PROGRESS_TEXT: Record<"accept" | "reject" | "rerender", string> = {
  accept: "正在保留这条成片并写入成品目录，请保持客户端运行",
  reject: "正在把这条成片移出成品目录",
  rerender: "正在提交重新生成",
};

/**
 * What the modal is doing while an action runs, at its top where the seller looks: keeping a
 * clip can wait for the render slot and render it again, which takes a while on a busy machine.
 */
function ActionProgress({ work }: { work: keyof typeof PROGRESS_TEXT }) {
  const [since] = useState(() => Date.now());
  useTick(1000);
  const seconds = Math.max(0, Math.floor((Date.now() - since) / 1000));
  return (
    <p role="status" className="notice notice-running action-progress">
      <Spinner />
      {PROGRESS_TEXT[work]}…已用 {seconds} 秒
    </p>
  );
}

function ClipVideo({ path }: { path: string | undefined }) {
  const media = useMediaUrl(reviewKeys.media(path ?? ""), path);
  const address = path ? mediaAddress(media) : { failure: "成片记录里没有可播放的视频文件" };
  return <MediaPlayer address={address} waiting={<Spinner label="正在读取成片视频" />} />;
}

function GuidancePanel({ guidance }: { guidance: Guidance }) {
  const list = (key: string) => (Array.isArray(guidance[key]) ? (guidance[key] as unknown[]).map(String).filter(Boolean) : []);
  const dimensions = guidance.dimensions && typeof guidance.dimensions === "object" ? (guidance.dimensions as JsonObject) : null;
  const strengths = list("strengths");
  const deductions = list("deductions");
  const risks = list("risk_flags");
  return (
    <section className={`guidance level-${String(guidance.level ?? "unscored")}`} aria-label="AI 候选建议">
      <h3>AI 候选建议</h3>
      <p>
        <strong>{typeof guidance.score === "number" ? `${guidance.score} 分` : "暂无评分"}</strong> {guidance.label ?? ""}
      </p>
      <ul className="inline-list">
        <li>主选 {shown(guidance.primary_score)}</li>
        <li>独立复核 {shown(guidance.independent_score)}</li>
        <li>前5秒音画 {shown(guidance.opening_score)}</li>
      </ul>
      <p className="muted">
        商业价值 {shown(guidance.business_score)} · 技术质量 {shown(guidance.technical_score)} · 模型置信度 {shown(guidance.confidence)}
      </p>
      {dimensions ? (
        <dl className="cell-grid dimensions">
          {GUIDANCE_DIMENSIONS.map((dimension) => (
            <div key={dimension.key} className={dimension.risk ? "risk" : undefined}>
              <dt>{dimension.label}</dt>
              <dd>{shown(dimensions[dimension.key])}</dd>
            </div>
          ))}
        </dl>
      ) : null}
      {guidance.reason ? <p>{String(guidance.reason)}</p> : null}
      {strengths.length > 0 ? <p>主要加分：{strengths.join("、")}</p> : null}
      {deductions.length > 0 ? <p>主要扣分：{deductions.join("、")}</p> : null}
      {risks.length > 0 ? <p>风险提示：{risks.join("、")}</p> : null}
      <p className="muted">{guidance.disclaimer ? String(guidance.disclaimer) : "评分只用于帮助排序审核，不承诺销量或转化；请观看后自行决定。"}</p>
    </section>
  );
}
