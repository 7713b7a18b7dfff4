import { configure, fireEvent, screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { normalizeTimeline } from "../../shared/timeline";
import { installFakeBridge, type FakeBridge } from "../../testing/fake-bridge";
import { clipDetails, clipPath, multiRanges } from "../../testing/fixtures/main-road";
import { renderWithProviders } from "../../testing/render-with-providers";
import { ClipModal } from "./components/ClipModal";
import { RerenderNotices } from "./components/RerenderNotices";

// Replies arrive on later ticks; a loaded CI machine can take well over the default second.
configure({ asyncUtilTimeout: 10_000 });

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge();
  bridge.set("backend_media_url", { ok: "http://127.0.0.1:9/api/media?path=c&token=t" });
  vi.spyOn(console, "error").mockImplementation(() => {});
});

const ITEM = "backend_get /api/review/item";
const bodies = (path: string) => bridge.calls.filter((call) => call.args?.path === path).map((call) => call.args?.payload);

function open() {
  const onClose = vi.fn();
  const view = renderWithProviders(<ClipModal metadata={clipPath(1)} onClose={onClose} />);
  return { ...view, onClose };
}

describe("ClipModal", { timeout: 30_000 }, () => {
  it.each([
    ["its record names no video", { ...clipDetails(), video: "" }, undefined, "成片记录里没有可播放的视频文件"],
    ["its address is refused", clipDetails(), "路径不在工作区内", "无法取得本机视频地址：路径不在工作区内"],
  ])("says the clip cannot play, instead of waiting, when %s", async (_, clip, refusal, reason) => {
    bridge.set(ITEM, { ok: clip });
    if (refusal) bridge.set("backend_media_url", { error: refusal });
    const { container } = open();
    await screen.findByText(reason);
    expect(screen.getByText("视频暂时无法播放")).toBeTruthy();
    expect(container.querySelector("video")).toBeNull();
    expect(screen.queryByRole("status", { name: "正在读取成片视频" })).toBeNull();
  });

  it("plays the clip through its media address and re-renders with the edited text and deltas", async () => {
    bridge.set(ITEM, { ok: clipDetails() });
    bridge.set("backend_post /api/review/rerender", { hold: true });
    const { container, onClose } = open();
    expect(screen.getByText("正在读取成片…")).toBeTruthy();
    await waitFor(() => expect(container.querySelector("video")?.getAttribute("src")).toBe("http://127.0.0.1:9/api/media?path=c&token=t"));
    expect(bridge.calls.find((call) => call.command === "backend_get")?.args).toEqual({ path: "/api/review/item", params: { metadata: clipPath(1) } });
    expect(bridge.calls.find((call) => call.command === "backend_media_url")?.args).toEqual({ path: clipDetails().video });
    expect(screen.getByText("31.6 秒 · 120.3–151.8 秒")).toBeTruthy();
    expect(screen.getByText("3月1日 20:00 场 · 第1段 · 片段1")).toHaveAttribute("title", "clip-1.mp4");
    expect(screen.getByText("主要加分：开场有钩子、商品特写")).toBeTruthy();
    expect(screen.getByText("风险提示：价格口播")).toBeTruthy();
    expect(screen.queryByText(/主要扣分/)).toBeNull();
    fireEvent.change(screen.getByRole("textbox", { name: "字幕校对" }), { target: { value: "新的一句" } });
    fireEvent.change(screen.getByRole("spinbutton", { name: "开头调整（秒）" }), { target: { value: "-1.5" } });
    fireEvent.change(screen.getByRole("spinbutton", { name: "结尾调整（秒）" }), { target: { value: "" } });
    fireEvent.click(screen.getByRole("button", { name: "按当前调整重新生成" }));
    await waitFor(() => expect(bridge.held()).toHaveLength(1));
    expect(screen.getByRole("button", { name: "淘汰" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "确认保留" })).toBeDisabled();
    expect(bodies("/api/review/rerender")[0]).toEqual({ final_metadata: clipPath(1), subtitle: "新的一句", start_delta: -1.5, end_delta: 0 });
    bridge.release(bridge.held()[0].id, { ok: { message: "已开始在后台重新生成这一条" } });
    await screen.findByText("已开始在后台重新生成这一条");
    expect(onClose).not.toHaveBeenCalled();
    expect(screen.getByRole("button", { name: "确认保留" })).toBeEnabled();
  });

  it.each([
    ["done", { status: "pending", requested_at_utc: "2026-03-02T10:00:00Z" }, "成片已重新生成并通过质检", "success"],
    [
      "failed",
      { status: "failed", requested_at_utc: "2026-03-02T10:00:00Z", error: "单条成片重新生成后质检未通过" },
      "成片重新生成失败：单条成片重新生成后质检未通过",
      "error",
    ],
  ])("tells how the background re-render ended (%s), also after the modal closed", async (_name, review, text, tone) => {
    bridge.set(ITEM, { ok: clipDetails({ review: { status: "completed", requested_at_utc: "2026-03-01T08:00:00Z" } }) });
    bridge.set("backend_post /api/review/rerender", { hold: true });
    const onClose = vi.fn();
    const view = renderWithProviders(
      <>
        <ClipModal metadata={clipPath(1)} onClose={onClose} />
        <RerenderNotices />
      </>,
    );
    await screen.findByText("31.6 秒 · 120.3–151.8 秒");
    fireEvent.click(screen.getByRole("button", { name: "按当前调整重新生成" }));
    await waitFor(() => expect(bridge.held()).toHaveLength(1));
    // By the time the follower first looks, the job has ended.
    bridge.set(ITEM, { ok: clipDetails({ review }) });
    bridge.release(bridge.held()[0].id, { ok: { message: "已开始在后台重新生成这一条" } });
    await waitFor(() => expect(view.services.showToast).toHaveBeenCalledWith(text, tone));
    expect(view.services.showToast).toHaveBeenCalledTimes(1);
  });

  it("sends a multi-source clip's edited ranges with zero deltas", async () => {
    bridge.set(ITEM, { ok: clipDetails({ multi_source: true, source_ranges: multiRanges }) });
    bridge.set("backend_post /api/review/rerender", { ok: {} });
    open();
    await screen.findByText("非连续来源片段");
    expect(screen.queryByRole("spinbutton", { name: "开头调整（秒）" })).toBeNull();
    expect(screen.getByRole("combobox", { name: "第 1 段 叙事角色" })).toBeDisabled();
    expect(screen.queryByRole("combobox", { name: "第 1 段 转场" })).toBeNull();
    fireEvent.click(screen.getAllByRole("button", { name: "删除这个来源片段" })[2]);
    expect(screen.getAllByRole("button", { name: "删除这个来源片段" })[0]).toBeDisabled();
    const start = screen.getByRole("spinbutton", { name: "第 1 段 原片开始" });
    fireEvent.change(start, { target: { value: "14" } });
    fireEvent.blur(start);
    expect((start as HTMLInputElement).value).toBe("13.65");
    fireEvent.click(screen.getByRole("button", { name: "按当前调整重新生成" }));
    await screen.findByText("操作完成");
    const body = bodies("/api/review/rerender")[0] as Record<string, unknown>;
    expect(body).toMatchObject({ start_delta: 0, end_delta: 0, subtitle: "第一句\n第二句" });
    const expected = normalizeTimeline([{ ...multiRanges[0], source_start: 13.65 }, multiRanges[1]]);
    expect(body.source_ranges).toEqual(expected);
  });

  it("keeps 确认保留 disabled with the block reason, and rejects and closes", async () => {
    bridge.set(ITEM, { ok: clipDetails({ acceptance_ready: false, acceptance_block_reason: "请先确认本场商品" }) });
    bridge.set("backend_post /api/review/reject", { ok: { message: "已淘汰" } });
    const { onClose } = open();
    await screen.findByText("请先确认本场商品");
    const keep = screen.getByRole("button", { name: "确认保留" });
    expect(keep).toBeDisabled();
    expect(keep.title).toBe("请先确认本场商品");
    fireEvent.click(screen.getByRole("button", { name: "淘汰" }));
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    expect(bodies("/api/review/reject")[0]).toEqual({ final_metadata: clipPath(1) });
  });

  it("shows heading and footer only when the clip cannot be read; a failed accept stays open", async () => {
    bridge.set(ITEM, { error: "connection refused" });
    open();
    await waitFor(() => expect(screen.queryByText("正在读取成片…")).toBeNull());
    expect(screen.getByRole("button", { name: "确认保留" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "淘汰" })).toBeEnabled();
    expect(screen.queryByRole("alert")).toBeNull();
  });

  it("shows a running accept at the top of the modal, above the clip, until its answer", async () => {
    bridge.set(ITEM, { ok: clipDetails() });
    bridge.set("backend_post /api/review/accept", { hold: true });
    const { onClose } = open();
    await screen.findByText("字幕校对");
    fireEvent.click(screen.getByRole("button", { name: "确认保留" }));
    await waitFor(() => expect(bridge.held()).toHaveLength(1));
    const progress = screen.getByText(/正在保留这条成片/);
    expect(progress.getAttribute("role")).toBe("status");
    expect(progress.textContent).toMatch(/^正在保留这条成片并写入成品目录，请保持客户端运行…已用 \d+ 秒$/);
    const stage = document.querySelector(".clip-layout")!;
    expect(progress.compareDocumentPosition(stage) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    bridge.release(bridge.held()[0].id, { ok: { message: "已确认保留这条成片" } });
    await waitFor(() => expect(onClose).toHaveBeenCalled());
  });

  it("shows the error of a failed accept and stays open", async () => {
    bridge.set(ITEM, { ok: clipDetails() });
    bridge.set("backend_post /api/review/accept", { error: "Request timed out" });
    const { onClose } = open();
    await screen.findByText("字幕校对");
    fireEvent.click(screen.getByRole("button", { name: "确认保留" }));
    expect((await screen.findByRole("alert")).textContent).toBe("请求超时，请稍后重试");
    expect(onClose).not.toHaveBeenCalled();
    expect(bodies("/api/review/accept")[0]).toEqual({ final_metadata: clipPath(1) });
  });
});
