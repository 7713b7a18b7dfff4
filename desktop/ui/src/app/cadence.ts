// How often the status snapshot is polled, decided after every answer.
import type { StatusSnapshot } from "../bridge/status";
import { recordingSessions } from "../shared/snapshot";

export const STARTUP_POLL_MS = 1000;
export const BUSY_POLL_MS = 5000;
export const MONITORING_POLL_MS = 30_000;
export const IDLE_POLL_MS = 60_000;
export const DEFAULT_STARTUP_TIMEOUT_SECONDS = 35;
/** The liveness question while a snapshot is shown: one loopback /health, only while visible. */
export const LIVENESS_POLL_MS = 5000;
/** After a start or stop, the snapshot is asked this often until it shows the asked state. */
export const EXPECTATION_POLL_MS = 1000;
export const EXPECTATION_WINDOW_MS = 15_000;

/** The monitor state the seller asked for, awaited until `until` (ms since the epoch). */
export interface MonitorExpectation {
  running: boolean;
  until: number;
}

export function expectMonitor(running: boolean, now: number = Date.now()): MonitorExpectation {
  return { running, until: now + EXPECTATION_WINDOW_MS };
}

/** Whether `snapshot` still lacks the state the seller asked for, within the window. */
export function awaitingMonitor(
  snapshot: StatusSnapshot | undefined,
  expectation: MonitorExpectation | null,
  now: number = Date.now(),
): boolean {
  if (!snapshot || !expectation || now >= expectation.until) return false;
  return snapshot.service?.monitor_running !== expectation.running;
}

export interface PollConditions {
  /** The last fetch failed: the shown snapshot may no longer be true. */
  lastFetchFailed?: boolean;
  expectation?: MonitorExpectation | null;
  now?: number;
}

/** The poll interval in ms, or false when polling stops (the start was declared failed). */
export function statusInterval(
  snapshot: StatusSnapshot | undefined,
  startTimedOut: boolean,
  conditions: PollConditions = {},
): number | false {
  if (!snapshot) return startTimedOut ? false : STARTUP_POLL_MS;
  if (awaitingMonitor(snapshot, conditions.expectation ?? null, conditions.now)) return EXPECTATION_POLL_MS;
  const cadence = snapshotCadence(snapshot);
  // A snapshot that could not be renewed is asked for again soon, so the window recovers by itself.
  return conditions.lastFetchFailed ? Math.min(cadence, BUSY_POLL_MS) : cadence;
}

function snapshotCadence(snapshot: StatusSnapshot): number {
  if (snapshot.processing?.active === true || recordingSessions(snapshot).length > 0) return BUSY_POLL_MS;
  if (snapshot.service?.monitor_running === true) return MONITORING_POLL_MS;
  return IDLE_POLL_MS;
}

/** The start-up time-out from the runtime record, 35 s when it names none. */
export function startupTimeoutSeconds(runtime: { startup_timeout_seconds?: unknown } | undefined): number {
  const value = runtime?.startup_timeout_seconds;
  return typeof value === "number" && Number.isFinite(value) && value > 0 ? value : DEFAULT_STARTUP_TIMEOUT_SECONDS;
}
