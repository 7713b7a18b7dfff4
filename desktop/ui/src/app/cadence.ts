// How often the status snapshot is polled, decided after every answer.
import type { Liveness } from "../bridge/commands";
import type { StatusSnapshot } from "../bridge/status";
import type { Connection } from "../shared/connection";
import { enabledAnchors, recordingSessions, unavailableRooms } from "../shared/snapshot";

export const STARTUP_POLL_MS = 1000;
export const BUSY_POLL_MS = 5000;
export const MONITORING_POLL_MS = 30_000;
export const IDLE_POLL_MS = 60_000;
export const DEFAULT_STARTUP_TIMEOUT_SECONDS = 35;
/** The liveness question while a snapshot is shown: one loopback /health, only while visible. */
export const LIVENESS_POLL_MS = 5000;
/**
 * While the shell starts its backend again the liveness question is asked every second: its
 * answer turning alive is what the page follows the comeback from, and a backend started again
 * runs its monitors within seconds.
 */
export const RESTART_LIVENESS_POLL_MS = 1000;
/** After a start or stop, the snapshot is asked this often until it shows the asked state. */
export const EXPECTATION_POLL_MS = 1000;
/** How long a start or stop whose request failed is still followed, in case it happens anyway. */
export const EXPECTATION_WINDOW_MS = 15_000;
/**
 * After the backend comes back, its monitors start by themselves and its rooms record again
 * within seconds, later on a busy machine: the snapshot is asked every second for up to this long
 * until they do.
 */
export const COMEBACK_WINDOW_MS = 90_000;

/**
 * What the page waits to see in the snapshot, until `until` (ms since the epoch), judged only on
 * snapshots fetched from `since` on: a snapshot taken before was taken before the change.
 * `monitor`: the state the seller asked for; `announced` while the screens say it is under way
 * (the request went out and was not refused). `comeback`: the backend has just come back, so
 * monitoring that is not paused is about to run and the `recordingsBefore` rooms that recorded
 * before are about to record again. `start`: the window has just opened on a backend that may
 * still be starting its monitors; its first snapshot opens a comeback (`nextExpectation`).
 */
export type MonitorExpectation =
  | { kind: "monitor"; running: boolean; announced: boolean; since: number; until: number }
  | { kind: "comeback"; since: number; until: number; recordingsBefore: number }
  | { kind: "start" };

/** The seller pressed start or stop: followed until the snapshot shows it, however long it takes. */
export function expectMonitor(running: boolean, now: number = Date.now()): MonitorExpectation {
  return { kind: "monitor", running, announced: true, since: now, until: Number.POSITIVE_INFINITY };
}

/** A start or stop whose request failed: followed quietly for a moment, in case it happens anyway. */
export function expectMonitorQuietly(running: boolean, now: number = Date.now()): MonitorExpectation {
  return { kind: "monitor", running, announced: false, since: now, until: now + EXPECTATION_WINDOW_MS };
}

export function expectComeback(now: number = Date.now(), recordingsBefore = 0): MonitorExpectation {
  return { kind: "comeback", since: now, until: now + COMEBACK_WINDOW_MS, recordingsBefore };
}

/** What the window expects when it opens: nothing is known until its first snapshot. */
export const expectWindowStart = (): MonitorExpectation => ({ kind: "start" });

/**
 * Where monitoring stands as the backend words it: its monitors run; it says they are paused;
 * there is no enabled anchor to monitor; or none of these, which is a backend whose monitors are
 * still starting (or cannot start), or one outside desktop mode that never speaks of a pause.
 */
export type MonitorPhase = "running" | "paused" | "unmonitored" | "unknown";

export function monitorPhase(snapshot: StatusSnapshot): MonitorPhase {
  if (snapshot.service?.monitor_running === true) return "running";
  if (snapshot.service?.paused === true) return "paused";
  if (enabledAnchors(snapshot).length === 0) return "unmonitored";
  return "unknown";
}

/** The backend says in so many words that monitoring is not paused, yet its monitors do not run. */
const notPausedYetIdle = (snapshot: StatusSnapshot) => monitorPhase(snapshot) === "unknown" && snapshot.service?.paused === false;

function showsMonitor(snapshot: StatusSnapshot, running: boolean): boolean {
  const phase = monitorPhase(snapshot);
  // A start that the backend says some room cannot take has been answered as well as it will be;
  // a start that fails is answered by its request, which then follows it only for a moment.
  if (running) return phase === "running" || (phase === "unknown" && unavailableRooms(snapshot).length > 0);
  return phase !== "running" && recordingSessions(snapshot).length === 0;
}

/**
 * Whether the page still waits for `expectation`: within its window, no snapshot taken since it
 * began (`fetchedAt`, ms; absent counts as taken since), or one that does not show it yet.
 */
export function awaitingMonitor(
  snapshot: StatusSnapshot | undefined,
  expectation: MonitorExpectation | null,
  now: number = Date.now(),
  fetchedAt?: number,
): boolean {
  if (!expectation) return false;
  if (expectation.kind === "start") return !snapshot || monitorPhase(snapshot) === "unknown";
  if (now >= expectation.until) return false;
  if (!snapshot || (fetchedAt !== undefined && fetchedAt < expectation.since)) return true;
  if (expectation.kind === "monitor") return !showsMonitor(snapshot, expectation.running);
  const phase = monitorPhase(snapshot);
  return phase === "unknown" || (phase === "running" && recordingSessions(snapshot).length < expectation.recordingsBefore);
}

/**
 * The expectation after the snapshot fetched at `fetchedAt`: the window's start becomes a comeback
 * from its first snapshot (the window counts from when the backend first answers, however long
 * its own start took); one that is met or whose window has passed is dropped.
 */
export function nextExpectation(
  snapshot: StatusSnapshot | undefined,
  expectation: MonitorExpectation | null,
  now: number = Date.now(),
  fetchedAt?: number,
): MonitorExpectation | null {
  if (expectation?.kind === "start" && snapshot) return nextExpectation(snapshot, expectComeback(fetchedAt ?? now), now, fetchedAt);
  return awaitingMonitor(snapshot, expectation, now, fetchedAt) ? expectation : null;
}

/**
 * Whether the screens say monitoring is starting instead of paused or stopped: the backend says
 * it is not paused, or it (or the window) has just started, and its monitors do not run yet.
 */
export function monitorsComingBack(snapshot: StatusSnapshot | undefined, expectation: MonitorExpectation | null, now: number = Date.now()): boolean {
  if (!snapshot || monitorPhase(snapshot) !== "unknown") return false;
  if (snapshot.service?.paused === false) return true;
  if (!expectation || expectation.kind === "monitor") return false;
  return expectation.kind === "start" || now < expectation.until;
}

/** The start or stop the screens say is under way, or null. */
export function monitorChange(
  snapshot: StatusSnapshot | undefined,
  expectation: MonitorExpectation | null,
  now: number = Date.now(),
  fetchedAt?: number,
): "start" | "stop" | null {
  if (expectation?.kind !== "monitor" || !expectation.announced) return null;
  if (!awaitingMonitor(snapshot, expectation, now, fetchedAt)) return null;
  return expectation.running ? "start" : "stop";
}

/**
 * The snapshot on screen was fetched before the backend came back: it says nothing of the
 * backend that answers now.
 */
export function fetchedBeforeComeback(expectation: MonitorExpectation | null, fetchedAt: number): boolean {
  return expectation?.kind === "comeback" && fetchedAt < expectation.since;
}

/**
 * What the window says of its connection after a comeback, until it has read the backend that
 * answers now: a fetch that failed before the comeback (`failedAt`) was the old backend's failure,
 * and saying it cannot connect would send the seller to restart a backend that has just started.
 */
export function connectionSinceComeback(reported: Connection, expectation: MonitorExpectation | null, fetchedAt: number, failedAt: number): Connection {
  if (expectation?.kind !== "comeback" || !fetchedBeforeComeback(expectation, fetchedAt)) return reported;
  const oldFailure = reported.kind === "lost" && !reported.dead && failedAt < expectation.since;
  return reported.kind === "connected" || oldFailure ? { kind: "catching-up" } : reported;
}

export interface PollConditions {
  /** The last fetch failed: the shown snapshot may no longer be true. */
  lastFetchFailed?: boolean;
  expectation?: MonitorExpectation | null;
  now?: number;
  /** When the snapshot was fetched (ms since the epoch). */
  fetchedAt?: number;
}

/** The poll interval in ms, or false when polling stops (the start was declared failed). */
export function statusInterval(
  snapshot: StatusSnapshot | undefined,
  startTimedOut: boolean,
  conditions: PollConditions = {},
): number | false {
  if (!snapshot) return startTimedOut ? false : STARTUP_POLL_MS;
  if (awaitingMonitor(snapshot, conditions.expectation ?? null, conditions.now, conditions.fetchedAt)) return EXPECTATION_POLL_MS;
  const cadence = snapshotCadence(snapshot);
  // A snapshot that could not be renewed is asked for again soon, so the window recovers by itself;
  // so is one whose monitors should run and do not, so their recovery shows when it comes.
  return conditions.lastFetchFailed || notPausedYetIdle(snapshot) ? Math.min(cadence, BUSY_POLL_MS) : cadence;
}

function snapshotCadence(snapshot: StatusSnapshot): number {
  if (snapshot.processing?.active === true || recordingSessions(snapshot).length > 0) return BUSY_POLL_MS;
  if (snapshot.service?.monitor_running === true) return MONITORING_POLL_MS;
  return IDLE_POLL_MS;
}

/** The liveness poll interval in ms after the shell's answer `liveness`. */
export function livenessInterval(liveness: Liveness | undefined): number {
  return liveness?.restarting === true ? RESTART_LIVENESS_POLL_MS : LIVENESS_POLL_MS;
}

/** The start-up time-out from the runtime record, 35 s when it names none. */
export function startupTimeoutSeconds(runtime: { startup_timeout_seconds?: unknown } | undefined): number {
  const value = runtime?.startup_timeout_seconds;
  return typeof value === "number" && Number.isFinite(value) && value > 0 ? value : DEFAULT_STARTUP_TIMEOUT_SECONDS;
}
