// What the dashboard and the monitor page read out of the status snapshot. Pure, so the
// fallbacks for missing fields are tested as tables.
import type { Alert, JsonObject, SessionRecord, StatusSnapshot } from "../../bridge/status";
import { comingBack, CONNECTED, connectionTitle, type Connection } from "../../shared/connection";
import { fileNameOf, formatBitrate } from "../../shared/format";
import { enabledAnchors, recordingSessions, roomCounts, roomName, roomReports, stageStep, type RoomCounts } from "../../shared/snapshot";
import { recordingLength, recordingSeconds } from "../../shared/time";

const isObject = (value: unknown): value is JsonObject => typeof value === "object" && value !== null && !Array.isArray(value);
const text = (value: unknown): string => (typeof value === "string" ? value : "");
const count = (value: unknown): number => (typeof value === "number" && Number.isFinite(value) ? value : 0);

/** Enabled anchor names; a snapshot without `anchors` counts its single `anchor` as enabled. */
export const enabledAnchorNames = (snapshot: StatusSnapshot): string[] =>
  enabledAnchors(snapshot)
    .map((anchor) => text(anchor.name))
    .filter(Boolean);

export interface Activity {
  monitoring: boolean;
  /** Not monitoring yet, but not paused either: the backend came back and its monitors start. */
  starting: boolean;
  /** The backend says monitoring is paused; a backend that does not say is never called paused. */
  paused: boolean;
  /** The start or stop the seller asked for, while the snapshot does not show it yet. */
  change: "start" | "stop" | null;
  recordings: SessionRecord[];
  /**
   * How many lives are being recorded: the recordings listed, or the rooms whose own record says
   * they record when that is more (a session tree moved away or replaced by a file hides their
   * sessions while FFmpeg records on).
   */
  recordingCount: number;
  /** The rooms whose live was found and whose recorder runs, before their first bytes: who, in words. */
  recordingsStarting: string[];
  processing: boolean;
  /** What the rooms' own records say; null from a backend that reports no rooms. */
  rooms: RoomCounts | null;
}

export function activity(snapshot: StatusSnapshot, monitorsStarting = false, change: "start" | "stop" | null = null): Activity {
  const monitoring = snapshot.service?.monitor_running === true;
  const recordings = recordingSessions(snapshot);
  const roomsRecording = (roomReports(snapshot) ?? []).filter((room) => room.state === "recording").length;
  return {
    monitoring,
    starting: monitorsStarting && !monitoring,
    paused: !monitoring && snapshot.service?.paused === true,
    change,
    recordings,
    recordingCount: Math.max(recordings.length, roomsRecording),
    recordingsStarting: (roomReports(snapshot) ?? []).filter((room) => room.state === "recording_starting").map((room) => room.anchor_name || roomName(room)),
    processing: snapshot.processing?.active === true,
    rooms: roomCounts(snapshot),
  };
}

/**
 * Monitoring is not paused, yet no enabled room can record: every one fails, is held by another
 * program or cannot be read, and none is starting. Never said from a backend that reports no rooms.
 */
export const noRoomCanRecord = (state: Activity) => noRoomWatched(state) && state.rooms?.unknown === 0;

/**
 * No room is known to be watched or recorded, and of some nobody can say what they do (a monitor
 * that stopped answering may still record): neither "monitoring" nor "cannot record" is true.
 */
export const roomsNotKnown = (state: Activity) => noRoomWatched(state) && (state.rooms?.unknown ?? 0) > 0;

const noRoomWatched = ({ rooms, paused, starting }: Activity) =>
  rooms !== null && rooms.total > 0 && rooms.canRecord === 0 && rooms.starting === 0 && !paused && !starting;

/** Some rooms are watched and others cannot record or are not known: the headline counts them. */
const someRoomsBlocked = ({ rooms }: Activity) => rooms !== null && rooms.canRecord > 0 && rooms.cannotRecord + rooms.unknown > 0;

const NO_ROOM_CAN_RECORD = "当前没有可以录制的直播间";
const ROOMS_NOT_KNOWN = "暂时无法确认直播间状态";
const NOT_KNOWN_PILL = "状态未知";
function partlyWatched({ rooms }: Activity): string {
  const blocked = rooms && rooms.cannotRecord > 0 ? `，${rooms.cannotRecord} 个无法录制` : "";
  const unknown = rooms && rooms.unknown > 0 ? `，${rooms.unknown} 个状态未知` : "";
  return `正在监控 ${rooms?.canRecord} 个直播间${blocked}${unknown}`;
}

/** Monitoring is on as far as the seller's button goes: running, or starting by itself. */
export const monitoringOn = ({ monitoring, starting }: Activity) => monitoring || starting;

const changeWords = (change: "start" | "stop") => (change === "start" ? "正在启动监控…" : "正在暂停监控…");
const startingWords = (rooms: string[]) => `正在开始录制 ${rooms.length} 场直播`;
const STARTING_PILL = "录制启动中";

// While the snapshot is not current the headlines say so instead of repeating its old state;
// while a start or stop is under way they say that, whatever the backend still does meanwhile.
export function heroHeadline(state: Activity, connection: Connection = CONNECTED): string {
  const { monitoring, starting, paused, change, recordingCount, recordingsStarting } = state;
  const lost = connectionTitle(connection);
  if (lost) return lost;
  if (change) return changeWords(change);
  if (recordingCount > 0) return `正在录制 ${recordingCount} 场直播`;
  if (recordingsStarting.length > 0) return startingWords(recordingsStarting);
  if (starting) return "正在恢复自动监控";
  if (noRoomCanRecord(state)) return NO_ROOM_CAN_RECORD;
  if (roomsNotKnown(state)) return ROOMS_NOT_KNOWN;
  if (someRoomsBlocked(state)) return partlyWatched(state);
  if (monitoring) return "系统正在持续监控直播";
  // The same words as the monitor page and the sidebar: the service answers, monitoring is paused.
  return paused ? "自动监控已暂停" : "自动监控未运行";
}

export function monitorHeadline(state: Activity, connection: Connection = CONNECTED): string {
  const { monitoring, starting, paused, change, recordingCount, recordingsStarting } = state;
  const lost = connectionTitle(connection);
  if (lost) return lost;
  if (change) return changeWords(change);
  if (recordingCount > 0) return `正在录制 ${recordingCount} 场直播`;
  if (recordingsStarting.length > 0) return startingWords(recordingsStarting);
  if (starting) return "自动监控正在恢复";
  if (noRoomCanRecord(state)) return NO_ROOM_CAN_RECORD;
  if (roomsNotKnown(state)) return ROOMS_NOT_KNOWN;
  if (someRoomsBlocked(state)) return partlyWatched(state);
  if (monitoring) return "自动监控正在运行";
  return paused ? "自动监控已暂停" : "自动监控未运行";
}

export function heroPill(state: Activity, connection: Connection = CONNECTED): string {
  const { monitoring, starting, paused, change, recordingCount, recordingsStarting } = state;
  if (connection.kind === "restarting") return "正在重启";
  if (comingBack(connection)) return "未回应";
  if (connection.kind === "catching-up") return "恢复中";
  if (connection.kind === "lost") return "未连接";
  if (change) return change === "start" ? "正在启动" : "正在暂停";
  if (recordingCount > 0) return "直播录制中";
  if (recordingsStarting.length > 0) return STARTING_PILL;
  if (starting) return "恢复中";
  if (noRoomCanRecord(state)) return "无法录制";
  if (roomsNotKnown(state)) return NOT_KNOWN_PILL;
  if (monitoring) return "监控中";
  return paused ? "已暂停" : "未运行";
}

// The pipeline card tells the hero's story: while the snapshot is not current it shows none of
// its old recordings or stages, and a start or stop under way is said in the same words.
export function pipelinePill(snapshot: StatusSnapshot, state: Activity, connection: Connection = CONNECTED): string {
  if (connection.kind !== "connected") return heroPill(state, connection);
  const { monitoring, starting, recordingCount, recordingsStarting, processing, change } = state;
  const stage = text(snapshot.processing?.stage_label);
  if (processing && recordingCount > 0) return `直播录制中 · ${stage}`;
  if (processing) return stage;
  if (recordingCount > 0) return "直播录制中";
  if (recordingsStarting.length > 0) return STARTING_PILL;
  if (change) return change === "start" ? "正在启动" : "正在暂停";
  if (starting) return "恢复中";
  if (noRoomCanRecord(state)) return "无法录制";
  if (roomsNotKnown(state)) return NOT_KNOWN_PILL;
  return monitoring ? "监听中" : "待机";
}

export const PIPELINE_STEPS = ["直播录制", "字幕识别", "内容分析", "成片渲染", "人工验收"];

/** Which of the five steps are lit; none while the snapshot is not current. */
export function litSteps(snapshot: StatusSnapshot, { recordingCount, processing }: Activity, connection: Connection = CONNECTED): boolean[] {
  const lit = PIPELINE_STEPS.map(() => false);
  if (connection.kind !== "connected") return lit;
  if (recordingCount > 0) lit[0] = true;
  const step = processing ? stageStep(text(snapshot.processing?.stage) || null) : null;
  if (step !== null) lit[step] = true;
  return lit;
}

/** The anchor shown for a recording: its own, else the snapshot's single anchor. */
export function recordingAnchor(session: SessionRecord, snapshot: StatusSnapshot): string {
  return text(session.anchor_name) || (isObject(snapshot.anchor) ? text(snapshot.anchor.name) : "");
}

export type ProgressView =
  | { kind: "progress"; detail: string; percent: number; elapsed: string; eta: string }
  | { kind: "note"; text: string };

const twoDigits = (value: number) => String(value).padStart(2, "0");

/** A duration as the backend words it: "1小时02分05秒", "1分00秒", "5秒" (seconds rounded). */
export function humanDuration(seconds: number): string {
  const total = Math.max(0, Math.round(seconds));
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  const rest = total % 60;
  if (hours > 0) return `${hours}小时${twoDigits(minutes)}分${twoDigits(rest)}秒`;
  if (minutes > 0) return `${minutes}分${twoDigits(rest)}秒`;
  return `${rest}秒`;
}

/** Seconds from the snapshot's own time to `now`; 0 when either is unknown or now is earlier. */
function secondsSince(generatedAt: unknown, now: Date): number {
  const at = typeof generatedAt === "string" ? new Date(generatedAt).getTime() : Number.NaN;
  return Number.isNaN(at) ? 0 : Math.max(0, (now.getTime() - at) / 1000);
}

/**
 * The stage's elapsed and remaining time at `now`: the snapshot's seconds run on between two
 * polls, so neither stands still; a remaining time that has run out is hidden rather than shown
 * as a figure that is no longer true. Without seconds, the snapshot's own texts.
 */
function stageTimes(progress: JsonObject, generatedAt: unknown, now: Date): { elapsed: string; eta: string } {
  const passed = secondsSince(generatedAt, now);
  const elapsed = typeof progress.elapsed_seconds === "number" ? humanDuration(progress.elapsed_seconds + passed) : text(progress.elapsed) || "—";
  if (typeof progress.eta_seconds !== "number") return { elapsed, eta: text(progress.eta) };
  const remaining = progress.eta_seconds - passed;
  return { elapsed, eta: remaining >= 1 ? humanDuration(remaining) : "" };
}

/** The card's line while the snapshot is not current: what the banner says, in a few words. */
function awayNote(connection: Connection): string {
  if (connection.kind === "catching-up") return "正在读取生产服务状态，录制与处理进度稍后显示";
  if (connection.kind === "restarting" && connection.requested) return "接口服务正在重新启动，恢复后继续显示录制与处理进度";
  if (connection.kind === "restarting") return "生产后台正在重新启动，恢复后继续显示录制与处理进度";
  if (comingBack(connection)) return "生产服务暂未回应，恢复后继续显示录制与处理进度";
  return "页面数据未更新，恢复连接后继续显示录制与处理进度";
}

export function pipelineProgress(snapshot: StatusSnapshot, state: Activity, now: Date = new Date(), connection: Connection = CONNECTED): ProgressView {
  if (connection.kind !== "connected") return { kind: "note", text: awayNote(connection) };
  const progress = snapshot.processing?.progress;
  if (isObject(progress)) {
    return {
      kind: "progress",
      detail: text(progress.detail) || text(snapshot.processing?.stage_label),
      percent: count(progress.percent),
      ...stageTimes(progress, snapshot.generated_at, now),
    };
  }
  if (state.recordings.length > 0) {
    const current = state.recordings[0];
    let line = `${recordingAnchor(current, snapshot)} 正在直播录制 · 已录制 ${recordingLength(current.started_at, now)} · 已生成 ${count(current.segment_count)} 个分段`;
    if (state.recordings.length > 1) line += ` · 另有 ${state.recordings.length - 1} 场同时录制`;
    return { kind: "note", text: line };
  }
  // Recorded rooms whose sessions cannot be listed: said without a session's figures.
  if (state.recordingCount > 0) return { kind: "note", text: `正在录制 ${state.recordingCount} 场直播` };
  if (state.recordingsStarting.length > 0) return { kind: "note", text: `${state.recordingsStarting.join("、")} 已开播，正在启动录制` };
  if (state.change) return { kind: "note", text: changeWords(state.change) };
  if (state.starting) return { kind: "note", text: "自动监控正在恢复，恢复后系统将自动发现直播并录制" };
  if (noRoomCanRecord(state)) return { kind: "note", text: "当前没有可以录制的直播间，问题排除后系统将自动发现直播并录制" };
  if (roomsNotKnown(state)) return { kind: "note", text: "暂时无法确认直播间是否在录制，后台恢复报告后继续显示" };
  return {
    kind: "note",
    text: state.monitoring ? "当前没有待处理分段，系统正在等待主播开播" : "恢复监控后，系统将自动发现直播并录制",
  };
}

/** The backend's alert that recordings are not being processed, shown on the pipeline card. */
export function processingAlert(snapshot: StatusSnapshot): Alert | null {
  const alerts = Array.isArray(snapshot.alerts) ? snapshot.alerts : [];
  return alerts.find((alert) => isObject(alert) && alert.key === "processing_unavailable") ?? null;
}

/** Bar width in per cent: never below 2 so a started job is visible. */
export const barWidth = (percent: number) => Math.max(2, percent);

// The dashboard's cards count what the review centre counts, from the same place.
export { pendingClipCount, unconfirmedProductCount } from "../../shared/snapshot";

export function recentSessions(snapshot: StatusSnapshot, limit = 5): SessionRecord[] {
  const sessions = (Array.isArray(snapshot.sessions) ? snapshot.sessions : []).filter(isObject);
  return [...sessions].sort((a, b) => compareText(text(b.started_at), text(a.started_at))).slice(0, limit);
}

const compareText = (a: string, b: string) => (a < b ? -1 : a > b ? 1 : 0);

export interface SourceCells {
  pillText: string;
  tone: string;
  candidates: number;
  verified: number;
  resolution: string;
  fps: string;
  bitrate: string;
  codec: string;
  detail: string;
  reason: string;
  checkedAt: string | null;
}

export function sourceCells(source: unknown): SourceCells {
  const data = isObject(source) ? source : {};
  const verifiedCount = count(data.verified_count);
  const live = data.tone === "live" && verifiedCount > 0;
  const width = count(data.selected_width);
  const height = count(data.selected_height);
  const fps = count(data.selected_fps);
  const codecParts = [text(data.selected_codec), text(data.selected_protocol)].filter(Boolean).map((part) => part.toUpperCase());
  return {
    pillText: text(data.label) || "等待下一次直播源检测",
    tone: text(data.tone) || "idle",
    candidates: count(data.candidate_count),
    verified: verifiedCount,
    resolution: live && width > 0 && height > 0 ? `${width}x${height}` : "尚未取得可验证线路",
    fps: live && fps !== 0 ? `${fps.toFixed(3)} fps` : "—",
    bitrate: formatBitrate(live ? data.selected_bitrate : 0),
    codec: live && codecParts.length > 0 ? codecParts.join(" · ") : "—",
    detail: text(data.detail) || "系统会持续探测直播线路，并按真实分辨率、帧率和码率选择最高画质。",
    reason: text(data.selection_reason),
    checkedAt: text(data.checked_at) || null,
  };
}

/** The last path component of a task's source, whichever slash the path uses. */
export const sourceLeaf = fileNameOf;

export function taskFailureReason(task: JsonObject): string {
  const status = text(task.status);
  if (status === "failed") return text(task.error) || "未记录失败原因，请导出诊断包";
  if (status === "no_clips") {
    const details = isObject(task.details) ? task.details : {};
    const reasons = (Array.isArray(details.rejection_reasons) ? details.rejection_reasons : [])
      .map((reason) => (typeof reason === "string" ? reason.trim() : ""))
      .filter(Boolean)
      .slice(0, 3);
    if (reasons.length > 0) return reasons.join("；");
    if (typeof details.no_clip_reason === "string") return details.no_clip_reason;
    return "模型未保留候选，可重新分析";
  }
  return "—";
}

/** The retry button of a task row, or null when the row has none. */
export function taskAction(task: JsonObject): { label: string; tooltip: string } | null {
  const status = text(task.status);
  if (status === "failed") return { label: "重试", tooltip: text(task.error) || "重试" };
  if (status === "no_clips") return { label: "重新分析", tooltip: "重新分析" };
  return null;
}

export const lastLines = (lines: unknown, limit = 12): string[] =>
  (Array.isArray(lines) ? lines : []).map((line) => String(line ?? "")).slice(-limit);

/**
 * How often the pipeline card's figures must be redrawn between polls: every second while a
 * stage's time runs or a recording is counted in seconds (its first minute), every 30 s while
 * only a recording's length in minutes does, never when nothing moves, so an idle page keeps no
 * timer.
 */
export function figureTickMs(view: ProgressView, state: Activity, now: Date = new Date()): number | null {
  if (view.kind === "progress") return 1000;
  if (state.recordings.length === 0) return null;
  const seconds = recordingSeconds(state.recordings[0].started_at, now);
  return seconds !== null && seconds < 60 ? 1000 : 30_000;
}
