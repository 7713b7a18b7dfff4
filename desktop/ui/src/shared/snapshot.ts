// Predicates over the status snapshot that several screens and the app shell share.
import type { JsonObject, SessionRecord, StatusSnapshot } from "../bridge/status";

export const ACTIVE_RECORDING_STATUSES = ["starting", "recording", "reconnecting"];

const isObject = (value: unknown): value is JsonObject =>
  typeof value === "object" && value !== null && !Array.isArray(value);

const plainText = (value: unknown) => (typeof value === "string" ? value.trim() : typeof value === "number" ? String(value) : "");

/** At most `max` characters (code points), marked when cut; only the head is ever looked at. */
function cutText(value: string, max: number): string {
  const head = Array.from(value.slice(0, 2 * max + 1));
  return head.length > max ? `${head.slice(0, max).join("")}…` : value;
}

/** The sessions recording now: the snapshot's recording list when it has one, else by status. */
export function recordingSessions(snapshot: Pick<StatusSnapshot, "sessions"> & JsonObject): SessionRecord[] {
  if ("recording" in snapshot) {
    const recording = snapshot.recording;
    const list = isObject(recording) ? recording.sessions : undefined;
    return Array.isArray(list) ? (list as SessionRecord[]) : [];
  }
  const sessions = Array.isArray(snapshot.sessions) ? snapshot.sessions : [];
  return sessions.filter((session) =>
    ACTIVE_RECORDING_STATUSES.includes(String(session?.status ?? "").toLowerCase()),
  );
}

/**
 * The anchors the backend monitors: the enabled entries of `anchors`; a snapshot without
 * `anchors` counts its single named `anchor` as enabled.
 */
export function enabledAnchors(snapshot: JsonObject): JsonObject[] {
  if (Array.isArray(snapshot.anchors)) {
    return (snapshot.anchors as unknown[]).filter((anchor): anchor is JsonObject => isObject(anchor) && anchor.enabled !== false);
  }
  const single = snapshot.anchor;
  return isObject(single) && typeof single.name === "string" && single.name ? [single] : [];
}

// The step each stage the processing queue records belongs to. Preparing a segment (audio and
// cover extraction, the waits before it, a retry or re-analysis asked for) is none of the five
// steps, so it lights none: calling it "成片渲染" would tell the seller the clips are being made.
const STAGE_STEPS: Readonly<Record<string, number>> = {
  transcription: 1,
  correction: 1,
  analysis: 2,
  filtered_product: 2,
  render_waiting: 3,
  cutting: 3,
  rendering: 3,
  quality_control: 3,
  opening_review: 3,
  publishing: 3,
  cleanup: 3,
};

/** The lit step of the dashboard's pipeline row (0 being recording), or null for none. */
export function stageStep(stage: string | null | undefined): number | null {
  return stage && Object.hasOwn(STAGE_STEPS, stage) ? STAGE_STEPS[stage] : null;
}

function numberAt(record: unknown, ...path: string[]): number {
  let current: unknown = record;
  for (const key of path) current = isObject(current) ? current[key] : undefined;
  return typeof current === "number" ? current : 0;
}

/** Whether a session is eligible for a product decision at all. */
export function productConfirmationEligible(session: SessionRecord): boolean {
  const acceptance = isObject(session.acceptance) ? session.acceptance : {};
  const confirmation = isObject(acceptance.product_confirmation) ? acceptance.product_confirmation : undefined;
  if (confirmation && "eligible" in confirmation) return Boolean(confirmation.eligible);
  return numberAt(acceptance, "sampling", "sample_count") > 0;
}

/** Whether a session still waits for the seller to confirm its product or finish sampling. */
export function needsProductDecision(session: SessionRecord): boolean {
  if (!productConfirmationEligible(session)) return false;
  return session.product_manual_confirmed !== true || numberAt(session.acceptance, "sampling", "pending") > 0;
}

// The review centre's figures. Every screen that shows one of them (the dashboard's cards, the
// navigation badge and its tabs, the product table's strip and heading, the clip grid) takes it
// from here, so the same moment never shows two different numbers under one name.

const DECIDED_CLIP_STATUSES = ["accepted", "completed", "rejected"];

const sessionsOf = (snapshot: Pick<StatusSnapshot, "sessions">): SessionRecord[] =>
  (Array.isArray(snapshot.sessions) ? snapshot.sessions : []).filter(isObject) as SessionRecord[];

/** Whether a session's product is still to be confirmed by hand. */
export function productUnconfirmed(session: SessionRecord): boolean {
  return productConfirmationEligible(session) && session.product_manual_confirmed !== true;
}

/** Sessions whose product waits for the seller ("待确认产品"). */
export const unconfirmedProductCount = (snapshot: Pick<StatusSnapshot, "sessions">): number =>
  sessionsOf(snapshot).filter(productUnconfirmed).length;

/** Sessions that wait for the seller at all: their product or their samples ("场待确认"). */
export const sessionsNeedingDecisionCount = (snapshot: Pick<StatusSnapshot, "sessions">): number =>
  sessionsOf(snapshot).filter(needsProductDecision).length;

/** Samples still to be watched over every eligible session ("待确认样片"). */
export const pendingSampleCount = (snapshot: Pick<StatusSnapshot, "sessions">): number =>
  sessionsOf(snapshot)
    .filter(productConfirmationEligible)
    .reduce((sum, session) => sum + numberAt(session.acceptance, "sampling", "pending"), 0);

/** Clips waiting for a decision ("待验收成片"): the backend's count, else the listed states. */
export function pendingClipCount(snapshot: Pick<StatusSnapshot, "review_items" | "review_summary">): number {
  const pending = snapshot.review_summary?.pending;
  if (typeof pending === "number") return pending;
  return (Array.isArray(snapshot.review_items) ? snapshot.review_items : []).filter(
    (item) => !DECIDED_CLIP_STATUSES.includes(String(item?.review_status ?? "")),
  ).length;
}

/** The intake review the modal shows and how many others wait for the seller. */
export interface IntakeTurn<T> {
  shown: T | null;
  waiting: number;
}

/**
 * Whose turn it is at the intake: the review the modal holds while it still waits (a newer
 * recording must not take the modal from under the seller), else the first unresolved one in
 * list order; nothing while a delete prompt is open.
 */
export function intakeTurn<T extends { session: string }>(
  pending: readonly T[],
  resolved: ReadonlySet<string>,
  held: string | null,
  deletePromptOpen: boolean,
): IntakeTurn<T> {
  const unresolved = pending.filter((review) => !resolved.has(review.session));
  if (deletePromptOpen || unresolved.length === 0) return { shown: null, waiting: 0 };
  const shown = unresolved.find((review) => review.session === held) ?? unresolved[0];
  return { shown, waiting: unresolved.length - 1 };
}

/** The waiting review after `current` in list order (the first after the last), or null. */
export function nextWaitingSession(
  pending: readonly { session: string }[],
  resolved: ReadonlySet<string>,
  current: string,
): string | null {
  const unresolved = pending.filter((review) => !resolved.has(review.session)).map((review) => review.session);
  if (unresolved.length < 2) return null;
  const position = unresolved.indexOf(current);
  return unresolved[(position + 1) % unresolved.length];
}

/** A new resolved set holding one more session. */
export function withResolvedSession(resolved: ReadonlySet<string>, session: string): Set<string> {
  const next = new Set(resolved);
  next.add(session);
  return next;
}

/** Administrators and approved affiliates see the affiliate features. */
export function isAffiliateFeatureUser(snapshot: StatusSnapshot | null | undefined): boolean {
  return isAdministrator(snapshot) || snapshot?.account?.affiliate?.status === "approved";
}

export function isAdministrator(snapshot: StatusSnapshot | null | undefined): boolean {
  return snapshot?.account?.account?.user?.is_admin === true;
}

/** A room the backend cannot monitor, and why in its words. */
export interface UnavailableRoom {
  room_id: string;
  anchor_name: string;
  reason: string;
}

/** The rooms the monitor status says cannot be monitored; none from a backend that does not say. */
export function unavailableRooms(snapshot: JsonObject): UnavailableRoom[] {
  const service = snapshot.service;
  const list = isObject(service) && Array.isArray(service.unavailable_rooms) ? service.unavailable_rooms : [];
  return list
    .filter(isObject)
    .map((room) => ({ room_id: plainText(room.room_id), anchor_name: plainText(room.anchor_name), reason: cutText(plainText(room.reason), ROOM_REASON_MAX) }))
    .filter((room) => room.room_id !== "" || room.anchor_name !== "");
}

/** One line for a room that cannot be monitored: who, which room, and why. */
export function unavailableRoomLine(room: UnavailableRoom): string {
  return `${roomName(room)}无法监控：${room.reason || "原因未知，请在设置中导出诊断包"}`;
}

/**
 * What a room is doing, as the backend's one record per room says (wire names). `unknown`: the
 * backend has no fresh word on the room, or a name this page does not know.
 */
export type RoomState =
  | "monitor_starting"
  | "watching"
  | "recording_starting"
  | "offline"
  | "source_failing"
  | "recording"
  | "recording_failing"
  | "low_disk"
  | "stopping"
  | "stopped"
  | "monitor_failing"
  | "lock_held"
  | "lock_unusable"
  | "paused"
  | "not_monitored"
  | "unknown";

const ROOM_STATES: ReadonlySet<string> = new Set<RoomState>([
  "monitor_starting", "watching", "recording_starting", "offline", "source_failing", "recording", "recording_failing", "low_disk",
  "stopping", "stopped", "monitor_failing", "lock_held", "lock_unusable", "paused", "not_monitored", "unknown",
]);

/** A monitor of ours watches the room and would record it the moment it goes live. */
export const CAN_RECORD: ReadonlySet<RoomState> = new Set<RoomState>(["watching", "recording_starting", "offline", "recording"]);
/** Nothing records the room now, and the seller is told why. */
export const CANNOT_RECORD: ReadonlySet<RoomState> = new Set<RoomState>([
  "monitor_failing", "recording_failing", "source_failing", "lock_held", "lock_unusable", "low_disk",
]);
/**
 * Nobody can say what the room does: no fresh word from a monitor that lives (a frozen one may
 * still be recording), or the backend does not run. Neither recording nor unable to.
 */
export const roomUnknown = (state: RoomState) => state === "unknown";
/** Failing states the backend tries again by itself, at `retry_at`. */
export const RETRIED: ReadonlySet<RoomState> = new Set<RoomState>(["monitor_failing", "recording_failing", "source_failing"]);

/** One enabled room as the status reports it; texts trimmed, the reason cut to a readable length. */
export interface RoomReport {
  room_id: string;
  anchor_name: string;
  state: RoomState;
  since: string;
  reason: string;
  failures: number;
  retry_at: string;
}

/** Longest reason a room's line shows, in characters; the backend's own texts are far shorter. */
export const ROOM_REASON_MAX = 240;

/**
 * Every enabled room with its state, in configuration order; null from a backend that does not
 * report rooms (an older one during an update), whose screens then read the monitor status alone.
 */
export function roomReports(snapshot: JsonObject): RoomReport[] | null {
  const service = snapshot.service;
  const list = isObject(service) ? service.rooms : undefined;
  if (!Array.isArray(list)) return null;
  return list.filter(isObject).flatMap((room) => {
    const report: RoomReport = {
      room_id: plainText(room.room_id),
      anchor_name: plainText(room.anchor_name),
      state: (ROOM_STATES.has(plainText(room.state)) ? plainText(room.state) : "unknown") as RoomState,
      since: plainText(room.since),
      reason: cutText(plainText(room.reason), ROOM_REASON_MAX),
      failures: typeof room.failures === "number" && Number.isFinite(room.failures) ? room.failures : 0,
      retry_at: plainText(room.retry_at),
    };
    return report.room_id !== "" || report.anchor_name !== "" ? [report] : [];
  });
}

/**
 * How many rooms can record, cannot, are not known (the last two only while not paused) and are
 * starting; null when the backend reports no rooms.
 */
export interface RoomCounts {
  total: number;
  canRecord: number;
  cannotRecord: number;
  unknown: number;
  starting: number;
}

export function roomCounts(snapshot: JsonObject): RoomCounts | null {
  const rooms = roomReports(snapshot);
  if (!rooms) return null;
  const paused = isObject(snapshot.service) && snapshot.service.paused === true;
  return {
    total: rooms.length,
    canRecord: rooms.filter((room) => CAN_RECORD.has(room.state)).length,
    cannotRecord: paused ? 0 : rooms.filter((room) => CANNOT_RECORD.has(room.state)).length,
    unknown: paused ? 0 : rooms.filter((room) => roomUnknown(room.state)).length,
    starting: rooms.filter((room) => room.state === "monitor_starting").length,
  };
}

/**
 * Whether the room's state is its monitor's settled word: it records, is confirmed offline, or the
 * backend names why it cannot (or that it is not monitored). A room whose monitor is still looking
 * at its live (`watching`), whose recording starts, or that is starting or ending, is on its way:
 * its next word comes within seconds.
 */
export const roomSettled = (state: RoomState) =>
  state === "recording" || state === "offline" || CANNOT_RECORD.has(state) || roomUnknown(state) || state === "not_monitored";

/** The room as the seller knows it: anchor and room number. */
export function roomName(room: { room_id: string; anchor_name: string }): string {
  return room.anchor_name && room.room_id ? `${room.anchor_name}（房间 ${room.room_id}）` : room.anchor_name || `房间 ${room.room_id}`;
}
