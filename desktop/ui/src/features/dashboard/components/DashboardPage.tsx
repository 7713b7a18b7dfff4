// The dashboard (page `overview`): what runs now, what waits for the seller, recent sessions.
import "../dashboard.css";
import type { StatusSnapshot } from "../../../bridge/status";
import { Icon } from "../../../shared/components/Icon";
import { MetricCard } from "../../../shared/components/MetricCard";
import { useConnection, useMonitorChange, useMonitorsStarting } from "../../../shared/connection";
import { MonitorToggle } from "../../../shared/components/MonitorToggle";
import { RoomLines } from "./RoomLines";
import { SectionHeading } from "../../../shared/components/SectionHeading";
import { sessionStart } from "../../../shared/time";
import { useTick } from "../../../shared/use-tick";
import {
  activity,
  barWidth,
  enabledAnchorNames,
  figureTickMs,
  heroHeadline,
  heroPill,
  litSteps,
  monitoringOn,
  noRoomCanRecord,
  roomsNotKnown,
  pendingClipCount,
  pipelinePill,
  pipelineProgress,
  PIPELINE_STEPS,
  processingAlert,
  recentSessions,
  unconfirmedProductCount,
} from "../model";
import { SourceDetectionCard } from "./SourceDetectionCard";

export interface DashboardPageProps {
  snapshot: StatusSnapshot;
  navigate: (page: "live" | "review") => void;
  setReviewTab: (tab: "products" | "clips") => void;
}

const num = (value: unknown) => (typeof value === "number" && Number.isFinite(value) ? value : 0);

function heroPillClass(state: ReturnType<typeof activity>, stale: boolean): string {
  if (stale || noRoomCanRecord(state) || roomsNotKnown(state)) return "pill tone-warning";
  return state.recordingCount > 0 ? "pill tone-live" : monitoringOn(state) ? "pill tone-info" : "pill";
}

export function DashboardPage({ snapshot, navigate, setReviewTab }: DashboardPageProps) {
  const state = activity(snapshot, useMonitorsStarting(), useMonitorChange());
  const connection = useConnection();
  const anchors = enabledAnchorNames(snapshot);
  const processing = num(snapshot.tasks_summary?.processing);
  const queued = num(snapshot.tasks_summary?.queued);
  const lit = litSteps(snapshot, state, connection);
  // The figures run on between polls: each tick redraws them from the clock.
  useTick(figureTickMs(pipelineProgress(snapshot, state, new Date(), connection), state));
  const progress = pipelineProgress(snapshot, state, new Date(), connection);
  const blocked = connection.kind === "connected" ? processingAlert(snapshot) : null;
  const openReview = (tab: "products" | "clips") => {
    setReviewTab(tab);
    navigate("review");
  };
  return (
    <section className="page dashboard">
      <div className="card hero">
        <div>
          <p className="overline">自动化生产中心</p>
          <h2>{heroHeadline(state, connection)}</h2>
          <p className="muted">
            {anchors.join("、")} · {anchors.length} 位主播
          </p>
          <RoomLines snapshot={snapshot} />
        </div>
        <div className="hero-side">
          <span className={heroPillClass(state, connection.kind !== "connected")}>{heroPill(state, connection)}</span>
          <MonitorToggle monitoring={monitoringOn(state)} />
        </div>
      </div>

      <div className="metric-grid">
        <MetricCard
          icon="inbox"
          label="可用空间"
          value={`${num(snapshot.disk?.free_gb).toFixed(1)} GB`}
          detail={`预计可录 ${num(snapshot.disk?.estimated_recording_hours).toFixed(1)} 小时`}
        />
        <MetricCard
          icon="chart"
          tone="violet"
          label="处理队列"
          value={processing + queued}
          detail={`处理中 ${processing} · 等待 ${queued}`}
          action={() => navigate("live")}
        />
        <MetricCard
          icon="check"
          tone="amber"
          label="待确认产品"
          value={unconfirmedProductCount(snapshot)}
          detail="确认后才会添加对应水印"
          action={() => openReview("products")}
        />
        <MetricCard
          icon="video"
          tone="green"
          label="待验收成片"
          value={pendingClipCount(snapshot)}
          detail="预览后决定保留或淘汰"
          action={() => openReview("clips")}
        />
      </div>

      <section className="card" aria-label="成片处理流程">
        <SectionHeading overline="REAL-TIME PIPELINE" title="成片处理流程" aside={<span className="pill">{pipelinePill(snapshot, state, connection)}</span>} />
        <ol className="pipeline-steps">
          {PIPELINE_STEPS.map((step, index) => (
            <li key={step} className={lit[index] ? "step lit" : "step"} aria-current={lit[index] ? "step" : undefined}>
              <span className="step-number">{index + 1}</span>
              {step}
            </li>
          ))}
        </ol>
        {progress.kind === "progress" ? (
          <div className="progress-block">
            <p>
              {progress.detail} <strong>{progress.percent}%</strong>
            </p>
            <div className="bar" role="presentation">
              <span style={{ width: `${barWidth(progress.percent)}%` }} />
            </div>
            <p className="muted">
              已用 {progress.elapsed}
              {progress.eta ? ` · 预计剩余 ${progress.eta}` : ""}
            </p>
          </div>
        ) : blocked && state.recordings.length === 0 ? null : (
          <p className="muted">{progress.text}</p>
        )}
        {blocked ? (
          <div className={`pipeline-alert level-${blocked.level}`} role="alert">
            <Icon name="warning" />
            <div>
              <strong>{blocked.title}</strong>
              <p>{blocked.detail}</p>
              {blocked.action ? <p className="muted">{blocked.action}</p> : null}
            </div>
          </div>
        ) : null}
      </section>

      <SourceDetectionCard snapshot={snapshot} />

      <section className="card" aria-label="最近直播会话">
        <SectionHeading
          overline="RECENT SESSIONS"
          title="最近直播会话"
          aside={
            <button type="button" className="text-button" onClick={() => navigate("live")}>
              查看全部
            </button>
          }
        />
        <table className="data-table">
          <thead>
            <tr>
              <th>直播时间</th>
              <th>产品</th>
              <th>源画质</th>
              <th>分段</th>
              <th>验收</th>
            </tr>
          </thead>
          <tbody>
            {recentSessions(snapshot).map((session) => {
              const acceptance = (session.acceptance ?? {}) as { status_label?: unknown };
              return (
                <tr key={session.session}>
                  <td title={String(session.session_id ?? "")}>
                    <span className="dot" /> {sessionStart(session)}
                  </td>
                  <td>{String(session.product_name || "待确认产品")}</td>
                  <td>{String(session.quality || "—")}</td>
                  <td>{num(session.segment_count)}</td>
                  <td>
                    <span className="pill">{String(acceptance.status_label || "待验收")}</span>
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
      </section>
    </section>
  );
}
