// Start-up: the waiting card, the time-out and its failure view, reconnecting, and the failure
// a runtime record reports.
import { afterEach, describe, expect, it } from "vitest";
import { idleSnapshot, monitoringSnapshot, runtime } from "../src/testing/fixtures";
import type { FakeReply } from "../src/testing/fake-bridge";
import { firstCallAt, openApp, pageNow, runUntil, type OpenedApp } from "./support/harness";

let app: OpenedApp | null = null;
afterEach(async () => {
  await app?.close();
  app = null;
});

const T0 = new Date("2026-03-02T02:00:00Z");

describe("start-up", () => {
  it("waits on a held status call, then shows the app shell with the first snapshot", async () => {
    app = await openApp({ replies: { backend_status: { hold: true }, backend_runtime: { ok: runtime }, check_client_update: { ok: { update_available: false } } } });
    const { page, bridge } = app;
    await expect.poll(() => page.getByRole("heading", { name: "正在启动 Vosketra 生产后台" }).isVisible()).toBe(true);
    await expect.poll(() => page.getByText("正在连接生产服务").isVisible()).toBe(true);
    const held = await bridge.waitForHeld("backend_status");
    await bridge.release(held, { ok: idleSnapshot });
    await page.getByText("生产服务已连接").waitFor();
    await page.getByText("v2.4.1 · linux").waitFor();
    expect(await page.getByRole("navigation").getByRole("button", { name: "工作台" }).count()).toBe(1);
  });

  it("declares the start failed after the time-out, keeps asking every 5 s, and reconnects", async () => {
    app = await openApp({
      clockAt: T0,
      replies: {
        backend_status: { error: "无法连接本机生产服务，请稍候或重启 Vosketra" },
        backend_runtime: { ok: { ...runtime, startup_timeout_seconds: 35 } },
        check_client_update: { ok: { update_available: false } },
      },
    });
    const { page, bridge } = app;
    await bridge.waitForCalls("backend_status", 1);
    // The timer starts at mount, at or before the first status call.
    const mountedBy = await firstCallAt(bridge, "backend_status");
    await runUntil(page, mountedBy + 30_000);
    expect(await page.getByRole("heading", { name: "生产后台启动失败" }).count()).toBe(0);
    await runUntil(page, mountedBy + 36_000);
    await page.getByRole("heading", { name: "生产后台启动失败" }).waitFor();
    await page.getByText("无法连接本机生产服务，请稍候或重启 Vosketra").waitFor();
    await page.getByText("/data/logs/backend.err.log").waitFor();

    // An API that answers later is still asked for, less often; the runtime record is not.
    const statusCalls = await bridge.count("backend_status");
    const runtimeCalls = await bridge.count("backend_runtime");
    await page.clock.runFor(10_500);
    expect(await bridge.count("backend_status")).toBe(statusCalls + 2);
    expect(await bridge.count("backend_runtime")).toBe(runtimeCalls);

    const clickedAt = await pageNow(page);
    await page.getByRole("button", { name: "重新连接" }).click();
    await page.getByRole("heading", { name: "正在启动 Vosketra 生产后台" }).waitFor();
    await bridge.waitForCalls("backend_status", statusCalls + 3);
    await page.clock.runFor(3_000);
    await bridge.waitForCalls("backend_status", statusCalls + 5);
    await runUntil(page, clickedAt + 36_000);
    await page.getByRole("heading", { name: "生产后台启动失败" }).waitFor();
  });

  it("shows a backend start error at once and still gives way to the first snapshot", async () => {
    app = await openApp({
      replies: {
        backend_status: { error: "connection refused" },
        backend_runtime: { ok: { ...runtime, backend_start_error: "本机后台无法启动：端口被占用" } },
        check_client_update: { ok: { update_available: false } },
      },
    });
    const { page, bridge } = app;
    await page.getByRole("heading", { name: "生产后台启动失败" }).waitFor();
    await page.getByText("本机后台无法启动：端口被占用").waitFor();
    await bridge.set("backend_status", { ok: idleSnapshot });
    await page.getByText("生产服务已连接").waitFor();
  });

  it("restarts the backend and exports diagnostics from the failure view", async () => {
    app = await openApp({
      replies: {
        backend_status: { error: "connection refused" },
        backend_runtime: { ok: { ...runtime, backend_start_error: "本机后台已退出" } },
        restart_backend: { hold: true },
        export_startup_diagnostics: { ok: { message: "诊断已导出", path: "/data/exports/startup.zip" } },
        check_client_update: { ok: { update_available: false } },
      },
    });
    const { page, bridge } = app;
    const restart = page.getByRole("button", { name: "重新启动后台" });
    await restart.click();
    const held = await bridge.waitForHeld("restart_backend");
    expect(await restart.isDisabled()).toBe(true);
    await bridge.release(held, { error: "Permission denied (os error 13)" });
    await page.getByRole("alert").filter({ hasText: "操作失败，请稍后重试" }).waitFor();
    await page.getByRole("button", { name: "导出诊断" }).click();
    // Named by its file; the folders of this computer stay out of the notice.
    await page.getByText("诊断已导出：startup.zip").waitFor();
  });

  /** Opens with a backend that never answers and runs the clock until the start is declared failed. */
  async function failedByTimeOut(extra: Record<string, FakeReply>): Promise<OpenedApp> {
    const opened = await openApp({
      clockAt: T0,
      replies: {
        backend_status: { error: "无法连接本机生产服务，请稍候或重启 Vosketra" },
        backend_runtime: { ok: runtime },
        check_client_update: { ok: { update_available: false } },
        ...extra,
      },
    });
    await opened.bridge.waitForCalls("backend_status", 1);
    await runUntil(opened.page, (await firstCallAt(opened.bridge, "backend_status")) + 36_000);
    await opened.page.getByRole("heading", { name: "生产后台启动失败" }).waitFor();
    return opened;
  }

  // The start was declared failed and the page asks nothing by itself: the restart alone brings
  // it to the backend.
  it("leaves the failure view for the dashboard once 重新启动后台 has succeeded", async () => {
    app = await failedByTimeOut({ restart_backend: { hold: true } });
    const { page, bridge } = app;
    await page.getByRole("button", { name: "重新启动后台" }).click();
    const held = await bridge.waitForHeld("restart_backend");
    await bridge.set("backend_status", { ok: monitoringSnapshot });
    await bridge.release(held, { ok: { message: "生产后台已重新启动并连接" } });
    await page.locator(".toast").getByText("生产后台已重新启动并连接").waitFor();
    await page.locator(".hero h2").getByText("系统正在持续监控直播").waitFor();
    expect(await page.getByRole("heading", { name: "生产后台启动失败" }).count()).toBe(0);
  });

  // The shell's liveness answer is what starts again a backend it lost: a reconnect asks it at
  // once, also before the first snapshot, when the page polls nothing else of the kind.
  it("asks backend_alive at once when 重新连接 is pressed", async () => {
    app = await failedByTimeOut({ backend_alive: { ok: { alive: false, restarting: true, revives: true, error: null } } });
    const { page, bridge } = app;
    const asked = await bridge.count("backend_alive");
    await page.getByRole("button", { name: "重新连接" }).click();
    await bridge.waitForCalls("backend_alive", asked + 1);
  });

  it("stops the runtime poll at the first snapshot even without a runtime record", async () => {
    app = await openApp({
      clockAt: T0,
      replies: {
        backend_status: { ok: idleSnapshot },
        backend_runtime: { error: "runtime unavailable" },
        check_client_update: { ok: { update_available: false } },
      },
    });
    const { page, bridge } = app;
    await page.getByText("v2.4.0 · 本机客户端").waitFor();
    const runtimeCalls = await bridge.count("backend_runtime");
    await page.clock.runFor(10_000);
    expect(await bridge.count("backend_runtime")).toBe(runtimeCalls);
  });
});
