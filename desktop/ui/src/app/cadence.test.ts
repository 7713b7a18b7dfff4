// @vitest-environment node
import { describe, expect, it } from "vitest";
import { idleSnapshot, monitoringSnapshot, processingSnapshot, recordingSession, snapshot } from "../testing/fixtures";
import { ANCHOR_A, ANCHOR_B, heldReason, roomsSnapshot } from "../testing/fixtures/rooms";
import type { Connection } from "../shared/connection";
import {
  changeAnswered,
  connectionSinceComeback,
  expectRooms,
  overdueChange,
  expectComeback,
  expectMonitor,
  expectMonitorQuietly,
  monitorChange,
  expectWindowStart,
  livenessInterval,
  monitorsComingBack,
  nextExpectation,
  startupTimeoutSeconds,
  statusInterval,
} from "./cadence";

describe("statusInterval", () => {
  const withoutRecordingKey = (() => {
    const value = snapshot({ service: { monitor_running: true }, sessions: [{ ...recordingSession, status: "Recording" }] });
    delete (value as Record<string, unknown>).recording;
    return value;
  })();

  it.each([
    ["no snapshot yet", undefined, false, 1000],
    // An API that warms up, or one this window did not start, answers later: still asked.
    ["no snapshot, start failed", undefined, true, 5000],
    ["processing", processingSnapshot, false, 5000],
    ["one recording session", snapshot({ service: { monitor_running: true }, recording: { sessions: [recordingSession] } }), false, 5000],
    ["monitoring, empty recording list", snapshot({ service: { monitor_running: true }, recording: { sessions: [] } }), false, 30_000],
    ["no recording key, a session in status Recording", withoutRecordingKey, false, 5000],
    ["monitoring", monitoringSnapshot, false, 30_000],
    ["idle", idleSnapshot, false, 60_000],
    ["idle after a failed start still polls", idleSnapshot, true, 60_000],
  ])("%s", (_name, value, failed, interval) => {
    expect(statusInterval(value, failed)).toBe(interval);
  });
});

const recordingSnapshot = snapshot({ service: { monitor_running: true }, recording: { sessions: [recordingSession] } });
const recordingEnded = snapshot({ service: { monitor_running: false, paused: true }, recording: { sessions: [recordingSession] } });
const unavailable = snapshot({
  service: { monitor_running: false, paused: false, unavailable_rooms: [{ room_id: "700000001", anchor_name: "晓雨直播间", reason: "直播间锁被其他程序占用" }] },
});

describe("statusInterval after a start or stop and after a failed fetch", () => {
  const at = 1_000_000;
  const stop = expectMonitor(false, at);
  const start = expectMonitor(true, at);
  it.each([
    ["stop asked, the snapshot still monitoring", monitoringSnapshot, { expectation: stop, now: at + 1000 }, 1000],
    ["stop asked, the snapshot shows it", idleSnapshot, { expectation: stop, now: at + 1000 }, 60_000],
    ["start asked, the snapshot still paused", idleSnapshot, { expectation: start, now: at + 14_999 }, 1000],
    // However long the backend takes: a slow machine's start or stop is followed to its end.
    ["start asked, ten minutes on and still paused", idleSnapshot, { expectation: start, now: at + 600_000 }, 1000],
    ["stop asked, ten minutes on and still recording", recordingSnapshot, { expectation: stop, now: at + 600_000 }, 1000],
    // Paused with no monitor settles the stop, whatever a dead monitor's session file says.
    ["stop asked, the backend says paused and no monitor, a session file still says recording", recordingEnded, { expectation: stop, now: at + 2000 }, 5000],
    ["start asked, a room the backend cannot take", unavailable, { expectation: start, now: at + 2000 }, 5000],
    ["a failed stop, followed a moment", monitoringSnapshot, { expectation: expectMonitorQuietly(false, at), now: at + 14_999 }, 1000],
    ["a failed stop, its moment passed", monitoringSnapshot, { expectation: expectMonitorQuietly(false, at), now: at + 15_000 }, 30_000],
    ["monitoring, the last fetch failed", monitoringSnapshot, { lastFetchFailed: true }, 5000],
    ["idle, the last fetch failed", idleSnapshot, { lastFetchFailed: true }, 5000],
    ["processing, the last fetch failed", processingSnapshot, { lastFetchFailed: true }, 5000],
  ])("%s", (_name, value, conditions, interval) => {
    expect(statusInterval(value, false, conditions)).toBe(interval);
  });
});

const starting = snapshot({ service: { monitor_running: false, paused: false } });
const paused = snapshot({ service: { monitor_running: false, paused: true } });
const running = snapshot({ service: { monitor_running: true, paused: false } });
const withoutPauseFlag = (() => {
  const value = snapshot({ service: { monitor_running: false } });
  delete (value.service as Record<string, unknown>).paused;
  return value;
})();
const noAnchorEnabled = snapshot({
  service: { monitor_running: false, paused: false },
  anchors: [{ id: "anchor-1", name: "晓雨直播间", room_id: "700000001", enabled: false }],
});
const noAnchor = snapshot({ service: { monitor_running: false, paused: false }, anchors: [] });
const offline = snapshot({ service: { monitor_running: true, paused: false }, source_detection: { offline_confirmed: true } });
const runningUnavailable = snapshot({
  service: { monitor_running: true, paused: false, unavailable_rooms: [{ room_id: "700000001", anchor_name: "晓雨直播间", reason: "直播监控连续失败，将于 10:05 再试" }] },
});

// After the backend comes back its monitors start by themselves: the page asks every second
// until the snapshot agrees with what the backend runs, for as long as a busy machine may take.
describe("statusInterval after the backend came back", () => {
  const at = 1_000_000;
  const back = expectComeback(at);
  const twoRecorded = expectComeback(at, 2);
  const oneRecording = snapshot({ service: { monitor_running: true }, recording: { sessions: [recordingSession] } });
  const twoRecording = snapshot({ service: { monitor_running: true }, recording: { sessions: [recordingSession, { ...recordingSession, session: "/media/b" }] } });
  it.each([
    ["monitors not started yet", starting, { now: at + 2000, fetchedAt: at + 1500 }, 1000],
    ["monitors not started, a moment before the window ends", starting, { now: at + 89_999, fetchedAt: at + 89_000 }, 1000],
    // Not paused, says the backend: its recovery is followed on, less often.
    ["monitors never started within the window", starting, { now: at + 90_000, fetchedAt: at + 89_500 }, 5000],
    // A backend outside desktop mode says nothing about a pause: followed as any other.
    ["a snapshot without the pause flag", withoutPauseFlag, { now: at + 2000, fetchedAt: at + 1500 }, 1000],
    ["without the pause flag, the window passed", withoutPauseFlag, { now: at + 90_000, fetchedAt: at + 89_500 }, 60_000],
    ["the backend says paused", paused, { now: at + 2000, fetchedAt: at + 1500 }, 60_000],
    ["not paused, but no anchor enabled", noAnchorEnabled, { now: at + 2000, fetchedAt: at + 1500 }, 60_000],
    ["not paused, but no anchor at all", noAnchor, { now: at + 2000, fetchedAt: at + 1500 }, 60_000],
    // The monitors run: the room that is live records within seconds, followed until it does.
    ["the monitors run, the room does not record yet", running, { now: at + 2000, fetchedAt: at + 1500 }, 1000],
    ["the monitors run, the room records", oneRecording, { now: at + 2000, fetchedAt: at + 1500 }, 5000],
    ["the monitors run, the room is confirmed offline", offline, { now: at + 2000, fetchedAt: at + 1500 }, 30_000],
    ["the monitors run, the room cannot be monitored", runningUnavailable, { now: at + 2000, fetchedAt: at + 1500 }, 30_000],
    ["the monitors run, the window passed", running, { now: at + 90_000, fetchedAt: at + 89_500 }, 30_000],
    // The rooms that recorded before the backend went away record again within one quick poll.
    ["monitors run, two rooms recorded before, none yet again", running, { now: at + 2000, fetchedAt: at + 1500, back: twoRecorded }, 1000],
    ["monitors run, one of the two records again", oneRecording, { now: at + 2000, fetchedAt: at + 1500, back: twoRecorded }, 1000],
    ["both record again", twoRecording, { now: at + 2000, fetchedAt: at + 1500, back: twoRecorded }, 5000],
    // The figures on screen are from before the backend went away: they prove nothing.
    ["only a monitoring snapshot from before", running, { now: at + 2000, fetchedAt: at - 5000 }, 1000],
    ["only a paused snapshot from before", paused, { now: at + 2000, fetchedAt: at - 5000 }, 1000],
  ])("%s", (_name, value, { back: expectation = back, ...conditions }: { now: number; fetchedAt: number; back?: ReturnType<typeof expectComeback> }, interval) => {
    expect(statusInterval(value, false, { expectation, ...conditions })).toBe(interval);
  });

  it("asks for a start or stop on a snapshot taken after it only", () => {
    const start = expectMonitor(true, at);
    expect(statusInterval(running, false, { expectation: start, now: at + 500, fetchedAt: at - 100 })).toBe(1000);
    expect(statusInterval(running, false, { expectation: start, now: at + 500, fetchedAt: at + 400 })).toBe(30_000);
  });
});

// The window's own start: the backend it starts or finds may still be starting its monitors,
// so the first snapshot is followed like a comeback, for a minute from when it came.
describe("the window's own start", () => {
  const at = 1_000_000;
  const start = expectWindowStart();
  it.each([
    ["no snapshot yet: the start-up cadence", undefined, 1000],
    ["monitors not started yet", starting, 1000],
    ["the backend says paused (first launch, a pause, a failed start)", paused, 60_000],
    ["the monitors run", running, 30_000],
    ["no anchor enabled", noAnchorEnabled, 60_000],
    ["no anchor at all (the first setup)", noAnchor, 60_000],
    ["a backend outside desktop mode: its monitors may still start", withoutPauseFlag, 1000],
  ])("%s", (_name, value, interval) => {
    expect(statusInterval(value, false, { expectation: start, now: at, fetchedAt: at })).toBe(interval);
  });

  it.each([
    ["no snapshot yet: still the window's start", undefined, start],
    ["monitors starting: a minute's following from the first snapshot", starting, expectComeback(at)],
    ["paused: nothing to wait for", paused, null],
    ["running, the room not recording yet: followed until it records", running, expectComeback(at)],
    ["running and recording: nothing to wait for", recordingSnapshot, null],
    ["no anchor enabled: nothing to wait for", noAnchorEnabled, null],
  ])("%s", (_name, value, next) => {
    expect(nextExpectation(value, start, at + 300, at)).toEqual(next);
  });

  it("follows from the first snapshot, however long the backend took to answer", () => {
    const firstAnswer = at + 40_000;
    const follow = nextExpectation(withoutPauseFlag, start, firstAnswer + 100, firstAnswer);
    expect(statusInterval(withoutPauseFlag, false, { expectation: follow, now: firstAnswer + 89_000, fetchedAt: firstAnswer + 88_500 })).toBe(1000);
    expect(monitorsComingBack(withoutPauseFlag, follow, firstAnswer + 89_000)).toBe(true);
    expect(statusInterval(withoutPauseFlag, false, { expectation: follow, now: firstAnswer + 90_000, fetchedAt: firstAnswer + 89_500 })).toBe(60_000);
    expect(nextExpectation(withoutPauseFlag, follow, firstAnswer + 90_000, firstAnswer + 89_500)).toBeNull();
    // Past its window a backend that says nothing of a pause is no longer said to be starting.
    expect(monitorsComingBack(withoutPauseFlag, follow, firstAnswer + 90_000)).toBe(false);
  });
});

describe("monitorsComingBack", () => {
  const at = 1_000_000;
  it.each([
    ["the backend came back, its monitors still start", starting, expectComeback(at), at + 1000, true],
    ["the window opened, its backend's monitors still start", starting, expectWindowStart(), at + 1000, true],
    ["the window opened on a paused backend", paused, expectWindowStart(), at + 1000, false],
    ["the window opened, no anchor enabled", noAnchorEnabled, expectWindowStart(), at + 1000, false],
    ["the window opened on a backend that says nothing of a pause", withoutPauseFlag, expectWindowStart(), at + 1000, true],
    ["a backend that says nothing of a pause came back", withoutPauseFlag, expectComeback(at), at + 1000, true],
    ["a backend that says nothing of a pause, nothing awaited", withoutPauseFlag, null, at + 1000, false],
    ["the backend says paused: paused at once", paused, expectComeback(at), at + 1000, false],
    ["the monitors run", monitoringSnapshot, expectComeback(at), at + 1000, false],
    // The backend says it is not paused: its monitors are on their way, however long it takes
    // (a room held by another program); only the backend's own word makes it paused.
    ["the window has passed, the backend still not paused", starting, expectComeback(at), at + 90_000, true],
    ["nothing awaited, the backend not paused", starting, null, at + 1000, true],
    ["without the pause flag, the window has passed", withoutPauseFlag, expectComeback(at), at + 90_000, false],
    ["no snapshot yet", undefined, expectComeback(at), at + 1000, false],
  ] as const)("%s", (_name, value, expectation, now, shown) => {
    expect(monitorsComingBack(value, expectation, now)).toBe(shown);
  });
});

describe("monitorChange: what the screens say is under way", () => {
  const at = 1_000_000;
  it.each([
    ["stop asked, still monitoring", monitoringSnapshot, expectMonitor(false, at), "stop"],
    ["stop asked, still monitoring, a room still records", recordingSnapshot, expectMonitor(false, at), "stop"],
    ["stop asked, paused and no monitor, a dead session file says recording", recordingEnded, expectMonitor(false, at), null],
    ["stop asked, and shown", idleSnapshot, expectMonitor(false, at), null],
    ["start asked, still paused", idleSnapshot, expectMonitor(true, at), "start"],
    ["start asked, and shown", monitoringSnapshot, expectMonitor(true, at), null],
    ["a failed stop is followed without words", monitoringSnapshot, expectMonitorQuietly(false, at), null],
    ["a comeback is no change the seller asked for", starting, expectComeback(at), null],
  ] as const)("%s", (_name, value, expectation, change) => {
    expect(monitorChange(value, expectation, at + 600_000, at + 599_000)).toBe(change);
  });
});

describe("livenessInterval", () => {
  it.each([
    ["before any answer", undefined, 5000],
    ["while the API answers", { alive: true, restarting: false, error: null }, 5000],
    ["while the shell starts its backend again", { alive: false, restarting: true, revives: true, error: null }, 1000],
    ["while a stopped backend stays down", { alive: false, restarting: false, revives: false, error: "生产后台已停止，请重新启动后台或重启 Vosketra" }, 5000],
    ["while the shell's own backend is silent and comes back by itself", { alive: false, restarting: false, revives: true, error: null }, 1000],
  ])("%s", (_, liveness, interval) => {
    expect(livenessInterval(liveness)).toBe(interval);
  });
});

describe("startupTimeoutSeconds", () => {
  it.each([
    [undefined, 35],
    [{}, 35],
    [{ startup_timeout_seconds: 90 }, 90],
    [{ startup_timeout_seconds: "90" }, 35],
    [{ startup_timeout_seconds: 0 }, 35],
  ])("%j → %d", (runtime, seconds) => {
    expect(startupTimeoutSeconds(runtime)).toBe(seconds);
  });
});

describe("connectionSinceComeback: what the window says until it has read the backend that came back", () => {
  const comeback = expectComeback(10_000);
  const lostFetch: Connection = { kind: "lost", dead: false, reason: "无法连接本机生产服务，请稍候或重启 Vosketra" };
  const dead: Connection = { kind: "lost", dead: true, reason: "生产后台已停止，请重新启动后台" };
  it.each([
    ["an old snapshot from a backend that answers", { kind: "connected" }, comeback, 9_000, 0, "catching-up"],
    ["a failed fetch from before the comeback", lostFetch, comeback, 9_000, 9_500, "catching-up"],
    ["a fetch that failed after the comeback", lostFetch, comeback, 9_000, 10_500, "lost"],
    ["a backend the shell says is gone", dead, comeback, 9_000, 9_500, "lost"],
    ["a snapshot taken since the comeback", { kind: "connected" }, comeback, 10_200, 0, "connected"],
    ["a failed fetch with no comeback followed", lostFetch, null, 9_000, 9_500, "lost"],
    ["a restart under way", { kind: "restarting" }, comeback, 9_000, 9_500, "restarting"],
    // A refused start followed in case the backend starts its monitors itself: nothing went away.
    ["a refused start's following", { kind: "connected" }, expectComeback(10_000, 0, true), 9_000, 0, "connected"],
  ] as const)("%s", (_name, reported, expectation, fetchedAt, failedAt, shown) => {
    expect(connectionSinceComeback(reported, expectation, fetchedAt, failedAt).kind).toBe(shown);
  });
});

// A start or stop the seller asked for: once the backend has answered it, the button comes back
// within a bounded time that runs anew whenever the backend's snapshot moves.
describe("an answered start or stop", () => {
  const at = 1_000_000;
  const recordingTwo = snapshot({ service: { monitor_running: true }, recording: { sessions: [recordingSession, { ...recordingSession, session: "/media/b" }] } });

  it("is followed while its request is out, then for a bounded quiet time", () => {
    const stop = expectMonitor(false, at);
    expect(nextExpectation(monitoringSnapshot, stop, at + 600_000, at + 599_500)).not.toBeNull();
    const answered = changeAnswered(stop, at + 2000)!;
    const seen = nextExpectation(monitoringSnapshot, answered, at + 3000, at + 2500)!;
    expect(nextExpectation(monitoringSnapshot, seen, at + 32_499, at + 32_000)).toBe(seen);
    expect(nextExpectation(monitoringSnapshot, seen, at + 32_500, at + 32_000)).toBeNull();
    expect(overdueChange(monitoringSnapshot, seen, at + 32_500)).toBe("后台仍显示监控在运行，暂停没有完成，可以再次点击“暂停监控”");
  });

  it("runs its quiet time anew when the snapshot moves", () => {
    const answered = changeAnswered(expectMonitor(false, at), at)!;
    const first = nextExpectation(recordingTwo, answered, at + 500, at + 500)!;
    // One of the two recorders has ended 25 s on: the stop makes progress.
    const moved = nextExpectation(recordingSnapshot, first, at + 25_000, at + 25_000)!;
    expect(moved).not.toBe(first);
    expect(awaitsAt(recordingSnapshot, moved, at + 54_000)).toBe(true);
    expect(awaitsAt(recordingSnapshot, moved, at + 55_000)).toBe(false);
  });

  it.each([
    ["start, still paused", true, idleSnapshot, "后台仍显示监控已暂停，开始监控没有生效，可以再次点击“开始监控”"],
    ["start, not paused, monitors not running", true, starting, "直播监控尚未开始运行，页面会继续显示后台的最新状态"],
    ["stop, still running", false, monitoringSnapshot, "后台仍显示监控在运行，暂停没有完成，可以再次点击“暂停监控”"],
    ["stop, settled", false, paused, null],
    ["start, settled", true, running, null],
  ] as const)("the words when its time runs out: %s", (_name, runningAsked, value, words) => {
    const answered = changeAnswered(expectMonitor(runningAsked, at), at);
    expect(overdueChange(value, answered, at + 30_000)).toBe(words);
    expect(overdueChange(value, answered, at + 29_999)).toBeNull();
  });

  it("after a start the monitors have taken, follows the rooms until they record", () => {
    const start = changeAnswered(expectMonitor(true, at), at + 1000);
    const rooms = nextExpectation(running, start, at + 2000, at + 1800);
    expect(rooms).toEqual(expectRooms(at + 1800));
    expect(statusInterval(running, false, { expectation: rooms, now: at + 2000, fetchedAt: at + 1800 })).toBe(1000);
    expect(monitorChange(running, rooms, at + 2000, at + 1800)).toBeNull();
    expect(nextExpectation(recordingSnapshot, rooms, at + 9000, at + 9000)).toBeNull();
    expect(nextExpectation(running, rooms, at + 61_800, at + 61_500)).toBeNull();
    // Settled with every room accounted for: nothing more to follow.
    expect(nextExpectation(recordingSnapshot, start, at + 2000, at + 1800)).toBeNull();
  });
});

const awaitsAt = (value: Parameters<typeof statusInterval>[0], expectation: ReturnType<typeof expectMonitor>, now: number) =>
  statusInterval(value, false, { expectation, now, fetchedAt: now - 500 }) === 1000;

// After 开始监控 the page asks every second until every enabled room records or is named, however
// the first snapshot looks; a room still starting keeps it asking, a room held or failing ends it.
describe("the rooms after a start", () => {
  const at = 1_000_000;
  const held = { state: "lock_held", reason: heldReason("111111", 4242) };
  const twoAnchors = [ANCHOR_A, ANCHOR_B];
  const olderTwo = (service: Record<string, unknown>, recordings: unknown[] = []) =>
    snapshot({ anchors: twoAnchors, service: service as never, recording: { sessions: recordings as never } });
  const unavailableA = [{ room_id: "111111", anchor_name: "主播甲", reason: heldReason("111111", 4242) }];
  // [name, snapshot, still followed after the start, said to be coming back]
  it.each([
    // Still the seller's start under way ("正在启动监控…"), its button held, until the room is up.
    ["first snapshot: no monitor yet, one room held, the other starting", roomsSnapshot([held, { state: "monitor_starting" }]), true, true],
    ["the first of two rooms records, the other still starting", roomsSnapshot([{ state: "recording" }, { state: "monitor_starting" }]), true, false],
    ["one room left its pause, the other not yet", roomsSnapshot([{ state: "offline" }, { state: "paused" }]), true, false],
    ["one records, the other held", roomsSnapshot([{ state: "recording" }, held]), false, false],
    ["both held by another program: as far as the start goes", roomsSnapshot([held, { state: "lock_held", reason: heldReason("222222", 4343) }]), false, false],
    ["both confirmed offline", roomsSnapshot([{ state: "offline" }, { state: "offline" }]), false, false],
    // A monitor that still looks at its room has not said whether it is live: a live found there
    // records within seconds, and the page must not fall back to its 30 s cadence before it does.
    ["one confirmed offline, the other's monitor still looking at its live", roomsSnapshot([{ state: "offline" }, { state: "watching" }]), true, false],
    ["one records, the other's recording starting", roomsSnapshot([{ state: "recording" }, { state: "recording_starting" }]), true, false],
    // An older backend that reports no rooms: its recordings and unavailable rooms must cover both.
    ["older backend: no monitor yet, one room unavailable", olderTwo({ monitor_running: false, paused: false, unavailable_rooms: unavailableA }), true, true],
    ["older backend: the first of two rooms records", olderTwo({ monitor_running: true, paused: false }, [recordingSession]), true, false],
    ["older backend: one records, the other unavailable", olderTwo({ monitor_running: true, paused: false, unavailable_rooms: unavailableA }, [recordingSession]), false, false],
  ] as const)("%s", (_name, value, followed, comingBack) => {
    const answered = changeAnswered(expectMonitor(true, at), at + 1000);
    const next = nextExpectation(value, answered, at + 2000, at + 1800);
    expect(next !== null).toBe(followed);
    expect(statusInterval(value, false, { expectation: next, now: at + 2000, fetchedAt: at + 1800 }) === 1000).toBe(followed);
    expect(monitorsComingBack(value, next, at + 2000)).toBe(comingBack);
  });

  it("stops following once the last room is named, and asks less often once every room settles", () => {
    const rooms = expectRooms(at);
    const starting = roomsSnapshot([{ state: "recording" }, { state: "monitor_starting" }]);
    expect(nextExpectation(starting, rooms, at + 5000, at + 5000)).toBe(rooms);
    const heldNow = roomsSnapshot([{ state: "recording" }, held]);
    expect(nextExpectation(heldNow, rooms, at + 6000, at + 6000)).toBeNull();
    // A held room's line goes when the status drops it: a room held back is asked after every 5 s.
    expect(statusInterval(heldNow, false, { expectation: null })).toBe(5000);
    expect(statusInterval(roomsSnapshot([{ state: "offline" }, held]), false, { expectation: null })).toBe(5000);
    expect(statusInterval(roomsSnapshot([{ state: "offline" }, { state: "offline" }]), false, { expectation: null })).toBe(30_000);
    expect(statusInterval(roomsSnapshot([{ state: "offline" }, { state: "watching" }]), false, { expectation: null })).toBe(5000);
    expect(statusInterval(roomsSnapshot([{ state: "paused" }, { state: "paused" }], { paused: true }), false, { expectation: null })).toBe(60_000);
  });

  it("ends a comeback whose rooms are all held instead of saying they come back", () => {
    const allHeld = roomsSnapshot([held, { state: "lock_held", reason: heldReason("222222", 4343) }]);
    expect(nextExpectation(allHeld, expectComeback(at), at + 2000, at + 1500)).toBeNull();
    expect(monitorsComingBack(allHeld, expectComeback(at), at + 2000)).toBe(false);
    expect(monitorsComingBack(allHeld, expectWindowStart(), at + 2000)).toBe(false);
  });
});

// Every state a room's record can hold, one room: whether a start still follows it every second
// (it is on its way to recording or to being named), and how often it is asked after otherwise.
describe("the follow of a start, room by room", () => {
  const at = 1_000_000;
  it.each([
    ["monitor_starting", true, 5000],
    ["watching", true, 5000],
    ["recording_starting", true, 5000],
    ["offline", false, 30_000],
    ["recording", false, 5000],
    ["recording_failing", false, 5000],
    ["source_failing", false, 5000],
    ["monitor_failing", false, 5000],
    ["lock_held", false, 5000],
    ["lock_unusable", false, 5000],
    ["low_disk", false, 5000],
    ["unknown", false, 5000],
    ["stopping", true, 5000],
    ["stopped", true, 5000],
    ["paused", true, 5000],
    ["not_monitored", false, 5000],
  ] as const)("%s", (state, followed, interval) => {
    const value = roomsSnapshot([{ state }]);
    const next = nextExpectation(value, changeAnswered(expectMonitor(true, at), at + 1000), at + 2000, at + 1800);
    expect(next !== null).toBe(followed);
    expect(statusInterval(value, false, { expectation: null })).toBe(interval);
  });

  it("asks soon after a snapshot whose room says it records while its recording list is empty", () => {
    const value = roomsSnapshot([{ state: "recording" }], { patch: { recording: { active: false, count: 0, sessions: [] }, sessions: [] } });
    expect(statusInterval(value, false, { expectation: null })).toBe(5000);
  });
});
