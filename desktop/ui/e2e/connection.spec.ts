// What the window says about the backend: a backend that goes away or a snapshot that cannot be
// renewed is shown as such within one liveness poll, the window recovers by itself, a failed 同步
// says why, and a start or stop shows within a second or two instead of at the next cadence.
import { afterEach, describe, expect, it } from "vitest";
import { idleSnapshot, monitoringSnapshot, recordingSession, runtime, snapshot } from "../src/testing/fixtures";
import { intakeReview } from "../src/testing/fixtures/main-road";
import { firstCallAt, lastCallAt, openOnStatus, pageNow, runUntil, type OpenedApp } from "./support/harness";

let app: OpenedApp | null = null;
afterEach(async () => {
  await app?.close();
  app = null;
});

const T0 = new Date("2026-03-02T02:00:00Z");
const recordingSnapshotFixture = snapshot({ service: { monitor_running: true, paused: false }, recording: { sessions: [recordingSession] } });
const UNREACHABLE = "无法连接本机生产服务，请稍候或重启 Vosketra";
const ALIVE = { ok: { alive: true, restarting: false, error: null } };
const DEAD = { ok: { alive: false, restarting: false, error: UNREACHABLE } };
const RESTARTING = { ok: { alive: false, restarting: true, error: null } };
const STOPPED_TEXT = "生产后台已停止，请重新启动后台或重启 Vosketra";
const STOPPED = { ok: { alive: false, restarting: false, error: STOPPED_TEXT } };

const sidebar = (app: OpenedApp) => app.page.locator(".sidebar-foot");
const hero = (app: OpenedApp) => app.page.locator(".hero h2");
const banner = (app: OpenedApp) => app.page.locator(".connection-banner");

describe("a backend that goes away", () => {
  it("is shown within one liveness poll and the window recovers by itself", async () => {
    app = await openOnStatus(monitoringSnapshot, { backend_alive: ALIVE }, { clockAt: T0 });
    const { page, bridge } = app;
    await hero(app).getByText("系统正在持续监控直播").waitFor();
    expect(await sidebar(app).textContent()).toContain("生产服务已连接");

    await bridge.set("backend_alive", DEAD);
    await bridge.set("backend_status", { error: UNREACHABLE });
    const wentAway = await pageNow(page);
    await runUntil(page, wentAway + 6000);
    await sidebar(app).getByText("生产服务连接中断").waitFor();
    expect(await sidebar(app).textContent()).not.toContain("已连接");
    expect(await page.locator(".sidebar-foot .status-dot.online").count()).toBe(0);
    expect(await hero(app).textContent()).toBe("生产服务连接中断");
    expect(await page.locator(".hero .pill").textContent()).toBe("未连接");
    expect(await banner(app).textContent()).toContain(UNREACHABLE);
    expect(await banner(app).textContent()).toContain("页面数据停留在");
    expect(await page.locator("main.content.stale").count()).toBe(1);
    expect(await page.getByRole("button", { name: "暂停监控" }).isDisabled()).toBe(true);

    await bridge.set("backend_alive", ALIVE);
    await bridge.set("backend_status", { ok: monitoringSnapshot });
    await runUntil(page, (await pageNow(page)) + 6000);
    await sidebar(app).getByText("生产服务已连接").waitFor();
    expect(await banner(app).count()).toBe(0);
    expect(await hero(app).textContent()).toBe("系统正在持续监控直播");
    expect(await page.getByRole("button", { name: "暂停监控" }).isDisabled()).toBe(false);
  });

  it("says so while the shell starts it again", async () => {
    app = await openOnStatus(monitoringSnapshot, { backend_alive: ALIVE }, { clockAt: T0 });
    const { page, bridge } = app;
    await sidebar(app).getByText("生产服务已连接").waitFor();
    await bridge.set("backend_alive", RESTARTING);
    await runUntil(page, (await pageNow(page)) + 6000);
    await sidebar(app).getByText("正在重新启动生产服务").waitFor();
    expect(await banner(app).textContent()).toContain("生产后台已停止，正在重新启动");
    expect(await hero(app).textContent()).toBe("正在重新启动生产服务");
    expect(await banner(app).getByRole("button", { name: "重新启动后台" }).count()).toBe(0);
  });

  it("offers the restart when the shell leaves a stopped backend down, and recovers after it", async () => {
    app = await openOnStatus(monitoringSnapshot, { backend_alive: ALIVE, restart_backend: { hold: true } }, { clockAt: T0 });
    const { page, bridge } = app;
    await hero(app).getByText("系统正在持续监控直播").waitFor();
    expect(await page.getByRole("button", { name: "重新启动后台" }).count()).toBe(0);

    await bridge.set("backend_alive", STOPPED);
    await bridge.set("backend_status", { error: UNREACHABLE });
    await runUntil(page, (await pageNow(page)) + 6000);
    await banner(app).getByText(STOPPED_TEXT).waitFor();
    expect(await banner(app).textContent()).toContain("生产服务连接中断");
    const restart = banner(app).getByRole("button", { name: "重新启动后台" });
    await restart.click();
    await bridge.waitForHeld("restart_backend");
    expect(await restart.isDisabled()).toBe(true);
    expect(await restart.locator(".spinner").count()).toBe(1);

    await bridge.set("backend_alive", ALIVE);
    await bridge.set("backend_status", { ok: monitoringSnapshot });
    await bridge.release(await bridge.waitForHeld("restart_backend"), { ok: { message: "生产后台已重新启动并连接" } });
    await page.locator(".toast").getByText("生产后台已重新启动并连接").waitFor();
    await sidebar(app).getByText("生产服务已连接").waitFor();
    expect(await banner(app).count()).toBe(0);
    expect(await hero(app).textContent()).toBe("系统正在持续监控直播");
  });

  it("marks the figures when a poll fails, and a failed 同步 says why", async () => {
    app = await openOnStatus(idleSnapshot);
    const { page, bridge } = app;
    await sidebar(app).getByText("生产服务已连接").waitFor();
    await bridge.set("backend_status", { error: UNREACHABLE });
    await page.getByRole("button", { name: "同步" }).click();
    await page.locator(".toast-error").getByText(UNREACHABLE).waitFor();
    await sidebar(app).getByText("生产服务状态未更新").waitFor();
    expect(await sidebar(app).textContent()).not.toContain("已连接");
    expect(await banner(app).textContent()).toContain("无法读取最新状态");
    // The old figures stay readable, marked as not current.
    await page.getByText("120.5 GB").waitFor();
    expect(await page.locator("main.content.stale").count()).toBe(1);
    // The backend answers: restarting it is not the way back.
    expect(await banner(app).getByRole("button", { name: "重新启动后台" }).count()).toBe(0);
  });
});

describe("a status call that never settles", () => {
  it("marks the figures as not current and does not hold the later polls", async () => {
    app = await openOnStatus(recordingSnapshotFixture, { backend_alive: ALIVE }, { clockAt: T0 });
    const { page, bridge } = app;
    await hero(app).getByText("正在录制 1 场直播").waitFor();
    await bridge.set("backend_status", { hold: true });
    await bridge.set("backend_alive", { hold: true });
    const heldFrom = await pageNow(page);
    await runUntil(page, heldFrom + 17_000);
    await sidebar(app).getByText("生产服务状态未更新").waitFor();
    expect(await hero(app).textContent()).not.toContain("正在录制");
    expect(await banner(app).textContent()).toContain("本机生产服务长时间没有回应");
    // Later polls go out although the first never came back; the first answer restores the picture.
    const asked = await bridge.count("backend_status");
    await bridge.set("backend_status", { ok: recordingSnapshotFixture });
    await bridge.set("backend_alive", ALIVE);
    await runUntil(page, (await pageNow(page)) + 11_000);
    expect(await bridge.count("backend_status")).toBeGreaterThan(asked);
    await hero(app).getByText("正在录制 1 场直播").waitFor();
    expect(await banner(app).count()).toBe(0);
  });
});

describe("start and stop", () => {
  it("asks every second after 暂停监控 until the pause shows, then returns to the cadence", async () => {
    app = await openOnStatus(monitoringSnapshot, { "backend_post /api/service/stop": { ok: { message: "已暂停监控" } } }, { clockAt: T0 });
    const { page, bridge } = app;
    await hero(app).getByText("系统正在持续监控直播").waitFor();
    await page.getByRole("button", { name: "暂停监控" }).click();
    await page.getByText("已暂停监控").waitFor();
    // The API's answer still says monitoring for a while: the page says the pause is under way.
    await hero(app).getByText("正在暂停监控…").waitFor();
    expect(await page.locator(".hero .pill").textContent()).toBe("正在暂停");
    expect(await page.getByRole("button", { name: "正在暂停…" }).isDisabled()).toBe(true);
    const asked = await bridge.count("backend_status");
    await runUntil(page, (await pageNow(page)) + 3500);
    expect(await bridge.count("backend_status")).toBeGreaterThanOrEqual(asked + 3);

    await bridge.set("backend_status", { ok: idleSnapshot });
    await runUntil(page, (await pageNow(page)) + 1500);
    await hero(app).getByText("自动监控已暂停").waitFor();
    await page.getByRole("button", { name: "开始监控" }).waitFor();
    // Sidebar and headline agree: the service answers, monitoring is paused.
    expect(await sidebar(app).textContent()).toContain("监控已暂停");
    expect(await page.locator(".sidebar-foot .status-dot.online").count()).toBe(0);

    const settled = await bridge.count("backend_status");
    const lastAt = await lastCallAt(bridge, "backend_status");
    await runUntil(page, lastAt + 50_000);
    expect(await bridge.count("backend_status")).toBe(settled);
  });

  it("follows a start while its request is out and while the backend moves, then gives the button back with words", async () => {
    app = await openOnStatus(idleSnapshot, { "backend_post /api/service/start": { hold: true } }, { clockAt: T0 });
    const { page, bridge } = app;
    await page.getByRole("button", { name: "开始监控" }).click();
    const held = await bridge.waitForHeld("backend_post /api/service/start");
    const clickedAt = await pageNow(page);
    // Two minutes on a busy machine with the request still out: asked every second, said to be starting.
    await runUntil(page, clickedAt + 120_000);
    expect(await bridge.count("backend_status")).toBeGreaterThanOrEqual(100);
    expect(await hero(app).textContent()).toBe("正在启动监控…");
    expect(await sidebar(app).textContent()).toContain("正在启动监控");
    await bridge.release(held, { ok: { message: "已开始监控" } });
    await page.getByText("已开始监控").waitFor();
    const answeredAt = await pageNow(page);
    // 20 s on the backend moves (no longer paused): the start is followed on.
    await runUntil(page, answeredAt + 20_000);
    await bridge.set("backend_status", { ok: starting });
    await runUntil(page, answeredAt + 45_000);
    expect(await hero(app).textContent()).toBe("正在启动监控…");
    expect(await page.getByRole("button", { name: "正在启动…" }).isDisabled()).toBe(true);
    // Then it stops moving: 30 s on the button is back, with words on where the backend stands.
    await runUntil(page, answeredAt + 52_000);
    await page.locator(".toast-notice").getByText("直播监控尚未开始运行，页面会继续显示后台的最新状态").waitFor();
    await hero(app).getByText("正在恢复自动监控").waitFor();
    expect(await page.getByRole("button", { name: "暂停监控" }).isDisabled()).toBe(false);
    await bridge.set("backend_status", { ok: monitoringSnapshot });
    await runUntil(page, (await pageNow(page)) + 5500);
    await hero(app).getByText("系统正在持续监控直播").waitFor();
  });

  it("ends a pause on the backend's word, though a dead monitor's session file still says recording", async () => {
    app = await openOnStatus(recordingSnapshotFixture, { "backend_post /api/service/stop": { ok: { message: "监控已安全停止" } } }, { clockAt: T0 });
    const { page, bridge } = app;
    await hero(app).getByText("正在录制 1 场直播").waitFor();
    await page.getByRole("button", { name: "暂停监控" }).click();
    await page.getByText("监控已安全停止").waitFor();
    // Paused and no monitor, says the backend; its count still holds the session the monitor left.
    await bridge.set("backend_status", { ok: snapshot({ service: { monitor_running: false, paused: true }, recording: { sessions: [recordingSession] } }) });
    const pausedFrom = await pageNow(page);
    await runUntil(page, pausedFrom + 1500);
    await page.getByRole("button", { name: "开始监控" }).waitFor();
    expect(await page.getByRole("button", { name: "开始监控" }).isDisabled()).toBe(false);
    expect(await sidebar(app).textContent()).toContain("监控已暂停");
    expect(await page.getByText("正在暂停监控…").count()).toBe(0);
  });

  it("follows a refused stop only for a moment, and says nothing is under way", async () => {
    app = await openOnStatus(monitoringSnapshot, { "backend_post /api/service/stop": { error: "另一项监控启动或停止操作仍在进行，请稍候重试" } }, { clockAt: T0 });
    const { page, bridge } = app;
    await page.getByRole("button", { name: "暂停监控" }).click();
    await page.locator(".toast-error").waitFor();
    await runUntil(page, (await pageNow(page)) + 2000);
    expect(await hero(app).textContent()).toBe("系统正在持续监控直播");
    await runUntil(page, (await pageNow(page)) + 16_000);
    const settled = await bridge.count("backend_status");
    await runUntil(page, (await lastCallAt(bridge, "backend_status")) + 25_000);
    expect(await bridge.count("backend_status")).toBe(settled);
  });
});

const starting = snapshot({ service: { monitor_running: false, paused: false } });
const running = snapshot({ service: { monitor_running: true, paused: false } });
const paused = snapshot({ service: { monitor_running: false, paused: true } });

// Every headline and sidebar line the page has drawn, recorded in the page from now on.
const recordWords = (page: OpenedApp["page"]) =>
  page.evaluate(() => {
    const seen = new Set<string>();
    (window as unknown as { __seen: Set<string> }).__seen = seen;
    const look = () => {
      for (const element of document.querySelectorAll(".hero h2, .control-strip h2, .sidebar-foot span")) seen.add(element.textContent ?? "");
    };
    new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true });
    look();
  });
const wordsSeen = (page: OpenedApp["page"]) => page.evaluate(() => [...(window as unknown as { __seen: Set<string> }).__seen]);
const sawPaused = async (page: OpenedApp["page"]) => (await wordsSeen(page)).some((words) => words.includes("监控已暂停"));

/** The page is back on its cadence: no status call for `quiet` ms after the last one. */
async function pollsSettle({ page, bridge }: OpenedApp, quiet: number) {
  const settled = await bridge.count("backend_status");
  await runUntil(page, (await lastCallAt(bridge, "backend_status")) + quiet);
  expect(await bridge.count("backend_status")).toBe(settled);
}

/** The page says the monitors are starting and asks every second; once they run it says so within a second, never paused. */
async function followsTheMonitorsBack(app: OpenedApp) {
  const { page, bridge } = app;
  await hero(app).getByText("正在恢复自动监控").waitFor();
  expect(await sidebar(app).textContent()).toContain("监控正在恢复");
  expect(await page.getByRole("button", { name: "暂停监控" }).isDisabled()).toBe(false);
  // Asked every second while the monitors start.
  const asked = await bridge.count("backend_status");
  await runUntil(page, (await pageNow(page)) + 3500);
  expect(await bridge.count("backend_status")).toBeGreaterThanOrEqual(asked + 3);

  await bridge.set("backend_status", { ok: running });
  const runningFrom = await pageNow(page);
  await runUntil(page, runningFrom + 1500);
  await hero(app).getByText("系统正在持续监控直播").waitFor();
  expect(await sawPaused(page)).toBe(false);
  // The monitors run; the room that is live records seconds later: still asked every second.
  const askedRunning = await bridge.count("backend_status");
  await runUntil(page, (await pageNow(page)) + 3500);
  expect(await bridge.count("backend_status")).toBeGreaterThanOrEqual(askedRunning + 3);
  await bridge.set("backend_status", { ok: recordingSnapshotFixture });
  const recordingFrom = await pageNow(page);
  const shownAfter = await msUntilShown(page, ".hero h2", "正在录制 1 场直播", 1500);
  expect(shownAfter).toBeLessThanOrEqual(1100);
  // Agreed: back to the recording cadence.
  const settled = await bridge.count("backend_status");
  await runUntil(page, recordingFrom + 12_000);
  expect(await bridge.count("backend_status")).toBeLessThanOrEqual(settled + 2);
}

/** Runs the page's clock in 100 ms steps until `selector` reads `words`; the ms it took. */
async function msUntilShown(page: OpenedApp["page"], selector: string, words: string, limit: number): Promise<number> {
  const from = await pageNow(page);
  for (let passed = 0; passed <= limit; passed += 100) {
    await runUntil(page, from + passed);
    if ((await page.locator(selector).first().textContent())?.includes(words)) return passed;
  }
  throw new Error(`"${words}" not shown within ${limit} ms`);
}

// After the backend comes back its monitors start by themselves a few seconds later (longer on a
// busy machine). The page follows them every second and says they are starting meanwhile: it
// never calls monitoring paused while the backend runs it, nor makes the seller wait a minute.
describe("the backend comes back", () => {
  /**
   * Opens on running monitors, keeps the words drawn from then on, and lets the shell revive the
   * backend, which then answers `status`.
   */
  async function revivedInto(status: unknown): Promise<OpenedApp> {
    const opened = await openOnStatus(running, { backend_alive: ALIVE }, { clockAt: T0 });
    const { page, bridge } = opened;
    await hero(opened).getByText("系统正在持续监控直播").waitFor();
    await recordWords(page);
    await bridge.set("backend_alive", RESTARTING);
    await bridge.set("backend_status", { error: UNREACHABLE });
    await runUntil(page, (await pageNow(page)) + 6000);
    await sidebar(opened).getByText("正在重新启动生产服务").waitFor();
    await bridge.set("backend_alive", ALIVE);
    await bridge.set("backend_status", { ok: status });
    await runUntil(page, (await pageNow(page)) + 6000);
    return opened;
  }



  it("after the shell revived it, shows monitoring within a second of the monitors running", async () => {
    app = await revivedInto(starting);
    await followsTheMonitorsBack(app);
  });

  it("while the shell starts it again, asks every second and shows it back within a second of its answer", async () => {
    app = await openOnStatus(running, { backend_alive: ALIVE }, { clockAt: T0 });
    const { page, bridge } = app;
    await hero(app).getByText("系统正在持续监控直播").waitFor();
    await bridge.set("backend_alive", RESTARTING);
    await bridge.set("backend_status", { error: UNREACHABLE });
    await runUntil(page, (await pageNow(page)) + 6000);
    await sidebar(app).getByText("正在重新启动生产服务").waitFor();
    // Back with its monitors running: the next question, a second on, finds it.
    await bridge.set("backend_alive", ALIVE);
    await bridge.set("backend_status", { ok: running });
    await runUntil(page, (await lastCallAt(bridge, "backend_alive")) + 1500);
    await hero(app).getByText("系统正在持续监控直播").waitFor({ timeout: 1000 });
    expect(await banner(app).count()).toBe(0);
  });

  it("after 重新启动后台 under the figures, follows the monitors the same way", async () => {
    app = await openOnStatus(running, { backend_alive: ALIVE, restart_backend: { hold: true } }, { clockAt: T0 });
    const { page, bridge } = app;
    await hero(app).getByText("系统正在持续监控直播").waitFor();
    await recordWords(page);
    await bridge.set("backend_alive", STOPPED);
    await bridge.set("backend_status", { error: UNREACHABLE });
    await runUntil(page, (await pageNow(page)) + 6000);
    await banner(app).getByRole("button", { name: "重新启动后台" }).click();
    const held = await bridge.waitForHeld("restart_backend");
    // The liveness answer has not turned yet: the restart alone starts the following.
    await bridge.set("backend_status", { ok: starting });
    await bridge.release(held, { ok: { message: "生产后台已重新启动并连接" } });
    await page.locator(".toast").getByText("生产后台已重新启动并连接").waitFor();
    await bridge.set("backend_alive", ALIVE);
    await followsTheMonitorsBack(app);
  });

  it("shows paused at once when the backend that came back says paused", async () => {
    app = await revivedInto(paused);
    await hero(app).getByText("自动监控已暂停").waitFor();
    await app.page.getByRole("button", { name: "开始监控" }).waitFor();
    await pollsSettle(app, 50_000);
  });

  it("keeps following a backend that says it is not paused, and names a room it cannot take", async () => {
    app = await revivedInto(starting);
    const { page, bridge } = app;
    await hero(app).getByText("正在恢复自动监控").waitFor();
    await runUntil(page, (await pageNow(page)) + 92_000);
    // Past the quick polls the backend still says it is not paused: never called paused.
    expect(await hero(app).textContent()).toBe("正在恢复自动监控");
    expect(await sawPaused(page)).toBe(false);
    await bridge.set("backend_status", {
      ok: snapshot({
        service: { monitor_running: false, paused: false, unavailable_rooms: [{ room_id: "700000001", anchor_name: "晓雨直播间", reason: "直播间锁被另一个程序占用（pid 4242）" }] },
      }),
    });
    await runUntil(page, (await pageNow(page)) + 5500);
    await page.locator(".hero .room-lines").getByText("晓雨直播间（房间 700000001）无法监控：直播间锁被另一个程序占用（pid 4242）").waitFor();
    await page.getByRole("navigation").getByRole("button", { name: "直播监控" }).click();
    await page.locator(".control-strip .room-lines").getByText(/晓雨直播间（房间 700000001）无法监控/).waitFor();
    // The room comes free: monitoring shows within one 5 s poll.
    await bridge.set("backend_status", { ok: running });
    await runUntil(page, (await pageNow(page)) + 5500);
    await page.locator(".control-strip h2").getByText("自动监控正在运行").waitFor();
  });

  it("after 重新连接 with the API alive, follows a backend that says nothing of a pause every second", async () => {
    const silent = snapshot({ service: { monitor_running: false } });
    delete (silent.service as Record<string, unknown>).paused;
    app = await openOnStatus(silent, { backend_status: { error: UNREACHABLE }, backend_alive: ALIVE }, { clockAt: T0 });
    const { page, bridge } = app;
    await runUntil(page, (await pageNow(page)) + 37_000);
    await page.getByRole("heading", { name: "生产后台启动失败" }).waitFor();
    await recordWords(page);
    await bridge.set("backend_status", { ok: silent });
    await page.getByRole("button", { name: "重新连接" }).click();
    await hero(app).getByText("正在恢复自动监控").waitFor();
    const asked = await bridge.count("backend_status");
    await runUntil(page, (await pageNow(page)) + 10_500);
    expect(await bridge.count("backend_status")).toBeGreaterThanOrEqual(asked + 9);
    await bridge.set("backend_status", { ok: running });
    await runUntil(page, (await pageNow(page)) + 1500);
    await hero(app).getByText("系统正在持续监控直播").waitFor();
    expect((await wordsSeen(page)).filter((words) => words.includes("已暂停") || words.includes("未运行"))).toEqual([]);
  });
});

// The window opens while the backend it starts (or finds) still starts its monitors: at a
// login start, or right after a crash. Its first snapshot is followed like a comeback.
describe("the window's own start", () => {
  /** Opens with the first status call held, keeps the words drawn from the start, and answers `status`. */
  async function openedOn(status: unknown): Promise<OpenedApp> {
    const opened = await openOnStatus(status, { backend_status: { hold: true }, backend_alive: ALIVE }, { clockAt: T0 });
    const { page, bridge } = opened;
    const held = await bridge.waitForHeld("backend_status");
    await recordWords(page);
    await bridge.set("backend_status", { ok: status });
    await bridge.release(held, { ok: status });
    return opened;
  }

  it("shows the monitors starting, then monitoring within a second of them running, never paused", async () => {
    app = await openedOn(starting);
    await followsTheMonitorsBack(app);
  });

  it("shows a paused backend paused at once, without quick polls", async () => {
    app = await openedOn(paused);
    await hero(app).getByText("自动监控已暂停").waitFor();
    expect(await wordsSeen(app.page)).not.toContain("正在恢复自动监控");
    await pollsSettle(app, 50_000);
  });

  it("promises no start without an enabled anchor", async () => {
    app = await openedOn(snapshot({ service: { monitor_running: false, paused: false }, anchors: [] }));
    await hero(app).getByText("自动监控未运行").waitFor();
    expect(await wordsSeen(app.page)).not.toContain("正在恢复自动监控");
    await pollsSettle(app, 50_000);
  });
});

// A recording waits for its decision while the backend stops: no decision can be taken then, so
// the modal steps aside for the banner and its restart, and comes back with the backend.
describe("the intake modal", () => {
  const waiting = snapshot({ service: { monitor_running: true, paused: false }, recording_reviews: [intakeReview()] });
  const intake = (app: OpenedApp) => app.page.getByRole("dialog", { name: "录播内容确认" });

  it("keeps 暂停监控 within reach while a decision waits", async () => {
    app = await openOnStatus(waiting, { backend_alive: ALIVE, "backend_post /api/service/stop": { ok: { message: "已暂停监控" } } }, { clockAt: T0 });
    await intake(app).waitFor();
    await intake(app).getByRole("button", { name: "暂停监控" }).click();
    await app.page.getByText("已暂停监控").waitFor();
    expect(await app.bridge.count("backend_post /api/service/stop")).toBe(1);
    await intake(app).getByRole("button", { name: "正在暂停…" }).waitFor();
  });

  it("gives way to the banner's 重新启动后台 while the backend is stopped, and comes back with it", async () => {
    app = await openOnStatus(waiting, { backend_alive: ALIVE, restart_backend: { ok: { message: "生产后台已重新启动并连接" } } }, { clockAt: T0 });
    const { page, bridge } = app;
    await intake(app).waitFor();
    const mediaAsked = await bridge.count("backend_media_url");
    await bridge.set("backend_alive", STOPPED);
    await bridge.set("backend_status", { error: UNREACHABLE });
    await runUntil(page, (await pageNow(page)) + 6000);
    await banner(app).getByText(STOPPED_TEXT).waitFor();
    expect(await intake(app).count()).toBe(0);
    await bridge.set("backend_alive", ALIVE);
    await bridge.set("backend_status", { ok: waiting });
    await banner(app).getByRole("button", { name: "重新启动后台" }).click();
    await page.locator(".toast").getByText("生产后台已重新启动并连接").waitFor();
    // Only a decision resolves the recording: it is asked for again, its samples read afresh.
    await intake(app).waitFor();
    expect(await bridge.count("backend_media_url")).toBeGreaterThan(mediaAsked);
  });
});

describe("a backend nobody will start again", () => {
  const NOT_REVIVED_TEXT = "本机生产服务没有响应。这个生产后台不是由本窗口启动的，窗口不会自动恢复它，请重新启动后台";

  it("says so and offers 重新启动后台; the shell's own backend, still running, is waited for", async () => {
    app = await openOnStatus(monitoringSnapshot, { backend_alive: ALIVE }, { clockAt: T0 });
    const { page, bridge } = app;
    await hero(app).getByText("系统正在持续监控直播").waitFor();
    await bridge.set("backend_status", { error: UNREACHABLE });

    await bridge.set("backend_alive", { ok: { alive: false, restarting: false, revives: true, error: UNREACHABLE } });
    await runUntil(page, (await pageNow(page)) + 6000);
    // Coming back by itself: said to be silent, nothing to press, no "重启 Vosketra".
    await banner(app).getByText("生产服务暂未回应", { exact: true }).waitFor();
    expect(await sidebar(app).textContent()).toContain("生产服务暂未回应");
    expect(await banner(app).textContent()).not.toContain(UNREACHABLE);
    expect(await banner(app).getByRole("button", { name: "重新启动后台" }).count()).toBe(0);
    // A silence that lasts is no longer waited out alone: the seller gets the restart back.
    await runUntil(page, (await pageNow(page)) + 30_000);
    await banner(app).getByRole("button", { name: "重新启动后台" }).waitFor();
    expect(await banner(app).textContent()).toContain(UNREACHABLE);

    await bridge.set("backend_alive", { ok: { alive: false, restarting: false, revives: false, error: NOT_REVIVED_TEXT } });
    await runUntil(page, (await pageNow(page)) + 6000);
    await banner(app).getByText(NOT_REVIVED_TEXT).waitFor();
    expect(await banner(app).textContent()).not.toContain("请稍候");
    await banner(app).getByRole("button", { name: "重新启动后台" }).waitFor();
  });
});

describe("a start while the previous monitors still finish", () => {
  it("is a notice, and the page follows the monitors the backend starts by itself", async () => {
    const wait = "上一次监控仍在安全结束录制或处理任务，请稍候后重试";
    app = await openOnStatus(paused, { "backend_post /api/service/start": { error: wait } }, { clockAt: T0 });
    const { page, bridge } = app;
    await page.getByRole("button", { name: "开始监控" }).click();
    await page.locator(".toast-notice").getByText(wait).waitFor();
    expect(await page.locator(".toast-error").count()).toBe(0);
    // The previous monitors end; the backend starts the new ones without another press.
    await bridge.set("backend_status", { ok: starting });
    await runUntil(page, (await pageNow(page)) + 2500);
    await hero(app).getByText("正在恢复自动监控").waitFor();
    await bridge.set("backend_status", { ok: monitoringSnapshot });
    await runUntil(page, (await pageNow(page)) + 1500);
    await hero(app).getByText("系统正在持续监控直播").waitFor();
  });
});

describe("what the backend knows, said at once", () => {
  const REFUSED = "以下监控锁被不属于本程序监控的进程占用，系统没有结束这些进程，请确认后手动处理：monitor_700000001.lock（pid=4242）";

  it("a refused start shows the backend's reason, the pid with it, and gives the button back", async () => {
    app = await openOnStatus(paused, { "backend_post /api/service/start": { error: REFUSED } }, { clockAt: T0 });
    const { page } = app;
    await page.getByRole("button", { name: "开始监控" }).click();
    await page.locator(".toast-error").getByText(REFUSED).waitFor();
    expect(await page.getByText("操作失败，请稍后重试").count()).toBe(0);
    await runUntil(page, (await pageNow(page)) + 2000);
    expect(await page.getByRole("button", { name: "开始监控" }).isDisabled()).toBe(false);
  });

  it("a poll that fails in a quiet comeback says the backend is silent, never that it cannot connect", async () => {
    const comesBack = { ok: { alive: false, restarting: false, revives: true, revivals: 0, error: UNREACHABLE } };
    app = await openOnStatus(recordingSnapshotFixture, { backend_alive: { ok: { alive: true, restarting: false, revives: true, revivals: 0, error: null } } }, { clockAt: T0 });
    const { page, bridge } = app;
    await hero(app).getByText("正在录制 1 场直播").waitFor();
    await page.evaluate(() => {
      const seen: string[] = [];
      (window as unknown as { __said: string[] }).__said = seen;
      const look = () => {
        for (const element of document.querySelectorAll(".hero h2, .sidebar-foot strong, .connection-banner, .card[aria-label='成片处理流程'] p.muted")) seen.push(element.textContent ?? "");
      };
      new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    // Killed: the next status poll fails before the liveness poll is due.
    await bridge.set("backend_status", { error: UNREACHABLE });
    await bridge.set("backend_alive", comesBack);
    const lastStatus = await lastCallAt(bridge, "backend_status");
    await runUntil(page, lastStatus + 5100);
    const calls = await bridge.calls();
    const failedAt = calls.filter((call) => call.command === "backend_status").at(-1)!.at;
    const askedAt = calls.find((call) => call.command === "backend_alive" && call.at >= failedAt)!.at;
    expect(askedAt - failedAt).toBeLessThan(100);
    await hero(app).getByText("生产服务暂未回应").waitFor();
    const said = await page.evaluate(() => (window as unknown as { __said: string[] }).__said);
    expect(said.filter((words) => words.includes("无法连接") || words.includes("未更新") || words.includes("正在录制"))).toEqual([]);
    expect(await page.locator(".card[aria-label='成片处理流程'] p.muted").textContent()).toBe("生产服务暂未回应，恢复后继续显示录制与处理进度");
    // Back at +2.6 s: the next question, a second on, finds it and the page reads it at once.
    await bridge.set("backend_status", { ok: recordingSnapshotFixture });
    await bridge.set("backend_alive", { ok: { alive: true, restarting: false, revives: true, revivals: 0, error: null } });
    const backAt = await pageNow(page);
    const shownAfter = await msUntilShown(page, ".hero h2", "正在录制 1 场直播", 3000);
    expect(shownAfter).toBeLessThanOrEqual(1100);
    await page.evaluate((ms) => console.log(`comeback shown after ${ms} ms`), shownAfter);
    expect(backAt).toBeGreaterThan(0);
  });

  it("keeps asking an API that warms up past the start-up time-out, then runs its session check", async () => {
    const WARMING = { error: "生产后台返回 503 Service Unavailable" };
    app = await openOnStatus(monitoringSnapshot, { backend_status: WARMING, backend_alive: { ok: { alive: true, restarting: false, revives: false, error: null } } }, { clockAt: T0 });
    const { page, bridge } = app;
    await bridge.waitForCalls("backend_status", 1);
    const openedAt = await firstCallAt(bridge, "backend_status");
    await runUntil(page, openedAt + 36_000);
    await page.getByRole("heading", { name: "生产后台启动失败" }).waitFor();
    await page.getByText("生产后台返回 503 Service Unavailable").waitFor();
    const failedCalls = await bridge.count("backend_status");
    await runUntil(page, openedAt + 46_500);
    expect(await bridge.count("backend_status")).toBeGreaterThanOrEqual(failedCalls + 2);
    expect(await bridge.count("backend_get /api/account/session-status")).toBe(0);
    await bridge.set("backend_status", { ok: monitoringSnapshot });
    await runUntil(page, openedAt + 52_000);
    await hero(app).getByText("系统正在持续监控直播").waitFor();
    await bridge.waitForCalls("backend_get /api/account/session-status", 1);
  });

  it("offers 重新启动后台 beside rooms the shell sees recording, saying the recordings stay", async () => {
    app = await openOnStatus(recordingSnapshotFixture, { backend_alive: ALIVE, backend_runtime: { ok: { ...runtime, recording_rooms: 0 } } }, { clockAt: T0 });
    const { page, bridge } = app;
    await hero(app).getByText("正在录制 1 场直播").waitFor();
    // The API falls silent (stopped, or a machine too busy to answer) while two rooms record:
    // the shell's restart ends only the silent API, so it stays the seller's way back.
    await bridge.set("backend_status", { error: UNREACHABLE });
    await bridge.set("backend_alive", { ok: { alive: false, restarting: false, revives: true, error: UNREACHABLE } });
    await bridge.set("backend_runtime", { ok: { ...runtime, recording_rooms: 2 } });
    await runUntil(page, (await pageNow(page)) + 45_000);
    await banner(app).getByText("后台仍有 2 个直播间在录制，重新启动不会结束这些录制", { exact: false }).waitFor();
    await banner(app).getByRole("button", { name: "重新启动后台" }).waitFor();
  });

  it("shows a refused restart only as that press's answer", async () => {
    const REFUSAL = "后台仍在录制直播，为保护录制内容没有重新启动；录制结束或暂停监控后再试";
    app = await openOnStatus(monitoringSnapshot, { backend_alive: ALIVE, restart_backend: { error: REFUSAL } }, { clockAt: T0 });
    const { page, bridge } = app;
    await hero(app).getByText("系统正在持续监控直播").waitFor();
    await bridge.set("backend_alive", STOPPED);
    await bridge.set("backend_status", { error: UNREACHABLE });
    await runUntil(page, (await pageNow(page)) + 6000);
    await banner(app).getByRole("button", { name: "重新启动后台" }).click();
    await page.locator(".toast-error").getByText(REFUSAL).waitFor();
    expect(await banner(app).textContent()).not.toContain(REFUSAL);
    // Back, then lost again four minutes on: the reason is the shell's word on that loss.
    await bridge.set("backend_alive", ALIVE);
    await bridge.set("backend_status", { ok: monitoringSnapshot });
    await runUntil(page, (await pageNow(page)) + 6000);
    await hero(app).getByText("系统正在持续监控直播").waitFor();
    await runUntil(page, (await pageNow(page)) + 240_000);
    await bridge.set("backend_alive", STOPPED);
    await bridge.set("backend_status", { error: UNREACHABLE });
    await runUntil(page, (await pageNow(page)) + 6000);
    await banner(app).getByText(STOPPED_TEXT).waitFor();
    expect(await page.getByText(REFUSAL).count()).toBe(0);
  });
});
