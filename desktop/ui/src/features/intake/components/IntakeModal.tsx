// "录播内容确认": the seller keeps or drops a new recording, names its product and picks how it
// is processed, before any speech recognition runs. It leaves only through a decision.
import "../intake.css";
import { useEffect, useState, type ReactNode } from "react";
import type { JsonObject, StatusSnapshot } from "../../../bridge/status";
import { useAppServices } from "../../../shared/app-services";
import { Icon, Spinner } from "../../../shared/components/Icon";
import { LocalPreviewPlayer } from "../../../shared/components/LocalPreviewPlayer";
import { Modal } from "../../../shared/components/Modal";
import { cleanCustomName, CUSTOM_PRODUCT, ProductChoice } from "../../../shared/components/ProductPicker";
import { SellerName } from "../../../shared/components/SellerName";
import { useIntakeDecision, type IntakeDecision } from "../api/intake";

export interface DeletePromptValue {
  session: string;
  session_name?: string;
  /** The live's Beijing start: "12月16日 03:26 场". */
  session_label?: string;
  anchor_name?: string;
  [key: string]: unknown;
}

export interface IntakeModalProps {
  review: JsonObject & { session: string };
  snapshot: StatusSnapshot;
  /** How many other recordings wait for their own decision. */
  waiting?: number;
  /** Shows the next waiting recording instead; this one keeps waiting. */
  onSwitch?: () => void;
  /**
   * The modal has moved on to this recording from another one (after a decision, a switch, or a
   * review that left the queue): it says so and its decisions wait a moment before they count.
   */
  movedOn?: boolean;
  onResolved: (session: string) => void;
  onRejected: (prompt: DeletePromptValue) => void;
  /** 开始监控 / 暂停监控: monitoring stays the seller's to pause or start while a decision waits. */
  monitorControl?: ReactNode;
}

const CUSTOM = CUSTOM_PRODUCT;
/** How often the modal reads the status while new samples are being made. */
export const REGENERATION_POLL_MS = 2000;
const MAX_NAME = 40;
/**
 * How long the decisions of a recording the modal has just moved on to ignore clicks: a click
 * meant for the one before (a second press, a press as the next one appears) never decides it.
 */
export const MOVED_ON_GUARD_MS = 1000;
const str = (value: unknown) => (typeof value === "string" ? value : "");

interface Sample {
  id?: string;
  label?: string;
  duration_seconds?: number;
  source_name?: string;
  /** The segment as the seller knows it: "12月16日 03:26 场 · 第1段". */
  source_label?: string;
  video: string;
}

interface Mode {
  id: string;
  label?: string;
  description?: string;
}

/** The custom name when it can be sent, else null. */
export function validCustomName(text: string): string | null {
  const name = cleanCustomName(text);
  const length = Array.from(name).length;
  return length >= 1 && length <= MAX_NAME ? name : null;
}

/**
 * A regeneration the seller started here, until the review shows its outcome: the state it
 * started from (failed, or pending with a sample that would not play; `from` is its time of
 * change) may still be read back before the backend has marked the review `generating`.
 */
interface Regeneration {
  fromStatus: string;
  from: string;
  seenGenerating: boolean;
}

function regenerationRunning(regeneration: Regeneration | null, review: JsonObject): boolean {
  if (!regeneration) return false;
  if (review.status === "generating") return true;
  return !regeneration.seenGenerating && review.status === regeneration.fromStatus && str(review.updated_at) === regeneration.from;
}

/** Names a recording that is the same live come back after a drop. */
function reconnectNote(review: JsonObject): string | null {
  const previous = review.reconnect_of as JsonObject | undefined;
  if (!previous || typeof previous !== "object") return null;
  const gap = typeof previous.gap_seconds === "number" ? previous.gap_seconds : null;
  const after = gap === null ? "断线后" : `断线 ${gap} 秒后`;
  const label = str(previous.session_label);
  return `这是同一场直播${after}重连录下的新一段${label ? `（接续 ${label}）` : ""}，需要单独确认。`;
}

/** True for `ms` after the first render when `armed`: the modal is rebuilt for each recording. */
function useClickGuard(armed: boolean, ms: number): boolean {
  const [guarding, setGuarding] = useState(armed);
  useEffect(() => {
    if (!guarding) return;
    const timer = window.setTimeout(() => setGuarding(false), ms);
    return () => window.clearTimeout(timer);
  }, [guarding, ms]);
  return guarding;
}

export function IntakeModal({ review, snapshot, waiting = 0, onSwitch, movedOn = false, onResolved, onRejected, monitorControl }: IntakeModalProps) {
  const { refreshStatus } = useAppServices();
  // Both are the modal's first look: it is rebuilt for every recording it shows.
  const [cameFromAnother] = useState(movedOn);
  const guarding = useClickGuard(cameFromAnother, MOVED_ON_GUARD_MS);
  const decision = useIntakeDecision(review.session);
  const [pressed, setPressed] = useState<IntakeDecision["decision"] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [regeneration, setRegeneration] = useState<Regeneration | null>(null);
  const regenerating = regenerationRunning(regeneration, review);
  const status = str(review.status);
  const anchor = str(review.anchor_name) || "当前主播";
  const reconnect = reconnectNote(review);

  useEffect(() => {
    if (!regeneration) return;
    if (!regenerating) setRegeneration(null);
    else if (review.status === "generating" && !regeneration.seenGenerating) setRegeneration({ ...regeneration, seenGenerating: true });
  }, [regeneration, regenerating, review.status]);

  // The backend makes the samples after it answered; the status shows them once they are there.
  useEffect(() => {
    if (!regenerating) return;
    const timer = window.setInterval(() => void refreshStatus().catch(() => {}), REGENERATION_POLL_MS);
    return () => window.clearInterval(timer);
  }, [regenerating, refreshStatus]);

  const send = async (choice: IntakeDecision) => {
    setPressed(choice.decision);
    setError(null);
    try {
      await decision.mutateAsync(choice);
    } catch (failure) {
      setError((failure as Error).message);
      setPressed(null);
      return;
    }
    setPressed(null);
    if (choice.decision === "retry") setRegeneration({ fromStatus: status, from: str(review.updated_at), seenGenerating: false });
    if (choice.decision === "accepted" || choice.decision === "rejected") onResolved(review.session);
    if (choice.decision === "rejected") {
      onRejected({
        session: review.session,
        session_name: str(review.session_name),
        session_label: str(review.session_label),
        anchor_name: str(review.anchor_name),
      });
    }
    void refreshStatus().catch(() => {});
  };

  const movedOnNotice = cameFromAnother ? (
    <p className="intake-moved-on" role="status">
      <Icon name="chevron" />
      <span>
        已切换到下一场：<strong>{anchor}</strong> · <SellerName label={review.session_label} name={review.session_name} />
      </span>
    </p>
  ) : null;

  const context = (
    <>
      {monitorControl ? (
        <div className="intake-monitor">
          <span className="muted">直播监控</span>
          {monitorControl}
        </div>
      ) : null}
      {waiting > 0 ? (
        <p className="intake-queue" role="status">
          <span>还有 {waiting} 场待确认</span>
          {onSwitch ? (
            <button type="button" className="text-button" disabled={pressed !== null} onClick={onSwitch}>
              先确认下一场
            </button>
          ) : null}
        </p>
      ) : null}
      {status !== "generating" && !regenerating ? (
        <p className="muted">
          {anchor} · <SellerName label={review.session_label} name={review.session_name} />
          。录播分段完成后，Vosketra 会立即从开头、中间、结尾各截取最多 1 分钟；确认内容和产品前不会进行字幕识别、内容分析或成片处理。
        </p>
      ) : null}
      {reconnect ? <p className="notice intake-reconnect">{reconnect}</p> : null}
    </>
  );

  return (
    <Modal title="录播内容确认" overline="BEFORE SPEECH RECOGNITION" heading="确认直播内容和本场产品" className="intake-modal framed">
      {regenerating ? (
        <div className="modal-body">
          {movedOnNotice}
          {context}
          <div className="empty-notice" role="status">
            <Spinner />
            <strong>正在重新生成样片…</strong>
          </div>
        </div>
      ) : status === "generating" ? (
        <div className="modal-body">
          {movedOnNotice}
          {context}
          <div className="empty-notice">
            <Spinner />
            <strong>正在生成样片</strong>
          </div>
        </div>
      ) : status === "error" ? (
        <>
          <div className="modal-body">
            {movedOnNotice}
            {context}
            <div className="empty-notice">
              <Icon name="warning" />
              <strong>确认样片生成失败</strong>
              <span>{str(review.error) || "请重新生成样片；原始录播未被删除。"}</span>
            </div>
          </div>
          <div className="modal-footer">
            {error ? <p role="alert" className="notice notice-error">{error}</p> : null}
            <div className="modal-actions">
              <button type="button" className="primary" disabled={pressed !== null || guarding} onClick={() => void send({ decision: "retry" })}>
                {pressed === "retry" ? <Spinner /> : null}
                重新生成样片
              </button>
            </div>
          </div>
        </>
      ) : (
        <PendingIntake
          review={review}
          snapshot={snapshot}
          notice={movedOnNotice}
          context={context}
          pressed={pressed}
          guarding={guarding}
          error={error}
          onSend={(choice) => void send(choice)}
        />
      )}
    </Modal>
  );
}

function PendingIntake({
  review,
  snapshot,
  notice,
  context,
  pressed,
  guarding,
  error,
  onSend,
}: {
  review: JsonObject & { session: string };
  snapshot: StatusSnapshot;
  /** Above samples and choices alike: which recording the modal has moved on to. */
  notice: ReactNode;
  /** The notes about this recording, shown above the choices. */
  context: ReactNode;
  pressed: IntakeDecision["decision"] | null;
  /** The decisions do not take clicks yet. */
  guarding: boolean;
  error: string | null;
  onSend: (choice: IntakeDecision) => void;
}) {
  const catalogue = Array.isArray(snapshot.products_catalog) ? snapshot.products_catalog : [];
  const preferences = (snapshot.video_preferences ?? {}) as JsonObject;
  const modes = (Array.isArray(preferences.modes) ? preferences.modes : []) as Mode[];
  const samples = (Array.isArray(review.samples) ? review.samples : []) as Sample[];
  const [sampleIndex, setSampleIndex] = useState(0);
  const [product, setProduct] = useState("");
  const [customText, setCustomText] = useState("");
  const [mode, setMode] = useState(str(review.processing_mode) || str(preferences.mode));

  const customName = product === CUSTOM ? validCustomName(customText) : null;
  const productValid = product === CUSTOM ? customName !== null : product !== "";
  const threeSamples = samples.length === 3;
  const running = pressed !== null;
  const chosen = samples[Math.min(sampleIndex, Math.max(0, samples.length - 1))];

  const accept = () =>
    onSend(
      product === CUSTOM
        ? { decision: "accepted", product_key: "", product_name: customName ?? "", processing_mode: mode }
        : { decision: "accepted", product_key: product, processing_mode: mode },
    );

  return (
    <>
      <div className="modal-body">
        {notice}
        <div className="intake-layout">
          <div className="intake-side">
            {context}
            <div className="intake-panel">
              <div className="field">
                <span>本场直播产品</span>
                <ProductChoice
                  catalogue={catalogue}
                  choice={product}
                  customText={customText}
                  onChoice={setProduct}
                  onCustomText={setCustomText}
                  disabled={running}
                  names={{ choice: "本场直播产品", empty: "请选择产品", custom: "本场自定义产品名称" }}
                />
              </div>
              <p className="muted">三个样片足以确认整场产品，无需等待自动切片完成。</p>
            </div>
            <fieldset className="intake-panel">
              <legend>本场成片方式</legend>
              {modes.map((entry) => (
                <label key={entry.id} className={entry.id === mode ? "mode-choice chosen" : "mode-choice"}>
                  <input type="radio" name={`mode-${review.session}`} value={entry.id} checked={entry.id === mode} onChange={() => setMode(entry.id)} disabled={running} />
                  <strong>{entry.label ?? entry.id}</strong>
                  {entry.id === mode ? <Icon name="check" /> : null}
                  <span className="muted">{entry.description ?? ""}</span>
                </label>
              ))}
              <p className="muted">只影响本场直播；确认后本场会固定使用该模式。</p>
            </fieldset>
          </div>
          <div className="intake-samples">
            <div className="tabs" role="tablist" aria-label="样片">
              {samples.map((sample, index) => (
                <button
                  key={sample.id ?? index}
                  type="button"
                  role="tab"
                  aria-selected={sample === chosen}
                  className={sample === chosen ? "tab active" : "tab"}
                  onClick={() => setSampleIndex(index)}
                >
                  {index + 1} {sample.label ?? ""} {Math.round(typeof sample.duration_seconds === "number" ? sample.duration_seconds : 0)} 秒
                </button>
              ))}
            </div>
            {chosen ? (
              <figure className="sample-player">
                <LocalPreviewPlayer
                  key={chosen.video}
                  sample={chosen}
                  regenerate={{ busy: pressed === "retry", disabled: running || guarding, onClick: () => onSend({ decision: "retry" }) }}
                />
                <figcaption className="muted">
                  {chosen.label ?? ""}样片 · <SellerName label={chosen.source_label} name={chosen.source_name} /> · 本机生成
                </figcaption>
              </figure>
            ) : null}
          </div>
        </div>
      </div>
      <div className="modal-footer">
        {error ? <p role="alert" className="notice notice-error">{error}</p> : null}
        <div className="modal-actions">
          <p className="muted">样片只在本机生成和播放，不会上传，也不会调用字幕识别；确认内容和产品后才会继续处理。</p>
          <button type="button" disabled={running || guarding || !threeSamples} onClick={() => onSend({ decision: "rejected" })}>
            {pressed === "rejected" ? (
              <>
                <Spinner />
                正在停止后续处理…
              </>
            ) : (
              "这场直播我不需要"
            )}
          </button>
          <button type="button" className="primary" disabled={running || guarding || !threeSamples || !productValid} onClick={accept}>
            {pressed === "accepted" ? (
              <>
                <Spinner />
                正在建立处理任务…
              </>
            ) : (
              "确认产品并开始字幕识别"
            )}
          </button>
        </div>
      </div>
    </>
  );
}
