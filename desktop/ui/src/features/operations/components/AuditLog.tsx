// The back-office audit log with its three filters; entries expand to target, source and metadata.
import { useState } from "react";
import { EmptyNotice } from "../../../shared/components/EmptyNotice";
import { formatDateTime } from "../../../shared/time";
import { RESULT_LABELS, eventCategory, filterEvents, resultClass, type AuditEvent, type AuditFilter } from "./audit-rules";

export function AuditLog({ events }: { events: AuditEvent[] }) {
  const [filter, setFilter] = useState<AuditFilter>({ actor: "", action: "", result: "all" });
  const shown = filterEvents(events, filter);
  return (
    <div className="audit-log">
      <div className="actions">
        <label>
          <span>账号或姓名</span>
          <input aria-label="账号或姓名" placeholder="筛选操作者" value={filter.actor} onChange={(event) => setFilter({ ...filter, actor: event.target.value })} />
        </label>
        <label>
          <span>操作类型</span>
          <input aria-label="操作类型" placeholder="例如 payout" value={filter.action} onChange={(event) => setFilter({ ...filter, action: event.target.value })} />
        </label>
        <label>
          <span>结果</span>
          <select aria-label="结果" value={filter.result} onChange={(event) => setFilter({ ...filter, result: event.target.value as AuditFilter["result"] })}>
            <option value="all">全部结果</option>
            <option value="success">成功</option>
            <option value="warning">等待 / 告警</option>
            <option value="failure">失败 / 拒绝</option>
          </select>
        </label>
      </div>
      <p className="muted">
        按时间倒序显示 {shown.length} / {events.length} 条； 展开记录可查看目标、来源和已脱敏元数据。
      </p>
      {shown.length === 0 ? (
        <EmptyNotice title="没有符合条件的审计记录" detail="调整账号、操作类型、结果或上方时间范围后重试" />
      ) : (
        <ul className="audit-events">
          {shown.map((event, index) => (
            <li key={String(event.id ?? index)}>
              <details>
                <summary>
                  <span className="pill">{eventCategory(event.action)}</span>
                  <strong>{event.action ?? ""}</strong>
                  <span>{event.actor_name || event.actor_phone || "系统"}</span>
                  <span className="muted">{formatDateTime(event.created_at)}</span>
                  <span>{RESULT_LABELS[resultClass(event)]}</span>
                </summary>
                <dl>
                  <dt>目标</dt>
                  <dd>{event.target_id ? `${event.target_type ?? ""} · ${event.target_id}` : "无目标ID"}</dd>
                  <dt>来源</dt>
                  <dd>{event.request_ip || "本机或系统任务"}</dd>
                  <dt>元数据</dt>
                  <dd>
                    <pre>{JSON.stringify(event.metadata ?? {}, null, 2)}</pre>
                  </dd>
                </dl>
              </details>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
