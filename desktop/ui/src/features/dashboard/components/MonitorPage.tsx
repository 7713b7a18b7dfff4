// The monitor page (page `live`): monitoring control, current progress, task history and logs.
import "../dashboard.css";
import type { JsonObject, StatusSnapshot } from "../../../bridge/status";
import { POST_ROUTES } from "../../../bridge/routes";
import { useAppServices } from "../../../shared/app-services";
import { Icon } from "../../../shared/components/Icon";
import { useConnection, useMonitorChange, useMonitorsStarting } from "../../../shared/connection";
import { MonitorToggle } from "../../../shared/components/MonitorToggle";
import { RoomLines } from "./RoomLines";
import { SectionHeading } from "../../../shared/components/SectionHeading";
import { SellerName } from "../../../shared/components/SellerName";
import { statusLabel } from "../../../shared/labels";
import { formatDateTime } from "../../../shared/time";
import {
  activity,
  enabledAnchorNames,
  lastLines,
  monitorHeadline,
  monitoringOn,
  noRoomCanRecord,
  roomsNotKnown,
  recordingAnchor,
  sourceLeaf,
  taskAction,
  taskFailureReason,
} from "../model";
import { sellerLogLine } from "../log-lines";
import { SourceDetectionCard } from "./SourceDetectionCard";

/** When processing starts, in the configured segment length. */
function segmentNote(snapshot: StatusSnapshot): string {
  const seconds = (snapshot.recording as JsonObject | undefined)?.segment_seconds;
  if (typeof seconds !== "number" || !Number.isFinite(seconds) || seconds <= 0) return "每个录制分段完成后会立即开始处理";
  const length = seconds % 60 === 0 ? `${seconds / 60} 分钟` : `${seconds} 秒`;
  return `每个 ${length}分段完成后会立即开始处理`;
}

const num = (value: unknown) => (typeof value === "number" && Number.isFinite(value) ? value : 0);
const str = (value: unknown) => (typeof value === "string" ? value : "");

export function MonitorPage({ snapshot }: { snapshot: StatusSnapshot }) {
  const { runAction, busy } = useAppServices();
  const state = activity(snapshot, useMonitorsStarting(), useMonitorChange());
  const connection = useConnection();
  const anchors = enabledAnchorNames(snapshot);
  const processing = snapshot.processing ?? { active: false };
  const progress = (processing.progress ?? {}) as JsonObject;
  const percent = typeof progress.percent === "number" ? progress.percent : null;
  const tasks = (Array.isArray(snapshot.tasks) ? snapshot.tasks : []).filter(
    (task): task is JsonObject => typeof task === "object" && task !== null,
  );
  return (
    <section className="page monitor">
      <div className="card control-strip">
        <span className={state.monitoring && connection.kind === "connected" ? "status-dot online" : "status-dot"} />
        <div>
          <h2>{monitorHeadline(state, connection)}</h2>
          <p className="muted">
            {/* The recordings of a snapshot that is not current are not named as running now. */}
            {state.recordings.length > 0 && connection.kind === "connected"
              ? state.recordings.map((session) => `${recordingAnchor(session, snapshot)}（${num(session.segment_count)} 个分段）`).join("、")
              : `${anchors.join("、")} · 共 ${anchors.length} 位${noRoomCanRecord(state) || roomsNotKnown(state) ? "" : "，开播后自动录制"}`}
          </p>
          <RoomLines snapshot={snapshot} />
        </div>
        <MonitorToggle monitoring={monitoringOn(state)} danger />
      </div>

      <SourceDetectionCard snapshot={snapshot} />

      <section className="card" aria-label="当前处理进度">
        <SectionHeading overline="PROCESSING QUEUE" title="当前处理进度" />
        {processing.active ? (
          <div className="progress-block">
            <p>
              <Icon name="sync" className="icon spinning" /> <strong>{str(processing.stage_label)}</strong> {str(processing.source_name) || "直播分段"}
            </p>
            <div className="bar" role="presentation">
              <span style={{ width: `${percent === null ? 8 : Math.max(2, percent)}%` }} />
            </div>
            <p className="muted">
              {str(progress.detail) || "正在处理"}
              {str(progress.eta) ? ` · 预计剩余 ${str(progress.eta)}` : ""}
            </p>
          </div>
        ) : (
          <div className="empty-notice">
            <strong>当前队列空闲</strong>
            <span>{segmentNote(snapshot)}</span>
          </div>
        )}
      </section>

      <section className="card" aria-label="最近处理任务">
        <SectionHeading overline="TASK HISTORY" title="最近处理任务" />
        <table className="data-table">
          <thead>
            <tr>
              <th>状态</th>
              <th>阶段</th>
              <th>分段</th>
              <th>尝试</th>
              <th>失败原因</th>
              <th>更新时间</th>
              <th>操作</th>
            </tr>
          </thead>
          <tbody>
            {tasks.map((task, index) => {
              const action = taskAction(task);
              return (
                <tr key={`${String(task.id ?? "")}-${index}`}>
                  <td>
                    <span className={task.status === "processing" ? "pill tone-live" : "pill"}>{statusLabel(str(task.status))}</span>
                  </td>
                  <td>{statusLabel(str(task.stage))}</td>
                  <td>
                    <SellerName label={task.source_label} name={sourceLeaf(task.source)} />
                  </td>
                  <td>{num(task.attempts)}</td>
                  <td>{taskFailureReason(task)}</td>
                  <td>{formatDateTime(str(task.updated_at))}</td>
                  <td>
                    {action ? (
                      <button
                        type="button"
                        title={action.tooltip}
                        disabled={busy}
                        onClick={() => void runAction(POST_ROUTES.taskRetry, { source: str(task.source) })}
                      >
                        {action.label}
                      </button>
                    ) : null}
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      </section>

      <section className="card" aria-label="录制与切片日志">
        <SectionHeading overline="LIVE LOG" title="录制与切片日志" />
        <div className="log-panes">
          <LogPane title="直播监控" lines={lastLines(snapshot.monitor_log_tail).map(sellerLogLine)} empty="等待新的直播状态" />
          <LogPane title="成片处理" lines={lastLines(snapshot.processing_log_tail).map(sellerLogLine)} empty="等待新的处理任务" />
        </div>
      </section>
    </section>
  );
}

function LogPane({ title, lines, empty }: { title: string; lines: string[]; empty: string }) {
  return (
    <div className="log-pane" aria-label={title} role="log">
      <h3>{title}</h3>
      {lines.length > 0 ? (
        <pre>{lines.join("\n")}</pre>
      ) : (
        <p className="muted">{empty}</p>
      )}
    </div>
  );
}
