import { act, renderHook } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { idleSnapshot, monitoringSnapshot, snapshot } from "../testing/fixtures";
import { backendAway, CONNECTED, connectionState, connectionTitle, sidebarStatus, stalledConnection, staleBanner, STALLED_AFTER_MS, useStalled, type Connection } from "./connection";

const UNREACHABLE = "无法连接本机生产服务，请稍候或重启 Vosketra";
const STOPPED = "生产后台已停止，请重新启动后台或重启 Vosketra";
const NOT_REVIVED = "本机生产服务没有响应。这个生产后台不是由本窗口启动的，窗口不会自动恢复它，请重新启动后台";

describe("connectionState", () => {
  it.each([
    ["the API answers and the last fetch succeeded", { alive: true, restarting: false, error: null }, null, { kind: "connected" }],
    ["no liveness answer yet", undefined, null, { kind: "connected" }],
    ["the API does not answer", { alive: false, restarting: false, error: UNREACHABLE }, null, { kind: "lost", dead: true, reason: UNREACHABLE }],
    [
      "the API does not answer and the last fetch failed: the shell's reason",
      { alive: false, restarting: false, error: "后台启动进程已提前退出（1）" },
      "无法连接本机生产服务：Connection refused",
      { kind: "lost", dead: true, reason: "后台启动进程已提前退出（1）" },
    ],
    ["the API answers but the last fetch failed", { alive: true, restarting: false, error: null }, "请求超时，请稍后重试", { kind: "lost", dead: false, reason: "请求超时，请稍后重试" }],
    ["the last fetch failed before the liveness check knew", undefined, UNREACHABLE, { kind: "lost", dead: false, reason: UNREACHABLE }],
    ["the shell restarts the backend", { alive: false, restarting: true, error: null }, UNREACHABLE, { kind: "restarting" }],
  ] as const)("%s", (_name, liveness, statusError, expected) => {
    expect(connectionState(liveness, statusError)).toEqual(expected);
  });
});

describe("sidebarStatus", () => {
  const lost = connectionState({ alive: false, restarting: false, error: UNREACHABLE }, null);
  it.each([
    ["before any snapshot", undefined, { kind: "connected" }, { dot: "", title: "正在连接生产服务", detail: "首次启动约需几秒" }],
    ["monitoring", monitoringSnapshot, { kind: "connected" }, { dot: "online", title: "生产服务已连接", detail: "v1.1.1 · Linux" }],
    ["paused, in the headline's words", idleSnapshot, { kind: "connected" }, { dot: "", title: "生产服务已连接", detail: "监控已暂停 · v1.1.1 · Linux" }],
    // Stopped without the backend ever saying it paused: not called paused.
    ["stopped, never paused", snapshot({ service: { monitor_running: false, paused: false } }), { kind: "connected" }, { dot: "", title: "生产服务已连接", detail: "监控未运行 · v1.1.1 · Linux" }],
    ["a monitoring snapshot after the backend went away", monitoringSnapshot, lost, { dot: "offline", title: "生产服务连接中断", detail: "v1.1.1 · Linux" }],
    ["restarting", monitoringSnapshot, { kind: "restarting" }, { dot: "warning", title: "正在重新启动生产服务", detail: "v1.1.1 · Linux" }],
  ] as const)("%s", (_name, snapshot, connection, expected) => {
    expect(sidebarStatus(snapshot, connection, "v1.1.1 · Linux")).toEqual(expected);
  });

  it("says the monitors start, not that they are paused, after the backend came back", () => {
    expect(sidebarStatus(idleSnapshot, CONNECTED, "v1.1.1 · Linux", true)).toEqual({
      dot: "warning",
      title: "生产服务已连接",
      detail: "监控正在恢复 · v1.1.1 · Linux",
    });
    expect(sidebarStatus(monitoringSnapshot, CONNECTED, "v1.1.1 · Linux", true).dot).toBe("online");
  });
});

describe("staleBanner", () => {
  it("says nothing while connected", () => {
    expect(staleBanner({ kind: "connected" }, "12-16 12:58:04")).toBeNull();
  });
  it("names the reason and the moment the figures are from", () => {
    expect(staleBanner({ kind: "lost", dead: true, reason: UNREACHABLE }, "12-16 12:58:04")).toEqual({
      title: "生产服务连接中断",
      detail: `${UNREACHABLE}。页面数据停留在 12-16 12:58:04，恢复连接后自动更新。`,
      offerRestart: true,
    });
    expect(staleBanner({ kind: "lost", dead: false, reason: "请求超时，请稍后重试。" }, "")).toEqual({
      title: "无法读取最新状态",
      detail: "请求超时，请稍后重试。恢复连接后页面自动更新。",
      offerRestart: false,
    });
    expect(staleBanner({ kind: "restarting" }, "12-16 12:58:04")?.title).toBe("生产后台已停止，正在重新启动");
    // The seller's press replaces the API only, whether it was silent or answered with errors.
    expect(staleBanner({ kind: "restarting", requested: true }, "")).toEqual({
      title: "正在重新启动接口服务",
      detail: "Vosketra 正在替换本机接口服务，录制中的直播不受影响。恢复连接后页面自动更新。",
      offerRestart: false,
    });
  });

  // Only a backend the shell reports down and leaves down gets the restart; the answer's fields
  // decide, whatever its text says.
  it.each([
    ["stopped in order", { alive: false, restarting: false, error: STOPPED }, UNREACHABLE, true],
    ["down for another reason", { alive: false, restarting: false, error: "后台启动进程已提前退出（1）" }, null, true],
    ["being started again by the shell", { alive: false, restarting: true, error: STOPPED }, UNREACHABLE, false],
    ["alive, only the last fetch failed", { alive: true, restarting: false, error: null }, UNREACHABLE, false],
    ["no liveness answer yet, the last fetch failed", undefined, UNREACHABLE, false],
    // The shell's own backend still runs and brings its API back: the seller waits.
    ["silent, but the shell's own backend still runs", { alive: false, restarting: false, revives: true, error: UNREACHABLE }, null, false],
    ["silent, and found running rather than started here", { alive: false, restarting: false, revives: false, error: NOT_REVIVED }, null, true],
  ] as const)("offers the restart when the backend is %s", (_name, liveness, statusError, offered) => {
    expect(staleBanner(connectionState(liveness, statusError), "12-16 12:58:04")?.offerRestart).toBe(offered);
  });

  // The shell's restart never ends a recording monitor: while the shell sees a room recording,
  // the banner still offers it (a stalled API has no other way back) and says the recordings stay.
  it.each([
    ["stopped, nothing recording", { kind: "lost", dead: true, reason: STOPPED }, 0, true, ""],
    ["stopped, two rooms recording", { kind: "lost", dead: true, reason: STOPPED }, 2, true, "后台仍有 2 个直播间在录制，重新启动不会结束这些录制。"],
    ["silent for long, one room recording", { kind: "lost", dead: true, reason: UNREACHABLE, comesBack: true, stalled: true }, 1, true, "后台仍有 1 个直播间在录制"],
    ["a stalled status poll, nothing recording", { kind: "lost", dead: false, reason: "本机生产服务长时间没有回应", stalled: true }, 0, true, ""],
  ] as const)("with the shell's recording rooms: %s", (_name, connection, rooms, offered, words) => {
    const banner = staleBanner(connection, "12-16 12:58:04", rooms)!;
    expect(banner.offerRestart).toBe(offered);
    if (words) expect(banner.detail).toContain(words);
    else expect(banner.detail).not.toContain("录制");
  });

  it("says a backend that comes back by itself is silent, without sending the seller anywhere", () => {
    const back = connectionState({ alive: false, restarting: false, revives: true, error: UNREACHABLE }, UNREACHABLE);
    expect(connectionTitle(back)).toBe("生产服务暂未回应");
    expect(staleBanner(back, "12-16 12:58:04")).toEqual({
      title: "生产服务暂未回应",
      detail: "本机生产服务暂未回应，正在等待后台恢复。页面数据停留在 12-16 12:58:04，恢复连接后自动更新。",
      offerRestart: false,
    });
    // Waited for long enough: the shell's own words, and the way on.
    const stalled: Connection = { ...back, stalled: true } as Connection;
    expect(connectionTitle(stalled)).toBe("生产服务连接中断");
    expect(staleBanner(stalled, "")?.detail).toContain(UNREACHABLE);
  });
});

describe("backendAway", () => {
  it.each([
    ["connected", { kind: "connected" }, false],
    ["one late status poll", { kind: "lost", dead: false, reason: "请求超时，请稍后重试" }, false],
    // The API answers nothing for long, though its process lives: no decision can be taken.
    ["a stalled, not dead, API", { kind: "lost", dead: false, reason: "本机生产服务长时间没有回应", stalled: true }, true],
    ["dead", { kind: "lost", dead: true, reason: STOPPED }, true],
    ["restarting", { kind: "restarting" }, true],
    ["catching up after a comeback", { kind: "catching-up" }, false],
  ] as const)("%s", (_name, connection, away) => {
    expect(backendAway(connection)).toBe(away);
  });
});

describe("useStalled", () => {
  afterEach(() => vi.useRealTimers());
  const LOST: Connection = { kind: "lost", dead: false, reason: "本机生产服务长时间没有回应" };
  const kinds: Record<string, Connection> = { lost: LOST, "catching-up": { kind: "catching-up" }, restarting: { kind: "restarting" }, connected: CONNECTED };

  // Each step: the connection the window holds and for how long (ms); the 30 s count runs on
  // through every change of kind and starts anew only at a read that succeeds.
  it.each([
    ["lost without a break", [["lost", 30_000]], true],
    ["failed reads alternating with the shell's answers", [["lost", 10_000], ["catching-up", 3_000], ["lost", 7_000], ["catching-up", 3_000], ["lost", 7_000]], true],
    ["a restart between failed reads", [["lost", 12_000], ["restarting", 10_000], ["lost", 8_000]], true],
    ["a read that succeeds in between", [["lost", 20_000], ["connected", 500], ["lost", 20_000]], false],
  ] as const)("%s", (_, steps, stalled) => {
    vi.useFakeTimers();
    const { result, rerender } = renderHook(({ connection }) => useStalled(connection), { initialProps: { connection: CONNECTED } });
    for (const [kind, ms] of steps) {
      rerender({ connection: kinds[kind] });
      act(() => vi.advanceTimersByTime(ms));
    }
    expect(result.current).toBe(stalled);
    expect(steps.reduce((total, [, ms]) => total + ms, 0)).toBeGreaterThanOrEqual(STALLED_AFTER_MS);
  });

  it("once stalled, a read still waiting for the shell's answer no longer hides the way on", () => {
    const shown = stalledConnection({ kind: "catching-up" }, LOST, true);
    expect(shown).toEqual({ ...LOST, stalled: true });
    expect(staleBanner(shown, "")?.offerRestart).toBe(true);
    expect(stalledConnection({ kind: "catching-up" }, LOST, false)).toEqual({ kind: "catching-up" });
  });
});
