// Predicates over the status snapshot that several screens and the app shell share.
import type { JsonObject, SessionRecord, StatusSnapshot } from "../bridge/status";

export const ACTIVE_RECORDING_STATUSES = ["starting", "recording", "reconnecting"];

const isObject = (value: unknown): value is JsonObject =>
  typeof value === "object" && value !== null && !Array.isArray(value);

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

/** The lit step of the dashboard's pipeline row, 0 being recording. */
export function stageStep(stage: string | null | undefined): number {
  if (stage === "transcription" || stage === "correction") return 1;
  if (stage === "analysis") return 2;
  return 3;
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
  const text = (value: unknown) => (typeof value === "string" ? value.trim() : typeof value === "number" ? String(value) : "");
  return list
    .filter(isObject)
    .map((room) => ({ room_id: text(room.room_id), anchor_name: text(room.anchor_name), reason: text(room.reason) }))
    .filter((room) => room.room_id !== "" || room.anchor_name !== "");
}

/** One line for a room that cannot be monitored: who, which room, and why. */
export function unavailableRoomLine(room: UnavailableRoom): string {
  const who = room.anchor_name && room.room_id ? `${room.anchor_name}（房间 ${room.room_id}）` : room.anchor_name || `房间 ${room.room_id}`;
  return `${who}无法监控：${room.reason || "原因未知，请在设置中导出诊断包"}`;
}
