// How often the status snapshot is polled, decided after every answer.
import type { StatusSnapshot } from "../bridge/status";
import { recordingSessions } from "../shared/snapshot";

export const STARTUP_POLL_MS = 1000;
export const BUSY_POLL_MS = 5000;
export const MONITORING_POLL_MS = 30_000;
export const IDLE_POLL_MS = 60_000;
export const DEFAULT_STARTUP_TIMEOUT_SECONDS = 35;

/** The poll interval in ms, or false when polling stops (the start was declared failed). */
export function statusInterval(snapshot: StatusSnapshot | undefined, startTimedOut: boolean): number | false {
  if (!snapshot) return startTimedOut ? false : STARTUP_POLL_MS;
  if (snapshot.processing?.active === true || recordingSessions(snapshot).length > 0) return BUSY_POLL_MS;
  if (snapshot.service?.monitor_running === true) return MONITORING_POLL_MS;
  return IDLE_POLL_MS;
}

/** The start-up time-out from the runtime record, 35 s when it names none. */
export function startupTimeoutSeconds(runtime: { startup_timeout_seconds?: unknown } | undefined): number {
  const value = runtime?.startup_timeout_seconds;
  return typeof value === "number" && Number.isFinite(value) && value > 0 ? value : DEFAULT_STARTUP_TIMEOUT_SECONDS;
}
