// What the window says about the backend: a backend that goes away or a snapshot that cannot be
// renewed is shown as such within one liveness poll, the window recovers by itself, a failed 同步
// says why, and a start or stop shows within a second or two instead of at the next cadence.
import { afterEach, describe, expect, it } from "vitest";
import { idleSnapshot, monitoringSnapshot } from "../src/testing/fixtures";
import { lastCallAt, openOnStatus, pageNow, runUntil, type OpenedApp } from "./support/harness";

let app: OpenedApp | null = null;
afterEach(async () => {
  await app?.close();
  app = null;
});

const T0 = new Date("2026-03-02T02:00:00Z");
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

describe("start and stop", () => {
  it("asks every second after 暂停监控 until the pause shows, then returns to the cadence", async () => {
    app = await openOnStatus(monitoringSnapshot, { "backend_post /api/service/stop": { ok: { message: "已暂停监控" } } }, { clockAt: T0 });
    const { page, bridge } = app;
    await hero(app).getByText("系统正在持续监控直播").waitFor();
    await page.getByRole("button", { name: "暂停监控" }).click();
    await page.getByText("已暂停监控").waitFor();
    // The API's answer still says monitoring for a while.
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

  it("asks quickly for at most 15 s when the asked state never shows", async () => {
    app = await openOnStatus(idleSnapshot, { "backend_post /api/service/start": { ok: { message: "已开始监控" } } }, { clockAt: T0 });
    const { page, bridge } = app;
    await page.getByRole("button", { name: "开始监控" }).click();
    await page.getByText("已开始监控").waitFor();
    const clickedAt = await pageNow(page);
    await runUntil(page, clickedAt + 16_000);
    const quick = await bridge.count("backend_status");
    expect(quick).toBeGreaterThanOrEqual(12);
    await runUntil(page, (await lastCallAt(bridge, "backend_status")) + 50_000);
    expect(await bridge.count("backend_status")).toBe(quick);
  });
});
