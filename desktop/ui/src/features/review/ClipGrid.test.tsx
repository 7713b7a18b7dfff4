import { configure, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge } from "../../testing/fake-bridge";
import { snapshot } from "../../testing/fixtures";
import { clipItem, clipPage, clipPath } from "../../testing/fixtures/main-road";
import { renderWithProviders, testServices } from "../../testing/render-with-providers";
import { ClipGrid } from "./components/ClipGrid";

// Replies arrive on later ticks; a loaded CI machine can take well over the default second.
configure({ asyncUtilTimeout: 10_000 });

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge();
  vi.spyOn(console, "error").mockImplementation(() => {});
});

const LIST = "backend_get /api/review/list";
const listCalls = () => bridge.calls.filter((call) => call.args?.path === "/api/review/list").map((call) => call.args?.params);
const batchBodies = () => bridge.calls.filter((call) => call.args?.path === "/api/review/batch").map((call) => call.args?.payload);

function open(services = testServices()) {
  const openClip = vi.fn();
  const view = renderWithProviders(<ClipGrid snapshot={snapshot({ review_summary: { pending: 3 } })} openClip={openClip} />, { services });
  return { ...view, openClip };
}

describe("ClipGrid", { timeout: 30_000 }, () => {
  it("reads one page of 24 with the filters as text and clears the selection when paging", async () => {
    // Three clips a page keep the document small; the page size asked for is still 24.
    bridge.once(LIST, { ok: { ...clipPage(1, 30), items: clipPage(1, 30).items.slice(0, 3) } });
    bridge.set(LIST, { ok: clipPage(2, 30) });
    const { container } = open();
    await screen.findByText("第 1 / 2 页 · 共 30 条");
    expect(listCalls()[0]).toEqual({ page: "1", page_size: "24", filter: "pending", guidance: "all", sort: "newest" });
    expect(screen.getByText("30 条成片等待确认")).toBeTruthy();
    expect(container.querySelectorAll(".clip-card")).toHaveLength(3);
    fireEvent.click(screen.getByRole("checkbox", { name: "全选当前页 3 条" }));
    expect(screen.getByText("已选择 3 条")).toBeTruthy();
    expect(screen.getByRole("button", { name: "上一页" })).toBeDisabled();
    fireEvent.click(screen.getByRole("button", { name: "下一页" }));
    await screen.findByText("第 2 / 2 页 · 共 30 条");
    expect(listCalls()[1]).toMatchObject({ page: "2" });
    expect(screen.getByText("已选择 0 条")).toBeTruthy();
    expect(screen.getByRole("button", { name: "下一页" })).toBeDisabled();
  });

  it("goes back to page 1 when the sort or the status switch changes", async () => {
    bridge.set(LIST, { ok: clipPage(2, 30) });
    open();
    await screen.findByText("第 2 / 2 页 · 共 30 条");
    fireEvent.change(screen.getByRole("combobox", { name: "排序方式" }), { target: { value: "risk_asc" } });
    await waitFor(() => expect(listCalls()).toHaveLength(2));
    fireEvent.change(screen.getByRole("combobox", { name: "AI 建议" }), { target: { value: "unscored" } });
    fireEvent.click(screen.getByRole("button", { name: "全部" }));
    await waitFor(() => expect(listCalls()).toHaveLength(4));
    expect(listCalls()[3]).toEqual({ page: "1", page_size: "24", filter: "all", guidance: "unscored", sort: "risk_asc" });
  });

  it("asks before deleting and sends the selection in selection order", async () => {
    bridge.set(LIST, { ok: clipPage(1, 3) });
    bridge.set("backend_post /api/review/batch", { hold: true });
    const askToConfirm = vi.fn().mockResolvedValueOnce(false).mockResolvedValueOnce(true);
    const services = testServices({ askToConfirm });
    open(services);
    await screen.findByText("成片 3");
    fireEvent.click(screen.getByRole("checkbox", { name: "选择这条成片：成片 3" }));
    fireEvent.click(screen.getByRole("checkbox", { name: "选择这条成片：成片 1" }));
    fireEvent.click(screen.getByRole("button", { name: "批量删除" }));
    await waitFor(() => expect(askToConfirm).toHaveBeenCalledWith("确定删除选中的 2 条最终成片吗？\n\n原始直播录屏仍会保留。"));
    expect(batchBodies()).toHaveLength(0);
    fireEvent.click(screen.getByRole("button", { name: "批量删除" }));
    await waitFor(() => expect(bridge.held()).toHaveLength(1));
    expect(batchBodies()[0]).toEqual({ action: "delete", final_metadata: [clipPath(3), clipPath(1)] });
    expect(screen.getByRole("status").textContent).toContain("不要重复提交");
    expect(screen.getByRole("button", { name: "批量淘汰" })).toBeDisabled();
    bridge.release(bridge.held()[0].id, { ok: { message: "已批量删除2条" } });
    await screen.findByText("已批量删除2条");
    expect(screen.getByText("已选择 0 条")).toBeTruthy();
    await waitFor(() => expect(services.refreshStatus).toHaveBeenCalled());
    await waitFor(() => expect(listCalls().length).toBeGreaterThan(1));
  });

  it("keeps the selection and shows the mapped text when a batch fails", async () => {
    bridge.set(LIST, { ok: clipPage(1, 2) });
    bridge.set("backend_post /api/review/batch", { error: "Request timed out" });
    open();
    await screen.findByText("成片 1");
    fireEvent.click(screen.getByRole("checkbox", { name: "选择这条成片：成片 1" }));
    fireEvent.click(screen.getByRole("button", { name: "批量淘汰" }));
    expect((await screen.findByRole("alert")).textContent).toBe("请求超时，请稍后重试");
    expect(screen.getByText("已选择 1 条")).toBeTruthy();
  });

  it("blocks 批量通过 while a selected clip needs its product, and marks the card", async () => {
    bridge.set(LIST, { ok: { ...clipPage(1, 2), items: [clipItem(1), clipItem(2, { acceptance_ready: false, duration: undefined, candidate_guidance: null })] } });
    const { openClip } = open();
    await screen.findByText("请先确认整场商品");
    fireEvent.click(screen.getByRole("checkbox", { name: "全选当前页 2 条" }));
    const accept = screen.getByRole("button", { name: "批量通过" });
    expect(accept).toBeDisabled();
    expect(accept.title).toBe("请先在审核中心人工确认所选直播场次的商品");
    expect(screen.getByRole("button", { name: "批量淘汰" })).toBeEnabled();
    const card = screen.getAllByRole("listitem")[1];
    expect(card.textContent).toContain("预览");
    fireEvent.click(within(card).getByRole("button"));
    expect(openClip).toHaveBeenCalledWith(clipPath(2));
  });

  it("tells clips with the same file name apart by their live, segment and number", async () => {
    const same = { name: "clip_001_final.mp4", category: "面霜", duration: 61, candidate_guidance: { score: 80, level: "recommended", label: "建议保留" } };
    bridge.set(LIST, {
      ok: {
        ...clipPage(1, 3),
        items: [
          clipItem(1, { ...same, clip_label: "12月14日 20:15 场 · 第3段 · 片段1" }),
          clipItem(2, { ...same, clip_label: "12月14日 20:15 场 · 第2段 · 片段1" }),
          clipItem(3, { ...same, clip_label: "" }),
        ],
      },
    });
    open();
    const first = await screen.findByText("12月14日 20:15 场 · 第3段 · 片段1");
    expect(first.title).toBe("clip_001_final.mp4");
    expect(screen.getByText("12月14日 20:15 场 · 第2段 · 片段1")).toBeTruthy();
    expect(screen.getByText("clip_001_final.mp4")).toBeTruthy(); // without a label, the file name
    expect(screen.getByRole("checkbox", { name: "选择这条成片：12月14日 20:15 场 · 第2段 · 片段1" })).toBeTruthy();
  });

  it.each([
    [{ error: "connection refused" }, "成片列表读取失败"],
    [{ ok: clipPage(1, 0) }, "没有待验收成片"],
  ])("shows the %j state", async (reply, text) => {
    bridge.set(LIST, reply);
    open();
    await screen.findByText(text);
    expect(screen.queryByRole("navigation", { name: "翻页" })).toBeNull();
  });
});
