// How often the status snapshot is polled, decided after every answer.
import type { Liveness } from "../bridge/commands";
import type { StatusSnapshot } from "../bridge/status";
import type { Connection } from "../shared/connection";
import { CANNOT_RECORD, enabledAnchors, recordingSessions, roomReports, roomSettled, roomUnknown, unavailableRooms } from "../shared/snapshot";

const isObject = (value: unknown): value is Record<string, unknown> => typeof value === "object" && value !== null && !Array.isArray(value);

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
/**
 * Once the backend has answered a start or stop, how long the page waits for the snapshot to
 * move before it gives the button back: every change of what the backend says of its monitors
 * and recordings starts this anew, so a slow machine that makes progress is followed to the end.
 */
export const CHANGE_QUIET_MS = 30_000;
/**
 * Once the monitors run, how long the page asks every second for the rooms that are live to
 * record: a monitor's first look at its room and FFmpeg's start take seconds, longer on a busy
 * machine, and the 30 s cadence would otherwise show a recording up to half a minute late.
 */
export const ROOMS_FOLLOW_MS = 60_000;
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
 * before are about to record again. `rooms`: the monitors run after a start, and the rooms that
 * are live are about to record. `start`: the window has just opened on a backend that may
 * still be starting its monitors; its first snapshot opens a comeback (`nextExpectation`).
 * An announced start or stop is followed without end while its request is out (`until`
 * infinite; the shell bounds the request), then for `CHANGE_QUIET_MS` after the backend's
 * answer or the last change of `seen`, what the snapshot said of the monitors.
 */
export type MonitorExpectation =
  | { kind: "monitor"; running: boolean; announced: boolean; since: number; until: number; seen?: string }
  | { kind: "comeback"; since: number; until: number; recordingsBefore: number; sameBackend?: boolean }
  | { kind: "rooms"; since: number; until: number }
  | { kind: "start" };

/** The seller pressed start or stop: followed until the snapshot shows it, however long it takes. */
export function expectMonitor(running: boolean, now: number = Date.now()): MonitorExpectation {
  return { kind: "monitor", running, announced: true, since: now, until: Number.POSITIVE_INFINITY };
}

/**
 * The backend has answered the start or stop `expectation` (a no-op for any other): from now
 * on the page waits for the snapshot to move only for a bounded time.
 */
export function changeAnswered(expectation: MonitorExpectation | null, now: number = Date.now()): MonitorExpectation | null {
  if (expectation?.kind !== "monitor" || !expectation.announced || Number.isFinite(expectation.until)) return expectation;
  return { ...expectation, until: now + CHANGE_QUIET_MS };
}

/** After a start the monitors run: the rooms that are live are followed until they record. */
export const expectRooms = (now: number = Date.now()): MonitorExpectation => ({ kind: "rooms", since: now, until: now + ROOMS_FOLLOW_MS });

/** A start or stop whose request failed: followed quietly for a moment, in case it happens anyway. */
export function expectMonitorQuietly(running: boolean, now: number = Date.now()): MonitorExpectation {
  return { kind: "monitor", running, announced: false, since: now, until: now + EXPECTATION_WINDOW_MS };
}

/**
 * `sameBackend`: no new backend answers, the one on screen is only expected to start its
 * monitors by itself (a start refused while the previous monitors finish): its snapshot stays
 * current.
 */
export function expectComeback(now: number = Date.now(), recordingsBefore = 0, sameBackend = false): MonitorExpectation {
  return sameBackend
    ? { kind: "comeback", since: now, until: now + COMEBACK_WINDOW_MS, recordingsBefore, sameBackend }
    : { kind: "comeback", since: now, until: now + COMEBACK_WINDOW_MS, recordingsBefore };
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
  // A start is taken once a monitor runs, or once the backend names why a room cannot record:
  // with rooms reported, once every room has left its pause and its start behind (all held by
  // another program is as far as a start goes). Its rooms are followed on from there
  // (`nextExpectation`); a start that fails is answered by its request, followed only a moment.
  if (running) {
    if (phase === "running") return true;
    const rooms = roomReports(snapshot);
    if (rooms) return phase === "unknown" && rooms.length > 0 && roomsAccounted(snapshot);
    return phase === "unknown" && unavailableRooms(snapshot).length > 0;
  }
  // Paused with no monitor is the backend's own word that the stop is done: a session file that
  // a dead monitor left saying "recording" does not hold the button. A backend that never
  // speaks of a pause has stopped once nothing records either.
  return phase === "paused" || (phase !== "running" && recordingSessions(snapshot).length === 0);
}

/**
 * Every enabled room records or is named: its record says it records, is confirmed offline, or
 * cannot record and why; a room whose monitor still looks at its live, or whose recording is
 * starting, is on its way and not yet accounted for. From a backend that reports no rooms: the recordings and the rooms it
 * cannot monitor cover every enabled room, or (for a single room, whose source the snapshot
 * describes) the room is confirmed offline.
 */
export function roomsAccounted(snapshot: StatusSnapshot): boolean {
  const rooms = roomReports(snapshot);
  if (rooms) return rooms.every((room) => roomSettled(room.state));
  const anchors = enabledAnchors(snapshot).length;
  if (recordingSessions(snapshot).length + unavailableRooms(snapshot).length >= anchors) return true;
  const source = snapshot.source_detection;
  return anchors === 1 && isObject(source) && source.offline_confirmed === true;
}

/** What the snapshot says of the monitors and recordings; a change is the backend's progress. */
export function monitorPicture(snapshot: StatusSnapshot): string {
  const service = snapshot.service ?? {};
  const rooms = roomReports(snapshot)?.map((room) => room.state);
  return JSON.stringify([service.monitor_running, service.paused, recordingSessions(snapshot).length, unavailableRooms(snapshot).length, rooms]);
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
  // However the first snapshot after a start looks (no monitor yet, one room named), the rooms
  // are followed until each records or is named; only a pause or no room at all ends it early.
  const roomsOwed = phase !== "paused" && phase !== "unmonitored" && !roomsAccounted(snapshot);
  if (expectation.kind === "rooms") return roomsOwed;
  if (roomReports(snapshot)) return roomsOwed || (phase !== "paused" && recordingSessions(snapshot).length < expectation.recordingsBefore);
  if (phase === "unknown") return true;
  return phase === "running" && (recordingSessions(snapshot).length < expectation.recordingsBefore || !roomsAccounted(snapshot));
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
  if (!awaitingMonitor(snapshot, expectation, now, fetchedAt)) {
    // A start the monitors have taken: the rooms that are live are followed until they record.
    const started = expectation?.kind === "monitor" && expectation.running && snapshot && takenSince(expectation, fetchedAt);
    return started && now < expectation.until ? nextExpectation(snapshot, expectRooms(fetchedAt ?? now), now, fetchedAt) : null;
  }
  return movedOn(snapshot, expectation, fetchedAt);
}

const takenSince = (expectation: { since: number }, fetchedAt: number | undefined) => fetchedAt === undefined || fetchedAt >= expectation.since;

/** An answered start or stop whose snapshot moved: its quiet time starts anew from that snapshot. */
function movedOn(snapshot: StatusSnapshot | undefined, expectation: MonitorExpectation | null, fetchedAt: number | undefined): MonitorExpectation | null {
  if (expectation?.kind !== "monitor" || !expectation.announced || !snapshot || !takenSince(expectation, fetchedAt)) return expectation;
  const seen = monitorPicture(snapshot);
  if (seen === expectation.seen) return expectation;
  const until = Number.isFinite(expectation.until) ? Math.max(expectation.until, (fetchedAt ?? Date.now()) + CHANGE_QUIET_MS) : expectation.until;
  return { ...expectation, seen, until };
}

/**
 * A start or stop the seller asked for whose time ran out before the snapshot showed it: the
 * button comes back, and these words say where the backend stands. Null for anything else.
 */
export function overdueChange(snapshot: StatusSnapshot | undefined, expectation: MonitorExpectation | null, now: number = Date.now()): string | null {
  if (expectation?.kind !== "monitor" || !expectation.announced || now < expectation.until || !snapshot) return null;
  if (showsMonitor(snapshot, expectation.running)) return null;
  if (expectation.running) {
    return monitorPhase(snapshot) === "paused" ? "后台仍显示监控已暂停，开始监控没有生效，可以再次点击“开始监控”" : "直播监控尚未开始运行，页面会继续显示后台的最新状态";
  }
  return monitorPhase(snapshot) === "running" ? "后台仍显示监控在运行，暂停没有完成，可以再次点击“暂停监控”" : "后台仍显示有直播在录制，暂停尚未完成，页面会继续显示后台的最新状态";
}

/**
 * Whether the screens say monitoring is starting instead of paused or stopped: the backend says
 * it is not paused, or it (or the window) has just started, and its monitors do not run yet.
 */
export function monitorsComingBack(snapshot: StatusSnapshot | undefined, expectation: MonitorExpectation | null, now: number = Date.now()): boolean {
  if (!snapshot || monitorPhase(snapshot) !== "unknown") return false;
  // The rooms' records say it outright: some room's monitor is being started. Without one (every
  // room held, failing, unusable) nothing is coming back, however long the page waits.
  const rooms = roomReports(snapshot);
  if (rooms) return rooms.some((room) => room.state === "monitor_starting");
  if (snapshot.service?.paused === false) return true;
  if (!expectation || expectation.kind === "monitor" || expectation.kind === "rooms") return false;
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
  return expectation?.kind === "comeback" && expectation.sameBackend !== true && fetchedAt < expectation.since;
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

/** The poll interval in ms. */
export function statusInterval(
  snapshot: StatusSnapshot | undefined,
  startTimedOut: boolean,
  conditions: PollConditions = {},
): number {
  // A start declared failed is still asked after, less often: an API that warms up (or one
  // this window did not start) answers later, and the page must then come back by itself.
  if (!snapshot) return startTimedOut ? BUSY_POLL_MS : STARTUP_POLL_MS;
  if (awaitingMonitor(snapshot, conditions.expectation ?? null, conditions.now, conditions.fetchedAt)) return EXPECTATION_POLL_MS;
  const cadence = snapshotCadence(snapshot);
  // A snapshot that could not be renewed is asked for again soon, so the window recovers by itself;
  // so is one whose monitors should run and do not, or whose rooms are on their way or held back,
  // so their recovery (and a room's line going) shows when it comes.
  const soon = conditions.lastFetchFailed || notPausedYetIdle(snapshot) || roomsUnsettled(snapshot);
  return soon ? Math.min(cadence, BUSY_POLL_MS) : cadence;
}

/** Monitoring is not paused and some room is starting, ending, or cannot record. */
function roomsUnsettled(snapshot: StatusSnapshot): boolean {
  if (snapshot.service?.paused === true) return false;
  return (roomReports(snapshot) ?? []).some((room) => CANNOT_RECORD.has(room.state) || roomUnknown(room.state) || !roomSettled(room.state));
}

// A room's own record saying it records counts as a recording even where the recording list does
// not (yet) show it: one snapshot that says both "0 recordings" and "recording" is asked after soon.
const roomRecording = (snapshot: StatusSnapshot) => (roomReports(snapshot) ?? []).some((room) => room.state === "recording");

function snapshotCadence(snapshot: StatusSnapshot): number {
  if (snapshot.processing?.active === true || recordingSessions(snapshot).length > 0 || roomRecording(snapshot)) return BUSY_POLL_MS;
  if (snapshot.service?.monitor_running === true) return MONITORING_POLL_MS;
  return IDLE_POLL_MS;
}

/**
 * The liveness poll interval in ms after the shell's answer `liveness`: every second while the
 * shell starts its backend again or says the silent backend comes back by itself, as its answer
 * turning alive is what the page follows the comeback from.
 */
export function livenessInterval(liveness: Liveness | undefined): number {
  const comesBack = liveness?.restarting === true || (liveness?.alive === false && liveness.revives === true);
  return comesBack ? RESTART_LIVENESS_POLL_MS : LIVENESS_POLL_MS;
}

/** The start-up time-out from the runtime record, 35 s when it names none. */
export function startupTimeoutSeconds(runtime: { startup_timeout_seconds?: unknown } | undefined): number {
  const value = runtime?.startup_timeout_seconds;
  return typeof value === "number" && Number.isFinite(value) && value > 0 ? value : DEFAULT_STARTUP_TIMEOUT_SECONDS;
}
