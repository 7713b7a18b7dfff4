import { configure, fireEvent, screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge } from "../../testing/fake-bridge";
import { snapshot } from "../../testing/fixtures";
import { sampledSession } from "../../testing/fixtures/main-road";
import { renderWithProviders, testServices } from "../../testing/render-with-providers";
import { sessionsNeedingDecisionCount, unconfirmedProductCount } from "../../shared/snapshot";
import { ProductTable } from "./components/ProductTable";
import { SamplingModal } from "./components/SamplingModal";

// Replies arrive on later ticks; a loaded CI machine can take well over the default second.
configure({ asyncUtilTimeout: 10_000 });

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge();
  bridge.set("backend_media_url", { ok: "http://127.0.0.1:9/api/media?path=s&token=t" });
  vi.spyOn(console, "error").mockImplementation(() => {});
});

const session = sampledSession("2026-03-02_20-00-00");
const bodies = (path: string) => bridge.calls.filter((call) => call.args?.path === path).map((call) => call.args?.payload);

describe("SamplingModal", { timeout: 30_000 }, () => {
  it("decides the chosen sample, then moves to the next; all buttons wait for the reply", async () => {
    bridge.set("backend_post /api/session/acceptance/sample", { hold: true });
    const { services, container } = renderWithProviders(<SamplingModal session={session} onClose={() => {}} />);
    const tabs = screen.getAllByRole("tab");
    expect(tabs.map((tab) => tab.textContent)).toEqual(["1 第1段 · 片段1 已通过", "2 第2段 · 片段1 待确认", "3 第3段 · 片段1 待确认"]);
    expect(tabs[0]).toHaveAttribute("title", "segment_0001 · clip_001_final.mp4");
    const caption = screen.getByText("3月2日 20:00 场 · 第1段 · 片段1");
    expect(caption).toHaveAttribute("title", "clip_001_final.mp4");
    expect(caption.parentElement?.textContent).toBe("3月2日 20:00 场 · 第1段 · 片段1 · 31.3 秒 · 精华液");
    expect(screen.getByText("预览确认不生成正式成品 · 已通过 1 · 需调整 0 · 待确认 2")).toBeTruthy();
    await waitFor(() => expect(container.querySelector("video")).not.toBeNull());
    expect(screen.getByRole("button", { name: "完成抽样检查" })).toBeDisabled();
    fireEvent.click(screen.getByRole("tab", { name: /第2段/ }));
    fireEvent.click(screen.getByRole("button", { name: "需要调整" }));
    await waitFor(() => expect(bridge.held()).toHaveLength(1));
    expect(screen.getByRole("button", { name: "这条通过" })).toBeDisabled();
    expect(bodies("/api/session/acceptance/sample")[0]).toEqual({
      session: session.session,
      final_metadata: `${session.session}/final/sample-2.json`,
      decision: "needs_changes",
    });
    bridge.release(bridge.held()[0].id, { ok: {} });
    await waitFor(() => expect(screen.getByRole("tab", { name: /第3段/ })).toHaveProperty("ariaSelected", "true"));
    expect(services.refreshStatus).toHaveBeenCalled();
    expect(screen.getByText("预览样片正在生成")).toBeTruthy();
  });

  it("completes the check when ready and closes", async () => {
    bridge.set("backend_post /api/session/acceptance/complete", { ok: {} });
    const ready = sampledSession("2026-03-02_20-00-00", {
      acceptance: { sampling: { sample_count: 3, passed: 3, pending: 0, ready_to_complete: true, samples: [] } },
    });
    const onClose = vi.fn();
    renderWithProviders(<SamplingModal session={ready} onClose={onClose} />);
    expect(screen.getByRole("button", { name: "这条通过" })).toBeDisabled();
    fireEvent.click(screen.getByRole("button", { name: "完成抽样检查" }));
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    expect(bodies("/api/session/acceptance/complete")[0]).toEqual({ session: ready.session });
  });
});

describe("ProductTable", { timeout: 30_000 }, () => {
  it("saves a custom product through the action runner and opens the sampling modal", () => {
    const services = testServices();
    const openSampling = vi.fn();
    renderWithProviders(<ProductTable snapshot={snapshot({ sessions: [session] })} openSampling={openSampling} openMonitor={() => {}} />, {
      services,
    });
    expect(screen.getByText("1 场待确认")).toBeTruthy();
    expect(screen.getByText("已确认 1/3")).toBeTruthy();
    fireEvent.change(screen.getByRole("combobox", { name: "直播产品" }), { target: { value: "__custom__" } });
    fireEvent.change(screen.getByRole("textbox", { name: "自定义产品名称" }), { target: { value: " 红色  连衣裙 " } });
    fireEvent.click(screen.getByRole("button", { name: "确认" }));
    expect(services.runAction).toHaveBeenCalledWith(
      "/api/session/product",
      { session: session.session, product_key: "", product_name: "红色 连衣裙" },
      "产品已确认；未生成正式成品",
    );
    fireEvent.click(screen.getByRole("button", { name: "查看并确认3条样片" }));
    expect(openSampling).toHaveBeenCalledWith(session.session);
  });

  it("counts a session waiting only for its samples the same way wherever a figure shows it", () => {
    // The product is confirmed by hand; two of its two samples are still to be watched.
    const waiting = sampledSession("2026-03-02_20-00-00", {
      product_key: "serum",
      product_name: "精华液",
      product_manual_confirmed: true,
      acceptance: { product_confirmation: { eligible: true }, sampling: { sample_count: 2, passed: 0, needs_changes: 0, pending: 2, samples: [] } },
    });
    const status = snapshot({ sessions: [waiting] });
    renderWithProviders(<ProductTable snapshot={status} openSampling={() => {}} openMonitor={() => {}} />);
    const strip = (label: string) => screen.getByText(label, { selector: "dt" }).nextElementSibling?.textContent;
    expect(strip("待确认产品")).toBe(String(unconfirmedProductCount(status)));
    expect(strip("待确认产品")).toBe("0");
    expect(strip("待确认样片")).toBe("2");
    expect(screen.getByText(`${sessionsNeedingDecisionCount(status)} 场待确认`)).toBeTruthy();
    expect(screen.getByText("待确认样片", { selector: ".pill" })).toBeTruthy();
    expect(screen.queryByText("已人工确认")).toBeNull();
    expect(screen.getByText("已确认 0/2")).toBeTruthy();
    expect(screen.getByRole("button", { name: "查看并确认2条样片" })).toBeTruthy();
  });

  it("says when no session can be confirmed and links to the page that retries segments", () => {
    const openMonitor = vi.fn();
    renderWithProviders(<ProductTable snapshot={snapshot({ sessions: [] })} openSampling={() => {}} openMonitor={openMonitor} />);
    expect(screen.getByText("暂无可确认直播")).toBeTruthy();
    expect(screen.getByText("全部已确认")).toBeTruthy();
    expect(screen.queryByText(/任务队列/)).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "直播监控的最近处理任务" }));
    expect(openMonitor).toHaveBeenCalledTimes(1);
  });
});
