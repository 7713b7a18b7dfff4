import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge } from "../testing/fake-bridge";
import { snapshot } from "../testing/fixtures";
import { BridgeError } from "./errors";
import { backendGet, backendPost, fetchLiveness, fetchReviewList, fetchStatus, invoke, pickFolder, pollRuntime, pollStatus, POLL_SETTLE_MS, UNSETTLED_TEXT } from "./invoke";

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge();
  vi.spyOn(console, "error").mockImplementation(() => {});
});

describe("invoke", () => {
  it("passes the command and arguments and gives the result", async () => {
    bridge.set("backend_get /api/legal", { ok: { documents: [] } });
    await expect(backendGet("/api/legal")).resolves.toEqual({ documents: [] });
    expect(bridge.calls[0]).toMatchObject({ command: "backend_get", args: { path: "/api/legal", params: {} } });
  });

  it("sends an empty payload by default", async () => {
    bridge.set("backend_post", { ok: { message: "已保存" } });
    await backendPost("/api/service/start");
    expect(bridge.calls[0].args).toEqual({ path: "/api/service/start", payload: {} });
  });

  it("sends null for commands without arguments", async () => {
    bridge.set("backend_runtime", { ok: {} });
    await invoke("backend_runtime", null);
    expect(bridge.calls[0].args).toBeNull();
  });

  it("rejects with the mapped text and keeps the raw cause", async () => {
    bridge.set("backend_post", { error: "HTTP 429 Too Many Requests" });
    const error = (await backendPost("/api/account/code").catch((caught: unknown) => caught)) as BridgeError;
    expect(error).toBeInstanceOf(BridgeError);
    expect(error.message).toBe("操作过于频繁，请稍后重试");
    expect(error.cause).toBe("HTTP 429 Too Many Requests");
  });

  it("maps a missing bridge to the generic failure", async () => {
    delete window.vosketraBridge;
    await expect(invoke("backend_status", null)).rejects.toThrow("操作失败，请稍后重试");
  });

  it("sends review list numbers as text", async () => {
    bridge.set("backend_get /api/review/list", { ok: { items: [] } });
    await fetchReviewList({ page: 2, page_size: 24, filter: "pending", guidance: "all", sort: "newest" });
    expect(bridge.calls[0].args).toEqual({
      path: "/api/review/list",
      params: { page: "2", page_size: "24", filter: "pending", guidance: "all", sort: "newest" },
    });
  });

  it("asks the folder dialog for one directory", async () => {
    bridge.set("plugin:dialog|open", { ok: null });
    await expect(pickFolder("选择媒体目录", "/media")).resolves.toBeNull();
    expect(bridge.calls[0].args).toEqual({
      options: { directory: true, multiple: false, title: "选择媒体目录", defaultPath: "/media" },
    });
  });
});

describe("fetchStatus", () => {
  it("accepts a valid snapshot", async () => {
    bridge.set("backend_status", { ok: snapshot() });
    await expect(fetchStatus()).resolves.toMatchObject({ status: "ok" });
  });

  it("sends the tag of the snapshot it holds and rebuilds it from the changes", async () => {
    const first = { ...snapshot(), snapshot_tag: "1" };
    bridge.set("backend_status", { ok: first });
    const held = await fetchStatus();
    expect(held).not.toHaveProperty("snapshot_tag");
    const changed: Record<string, unknown> = { ...first, generated_at: "later", snapshot_tag: "2" };
    delete changed.status;
    delete changed.review_items;
    bridge.set("backend_status", { ok: { ...changed, unchanged_members: ["status", "review_items"] } });
    const next = await fetchStatus(held);
    expect(bridge.calls[1].args).toEqual({ known: "1" });
    expect(next.review_items).toBe(held.review_items);
    expect(next).toEqual({ ...held, generated_at: "later" });
  });

  it("asks for the whole snapshot when the page's copy is not one it was given", async () => {
    bridge.set("backend_status", { ok: { ...snapshot(), snapshot_tag: "1" } });
    const held = await fetchStatus();
    bridge.set("backend_status", { ok: snapshot() });
    await fetchStatus({ ...held, disk: { free_gb: 1 } });
    expect(bridge.calls[1].args).toBeNull();
  });

  it("asks once more, whole, when the changes do not fit the page's copy", async () => {
    bridge.set("backend_status", { ok: { ...snapshot(), snapshot_tag: "1" } });
    const held = await fetchStatus();
    bridge.set("backend_status", { ok: { snapshot_tag: "2", unchanged_members: ["no_such_member"] } });
    await expect(fetchStatus(held)).rejects.toThrow("操作失败，请稍后重试");
    expect(bridge.calls.map((call) => call.args)).toEqual([null, { known: "1" }, null]);
  });

  it("rejects a snapshot without setup_completed with the generic text", async () => {
    const value = snapshot() as unknown as { account: Record<string, unknown> };
    delete value.account.setup_completed;
    bridge.set("backend_status", { ok: value });
    await expect(fetchStatus()).rejects.toThrow("操作失败，请稍后重试");
  });
});

// A shell that never answers must not hold the polls behind it: each polled call fails after
// 10 s with the text that marks the picture as not current.
describe("polled calls that never settle", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it.each([
    ["the status poll", "backend_status", () => pollStatus()],
    ["the liveness poll", "backend_alive", () => fetchLiveness()],
    ["the runtime poll", "backend_runtime", () => pollRuntime()],
  ] as const)("%s fails after 10 s", async (_name, command, poll) => {
    bridge.set(command, { hold: true });
    const outcome = poll().then(
      () => "answered",
      (error: unknown) => (error as Error).message,
    );
    await vi.advanceTimersByTimeAsync(POLL_SETTLE_MS - 1);
    expect(bridge.held()).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    await expect(outcome).resolves.toBe(UNSETTLED_TEXT);
  });
});
