import { QueryClientProvider } from "@tanstack/react-query";
import { act, configure, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeBridge, type FakeBridge } from "../../testing/fake-bridge";
import { snapshot } from "../../testing/fixtures";
import { intakeReview } from "../../testing/fixtures/main-road";
import { AppServicesContext } from "../../shared/app-services";
import { renderWithProviders } from "../../testing/render-with-providers";
import { DeleteModal } from "./components/DeleteModal";
import { operationNumber } from "./api/intake";
import { IntakeModal } from "./components/IntakeModal";

// Replies arrive on later ticks; a loaded CI machine can take well over the default second.
configure({ asyncUtilTimeout: 10_000 });

let bridge: FakeBridge;
beforeEach(() => {
  bridge = installFakeBridge();
  bridge.set("backend_media_url", { ok: "http://127.0.0.1:9/api/media?path=x&token=t" });
  vi.spyOn(console, "error").mockImplementation(() => {});
});

const status = snapshot({
  video_preferences: {
    mode: "standard",
    modes: [
      { id: "standard", label: "标准成片", description: "按卖点剪辑" },
      { id: "story", label: "故事成片", description: "按叙事剪辑" },
    ],
  },
});

function open(review = intakeReview()) {
  const onResolved = vi.fn();
  const onRejected = vi.fn();
  const view = renderWithProviders(<IntakeModal review={review} snapshot={status} onResolved={onResolved} onRejected={onRejected} />);
  return { ...view, onResolved, onRejected };
}

/** The modal on one review; `show` hands it the review as a later status read has it. */
function openShowing(first: ReturnType<typeof intakeReview>) {
  const onResolved = vi.fn();
  const tree = (review: ReturnType<typeof intakeReview>) => (
    <IntakeModal review={review} snapshot={status} onResolved={onResolved} onRejected={vi.fn()} />
  );
  const view = renderWithProviders(tree(first));
  const show = (review: ReturnType<typeof intakeReview>) =>
    view.rerender(
      <QueryClientProvider client={view.client}>
        <AppServicesContext.Provider value={view.services}>{tree(review)}</AppServicesContext.Provider>
      </QueryClientProvider>,
    );
  return { ...view, show, onResolved };
}

const intakeCalls = () => bridge.calls.filter((call) => call.args?.path === "/api/session/intake-review");
const accept = () => screen.getByRole("button", { name: "确认产品并开始字幕识别" });

describe("IntakeModal", { timeout: 30_000 }, () => {
  it("sends a trimmed custom name, the chosen mode, and shows the busy text until the reply", async () => {
    bridge.set("backend_post /api/session/intake-review", { hold: true });
    const { onResolved, onRejected, services } = open(intakeReview(undefined, { processing_mode: "story" }));
    expect(screen.getByRole("radio", { name: /故事成片/ })).toBeChecked();
    expect(accept()).toBeDisabled();
    fireEvent.change(screen.getByRole("combobox", { name: "本场直播产品" }), { target: { value: "__custom__" } });
    const name = screen.getByRole("textbox", { name: "本场自定义产品名称" });
    expect(name).toHaveProperty("placeholder", "输入本场产品名称");
    expect(name).toHaveProperty("maxLength", 40);
    fireEvent.change(name, { target: { value: "   " } });
    expect(accept()).toBeDisabled();
    fireEvent.change(name, { target: { value: "  蓝色   连衣裙 " } });
    fireEvent.click(accept());
    await waitFor(() => expect(bridge.held()).toHaveLength(1));
    expect(screen.getByRole("button", { name: "正在建立处理任务…" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "这场直播我不需要" })).toBeDisabled();
    expect(intakeCalls()[0].args?.payload).toEqual({
      session: intakeReview().session,
      decision: "accepted",
      product_key: "",
      product_name: "蓝色 连衣裙",
      processing_mode: "story",
    });
    expect(onResolved).not.toHaveBeenCalled();
    bridge.release(bridge.held()[0].id, { ok: { message: "ok" } });
    await waitFor(() => expect(onResolved).toHaveBeenCalledWith(intakeReview().session));
    expect(onRejected).not.toHaveBeenCalled();
    expect(services.refreshStatus).toHaveBeenCalled();
  });

  it("sends a catalogue key with the default mode", async () => {
    bridge.set("backend_post /api/session/intake-review", { ok: {} });
    open();
    fireEvent.change(screen.getByRole("combobox", { name: "本场直播产品" }), { target: { value: "cream" } });
    fireEvent.click(accept());
    await waitFor(() => expect(intakeCalls()).toHaveLength(1));
    expect(intakeCalls()[0].args?.payload).toEqual({ session: intakeReview().session, decision: "accepted", product_key: "cream", processing_mode: "standard" });
  });

  it.each([2, 4])("keeps both decisions disabled with %i samples", (count) => {
    const review = intakeReview();
    const samples = [...review.samples, ...review.samples].slice(0, count);
    open({ ...review, samples });
    fireEvent.change(screen.getByRole("combobox", { name: "本场直播产品" }), { target: { value: "cream" } });
    expect(accept()).toBeDisabled();
    expect(screen.getByRole("button", { name: "这场直播我不需要" })).toBeDisabled();
  });

  it("reports a rejection with the delete prompt and sends only session and decision", async () => {
    bridge.set("backend_post /api/session/intake-review", { ok: {} });
    const { onResolved, onRejected } = open();
    fireEvent.click(screen.getByRole("button", { name: "这场直播我不需要" }));
    await waitFor(() => expect(onRejected).toHaveBeenCalled());
    expect(intakeCalls()[0].args?.payload).toEqual({ session: intakeReview().session, decision: "rejected" });
    expect(onResolved).toHaveBeenCalledWith(intakeReview().session);
    expect(onRejected).toHaveBeenCalledWith({
      session: intakeReview().session,
      session_name: "2026-03-01_20-00-00",
      session_label: "3月1日 20:00 场",
      anchor_name: "晓雨直播间",
    });
  });

  it("names the recording by its live and each sample by its segment, with the names on disk as tooltips", () => {
    open();
    const live = screen.getByText("3月1日 20:00 场");
    expect(live).toHaveAttribute("title", "2026-03-01_20-00-00");
    expect(live.parentElement?.textContent).toMatch(/^晓雨直播间 · 3月1日 20:00 场。录播分段完成后/);
    const source = screen.getByText("3月1日 20:00 场 · 第1段");
    expect(source).toHaveAttribute("title", "segment_0001.mkv");
    expect(source.parentElement?.textContent).toBe("开头样片 · 3月1日 20:00 场 · 第1段 · 本机生成");
    expect(screen.queryByText(/2026-03-01_20-00-00|segment_0001/)).toBeNull();
  });

  it("names a recording that is the same live come back after a drop", () => {
    open(intakeReview(undefined, { reconnect_of: { session: "/r/prev", session_label: "3月1日 19:10 场", gap_seconds: 8 } }));
    expect(screen.getByText("这是同一场直播断线 8 秒后重连录下的新一段（接续 3月1日 19:10 场），需要单独确认。")).toBeTruthy();
  });

  it("names the recording it moved on to", () => {
    renderWithProviders(<IntakeModal review={intakeReview()} snapshot={status} movedOn onResolved={vi.fn()} onRejected={vi.fn()} />);
    expect(screen.getByText(/^已切换到下一场：/).textContent).toBe("已切换到下一场：晓雨直播间 · 3月1日 20:00 场");
  });

  // A second press, or a press as the next recording appears, lands about half a second after the
  // modal moved on: it must decide nothing. Once the second has passed the same press counts.
  it.each([
    ["这场直播我不需要", intakeReview()],
    ["确认产品并开始字幕识别", intakeReview()],
    ["重新生成样片", intakeReview(undefined, { status: "error", error: "样片编码超时", samples: [] })],
  ])("a press on %s half a second after it moved on decides nothing", async (name, review) => {
    vi.useFakeTimers();
    try {
      bridge.set("backend_post /api/session/intake-review", { ok: {} });
      renderWithProviders(<IntakeModal review={review} snapshot={status} movedOn onResolved={vi.fn()} onRejected={vi.fn()} />);
      const product = screen.queryByRole("combobox", { name: "本场直播产品" });
      if (product) fireEvent.change(product, { target: { value: "serum" } });
      await act(() => vi.advanceTimersByTimeAsync(500));
      fireEvent.click(screen.getByRole("button", { name }));
      await act(() => vi.advanceTimersByTimeAsync(50));
      expect(intakeCalls()).toHaveLength(0);
      await act(() => vi.advanceTimersByTimeAsync(500));
      fireEvent.click(screen.getByRole("button", { name }));
      await act(() => vi.advanceTimersByTimeAsync(50));
      expect(intakeCalls()).toHaveLength(1);
    } finally {
      vi.useRealTimers();
    }
  });

  it("takes a decision at once on the first recording it shows", () => {
    open();
    expect(screen.queryByText(/已切换到下一场/)).toBeNull();
    expect(screen.getByRole("button", { name: "这场直播我不需要" })).toBeEnabled();
  });

  it("says how many other recordings wait and switches to the next only when asked", () => {
    const onSwitch = vi.fn();
    const view = renderWithProviders(
      <IntakeModal review={intakeReview()} snapshot={status} waiting={1} onSwitch={onSwitch} onResolved={vi.fn()} onRejected={vi.fn()} />,
    );
    expect(screen.getByText("还有 1 场待确认")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "先确认下一场" }));
    expect(onSwitch).toHaveBeenCalledTimes(1);
    view.unmount();
    open();
    expect(screen.queryByText(/场待确认/)).toBeNull();
  });

  it("offers 重新生成样片 where a pending sample cannot be played, and then waits for the new samples", async () => {
    bridge.set("backend_media_url", { error: "路径不在工作区内" });
    bridge.set("backend_post /api/session/intake-review", { ok: {} });
    const pending = intakeReview(undefined, { updated_at: "2026-03-01T20:40:00+08:00" });
    const { show, onResolved } = openShowing(pending);
    const notice = await screen.findByRole("alert");
    expect(notice.textContent).toContain("请重新生成样片；字幕识别仍保持暂停");
    fireEvent.click(within(notice).getByRole("button", { name: "重新生成样片" }));
    await screen.findByText("正在重新生成样片…");
    expect(intakeCalls()[0].args?.payload).toEqual({ session: pending.session, decision: "retry" });
    // The pending state it started from may still be read back before the backend marks it.
    show(pending);
    expect(screen.getByText("正在重新生成样片…")).toBeTruthy();
    show(intakeReview(undefined, { updated_at: "2026-03-01T20:41:30+08:00" }));
    expect(screen.queryByText("正在重新生成样片…")).toBeNull();
    expect(screen.getAllByRole("tab")).toHaveLength(3);
    expect(onResolved).not.toHaveBeenCalled();
  });

  it("keeps the review unresolved and shows the mapped text when the decision fails", async () => {
    bridge.set("backend_post /api/session/intake-review", { error: "Request timed out" });
    const { onResolved } = open();
    fireEvent.change(screen.getByRole("combobox", { name: "本场直播产品" }), { target: { value: "cream" } });
    fireEvent.click(accept());
    await screen.findByText("请求超时，请稍后重试");
    expect(onResolved).not.toHaveBeenCalled();
    expect(accept()).toBeEnabled();
  });

  it("offers only 重新生成样片 for a failed review, and a retry resolves nothing", async () => {
    bridge.set("backend_post /api/session/intake-review", { ok: {} });
    const { onResolved, services } = open(intakeReview(undefined, { status: "error", error: "", samples: [] }));
    expect(screen.getByText("请重新生成样片；原始录播未被删除。")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "确认产品并开始字幕识别" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "重新生成样片" }));
    await waitFor(() => expect(services.refreshStatus).toHaveBeenCalled());
    expect(intakeCalls()[0].args?.payload).toEqual({ session: intakeReview().session, decision: "retry" });
    expect(onResolved).not.toHaveBeenCalled();
  });

  it("after a retry says the samples are being made, reads the status every 2 s and shows them when new", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    try {
      bridge.set("backend_post /api/session/intake-review", { ok: { message: "正在重新生成头中尾确认样片" } });
      const failed = intakeReview(undefined, { status: "error", error: "样片编码超时", samples: [], updated_at: "2026-03-01T20:40:00+08:00" });
      const { show, onResolved, ...view } = openShowing(failed);
      fireEvent.click(screen.getByRole("button", { name: "重新生成样片" }));
      await screen.findByText("正在重新生成样片…");
      // The failure it started from is no longer on screen, nor is any error of the call.
      expect(screen.queryByText("样片编码超时")).toBeNull();
      expect(screen.queryByRole("alert")).toBeNull();
      expect(screen.queryByRole("button", { name: "重新生成样片" })).toBeNull();
      const reads = vi.mocked(view.services.refreshStatus).mock.calls.length;
      await vi.advanceTimersByTimeAsync(2000);
      expect(vi.mocked(view.services.refreshStatus).mock.calls.length).toBe(reads + 1);
      // A status read before the backend marked the review still carries the old failure.
      show(failed);
      expect(screen.getByText("正在重新生成样片…")).toBeTruthy();
      show(intakeReview(undefined, { status: "generating", samples: [], updated_at: "2026-03-01T20:41:00+08:00" }));
      expect(screen.getByText("正在重新生成样片…")).toBeTruthy();
      show(intakeReview(undefined, { updated_at: "2026-03-01T20:41:30+08:00" }));
      expect(screen.queryByText("正在重新生成样片…")).toBeNull();
      expect(screen.getAllByRole("tab")).toHaveLength(3);
      const settled = vi.mocked(view.services.refreshStatus).mock.calls.length;
      await vi.advanceTimersByTimeAsync(6000);
      expect(vi.mocked(view.services.refreshStatus).mock.calls.length).toBe(settled);
      expect(onResolved).not.toHaveBeenCalled();
    } finally {
      vi.useRealTimers();
    }
  });

  it("shows the new failure when a regeneration fails again", async () => {
    bridge.set("backend_post /api/session/intake-review", { ok: {} });
    const failed = intakeReview(undefined, { status: "error", error: "旧的失败", samples: [], updated_at: "2026-03-01T20:40:00+08:00" });
    const { show } = openShowing(failed);
    fireEvent.click(screen.getByRole("button", { name: "重新生成样片" }));
    await screen.findByText("正在重新生成样片…");
    show(intakeReview(undefined, { status: "error", error: "录播会话中没有有效视频分段", samples: [], updated_at: "2026-03-01T20:42:00+08:00" }));
    expect(screen.getByText("录播会话中没有有效视频分段")).toBeTruthy();
    expect(screen.getByRole("button", { name: "重新生成样片" })).toBeEnabled();
  });

  describe("a retry of a failed review", () => {
    const failedAt = (updated_at: string) => intakeReview(undefined, { status: "error", error: "样片编码失败", samples: [], updated_at });
    const failed = failedAt("2026-03-01T20:40:00+08:00");
    async function retry() {
      bridge.set("backend_post /api/session/intake-review", { ok: {} });
      const view = openShowing(failed);
      fireEvent.click(screen.getByRole("button", { name: "重新生成样片" }));
      await screen.findByText("正在重新生成样片…");
      return view;
    }

    it("shows the samples being made, also while a read still carries the failure it started from", async () => {
      const { show } = await retry();
      for (const review of [failed, intakeReview(undefined, { status: "generating", samples: [], updated_at: "" })]) {
        show(review);
        expect(screen.getByText("正在重新生成样片…")).toBeTruthy();
        expect(screen.queryByText("样片编码失败")).toBeNull();
        expect(screen.queryAllByRole("button")).toHaveLength(0);
      }
    });

    it("shows the same failure again when the regeneration fails alike, and offers the retry again", async () => {
      const { show } = await retry();
      show(failedAt("2026-03-01T20:40:09+08:00"));
      expect(screen.queryByText("正在重新生成样片…")).toBeNull();
      expect(screen.getByText("样片编码失败")).toBeTruthy();
      expect(screen.getByRole("button", { name: "重新生成样片" })).toBeEnabled();
    });
  });

  it("shows only a spinner while samples are generated", () => {
    open(intakeReview(undefined, { status: "generating", samples: [] }));
    expect(screen.getByText("正在生成样片")).toBeTruthy();
    expect(screen.queryAllByRole("button")).toHaveLength(0);
  });
});

describe("DeleteModal", { timeout: 30_000 }, () => {
  const prompt = { session: "/media/recordings/a/s1", session_name: "s1", session_label: "3月1日 22:00 场", anchor_name: "" };

  it("retries with the same operation number and says the recording is still there", async () => {
    bridge.once("backend_post /api/session/intake-delete", { error: "Request timed out" });
    bridge.set("backend_post /api/session/intake-delete", { ok: {} });
    const onClosed = vi.fn();
    renderWithProviders(<DeleteModal prompt={prompt} onClosed={onClosed} />);
    const live = screen.getByText("3月1日 22:00 场");
    expect(live).toHaveAttribute("title", "s1");
    expect(live.parentElement?.textContent).toMatch(/^当前主播 · 3月1日 22:00 场 已停止后续字幕与成片处理。 保留录播/);
    fireEvent.click(screen.getByRole("button", { name: "删除录播" }));
    await screen.findByText("请求超时，请稍后重试；录播尚未被确认删除，可安全重试或选择保留。");
    expect(onClosed).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole("button", { name: "删除录播" }));
    await waitFor(() => expect(onClosed).toHaveBeenCalled());
    const bodies = bridge.calls.filter((call) => call.args?.path === "/api/session/intake-delete").map((call) => call.args?.payload as Record<string, string>);
    expect(bodies).toHaveLength(2);
    expect(bodies[0].operation_id).toMatch(/^[0-9a-f-]{36}$/);
    expect(bodies[1]).toEqual(bodies[0]);
    expect(bodies[0].session).toBe(prompt.session);
  });

  it("disables both buttons while deleting and keeps without a call", async () => {
    bridge.set("backend_post /api/session/intake-delete", { hold: true });
    const onClosed = vi.fn();
    renderWithProviders(<DeleteModal prompt={prompt} onClosed={onClosed} />);
    fireEvent.click(screen.getByRole("button", { name: "删除录播" }));
    await screen.findByRole("button", { name: "正在删除录播…" });
    expect(screen.getByRole("button", { name: "保留录播" })).toBeDisabled();
    bridge.release(bridge.held()[0].id, { ok: {} });
    await waitFor(() => expect(onClosed).toHaveBeenCalledTimes(1));
  });
});

describe("operationNumber", { timeout: 30_000 }, () => {
  it("draws a version-4 UUID also without crypto.randomUUID", () => {
    const native = crypto.randomUUID;
    Object.defineProperty(crypto, "randomUUID", { value: undefined, configurable: true });
    try {
      const first = operationNumber();
      expect(first).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
      expect(operationNumber()).not.toBe(first);
    } finally {
      Object.defineProperty(crypto, "randomUUID", { value: native, configurable: true });
    }
  });
});
