import { act, renderHook } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge } from "../testing/fake-bridge";
import { heldReason, roomsSnapshot } from "../testing/fixtures/rooms";
import { useActionRunner } from "./action-runner";

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge();
  vi.spyOn(console, "error").mockImplementation(() => {});
});

function setup() {
  const showToast = vi.fn();
  const refreshStatus = vi.fn(async () => {});
  const hook = renderHook(() => useActionRunner(showToast, refreshStatus));
  return { showToast, refreshStatus, hook };
}

describe("action runner", () => {
  it.each([
    [{ message: "监控已启动" }, "开始", "监控已启动"],
    [{}, "已开始监控", "已开始监控"],
    [null, undefined, "操作完成"],
  ])("toasts %j, then refetches the status", async (reply, success, shown) => {
    bridge.set("backend_post /api/service/start", { ok: reply });
    const { showToast, refreshStatus, hook } = setup();
    let ok = false;
    await act(async () => {
      ok = await hook.result.current.runAction("/api/service/start", { force: true }, success);
    });
    expect(ok).toBe(true);
    expect(showToast).toHaveBeenCalledWith(shown, "success");
    expect(refreshStatus).toHaveBeenCalledTimes(1);
    expect(bridge.calls[0].args).toEqual({ path: "/api/service/start", payload: { force: true } });
  });

  it("toasts the mapped failure and keeps the status as it is", async () => {
    bridge.set("backend_post", { error: "request timed out" });
    const { showToast, refreshStatus, hook } = setup();
    await act(async () => {
      await hook.result.current.runAction("/api/service/stop");
    });
    expect(showToast).toHaveBeenCalledWith("请求超时，请稍后重试", "error");
    expect(refreshStatus).not.toHaveBeenCalled();
  });

  it("shows a refusal that only asks to wait as a notice, not as a failure", async () => {
    const wait = "上一次监控仍在安全结束录制或处理任务，请稍候后重试";
    bridge.set("backend_post", { error: wait });
    const { showToast, hook } = setup();
    let ok = true;
    await act(async () => {
      ok = await hook.result.current.runAction("/api/service/start");
    });
    expect(ok).toBe(false);
    expect(showToast).toHaveBeenCalledWith(wait, "notice");
  });

  // A start the backend took beside rooms all held by another program records nothing: the seller
  // reads why, in the error tone, not a green "监控已启动".
  it.each([
    [
      "every room held",
      roomsSnapshot([{ state: "lock_held", reason: heldReason("111111", 4242) }, { state: "lock_held", reason: heldReason("222222", 4343) }]),
      `没有可以录制的直播间。主播甲（房间 111111）无法录制：${heldReason("111111", 4242)}；主播乙（房间 222222）无法录制：${heldReason("222222", 4343)}`,
      "error",
    ],
    ["one room held, the other watched", roomsSnapshot([{ state: "lock_held", reason: heldReason("111111", 4242) }, { state: "offline" }]), "监控已启动；主播甲无法监控", "success"],
    ["an older backend that reports no rooms", roomsSnapshot([{ state: "lock_held" }], { patch: { service: { rooms: undefined } } }), "监控已启动；主播甲无法监控", "success"],
  ])("answers a start with %s", async (_name, status, shown, tone) => {
    bridge.set("backend_post /api/service/start", { ok: { message: "监控已启动；主播甲无法监控", service: status.service } });
    const { showToast, refreshStatus, hook } = setup();
    let ok = false;
    await act(async () => {
      ok = await hook.result.current.runAction("/api/service/start");
    });
    expect(ok).toBe(true);
    expect(showToast).toHaveBeenCalledWith(shown, tone);
    expect(refreshStatus).toHaveBeenCalledTimes(1);
  });

  it("is busy while an action runs", async () => {
    bridge.set("backend_post", { hold: true });
    const { hook } = setup();
    let done: Promise<boolean> = Promise.resolve(false);
    act(() => {
      done = hook.result.current.runAction("/api/service/stop");
    });
    expect(hook.result.current.busy).toBe(true);
    await act(async () => {
      bridge.release(bridge.held()[0].id, { ok: {} });
      await done;
    });
    expect(hook.result.current.busy).toBe(false);
  });
});
