import { fireEvent, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { ConnectionContext } from "../../shared/connection";
import { recordingSession, snapshot } from "../../testing/fixtures";
import { renderWithProviders, testServices } from "../../testing/render-with-providers";
import { DashboardPage } from "./components/DashboardPage";
import { MonitorPage } from "./components/MonitorPage";

const status = snapshot({
  service: { monitor_running: true },
  tasks: [
    {
      id: 1,
      status: "failed",
      stage: "transcription",
      source: "C:\\rec\\segment_0001.mkv",
      source_label: "3月1日 20:00 场 · 第1段",
      attempts: 2,
      error: "",
      updated_at: "2026-03-01T16:30:00Z",
    },
    { id: 2, status: "completed", stage: "rendering", source: "/rec/part-002.mp4", attempts: 1 },
  ],
  monitor_log_tail: Array.from({ length: 15 }, (_, n) => `行 ${n + 1}`),
});

describe("MonitorPage", { timeout: 30_000 }, () => {
  it("retries a failed task with its source, pauses monitoring, and shows the last 12 log lines", () => {
    const services = testServices();
    renderWithProviders(<MonitorPage snapshot={status} />, { services });
    expect(screen.getByText("自动监控正在运行")).toBeTruthy();
    expect(screen.getByText("未记录失败原因，请导出诊断包")).toBeTruthy();
    expect(screen.getByText("2026-03-02 00:30")).toBeTruthy();
    // Every session's first segment is segment_0001: the live names it, the file name is the tooltip.
    expect(screen.getByText("3月1日 20:00 场 · 第1段")).toHaveAttribute("title", "segment_0001.mkv");
    expect(screen.queryByText("segment_0001.mkv")).toBeNull();
    expect(screen.getByText("part-002.mp4")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "重试" }));
    expect(services.runAction).toHaveBeenCalledWith("/api/task/retry", { source: "C:\\rec\\segment_0001.mkv" });
    fireEvent.click(screen.getByRole("button", { name: "暂停监控" }));
    expect(services.runAction).toHaveBeenCalledWith("/api/service/stop", {});
    const log = screen.getByRole("log", { name: "直播监控" }).textContent ?? "";
    expect(log).toContain("行 4");
    expect(log).not.toContain("行 3\n");
    expect(screen.getByText("等待新的处理任务")).toBeTruthy();
    expect(screen.getByText("当前队列空闲")).toBeTruthy();
  });

  it("names the configured segment length and shows log lines without developer columns", () => {
    vi.stubEnv("TZ", "Asia/Shanghai");
    const configured = snapshot({
      recording: { active: false, count: 0, sessions: [], segment_seconds: 600 },
      monitor_log_tail: ["2026-03-01 20:15:07 | INFO | 收到停止信号：SIGTERM"],
      processing_log_tail: ["2026-03-01 20:16:00 | WARNING | 字幕处理较慢"],
    });
    const { unmount } = renderWithProviders(<MonitorPage snapshot={configured} />);
    expect(screen.getByText("每个 10 分钟分段完成后会立即开始处理")).toBeTruthy();
    expect(screen.getByRole("log", { name: "直播监控" }).textContent).toBe("直播监控03-01 20:15:07 收到停止信号");
    expect(screen.getByRole("log", { name: "成片处理" }).textContent).toBe("成片处理03-01 20:16:00 字幕处理较慢");
    unmount();

    renderWithProviders(<MonitorPage snapshot={snapshot({ recording: { sessions: [], segment_seconds: 90 } })} />);
    expect(screen.getByText("每个 90 秒分段完成后会立即开始处理")).toBeTruthy();
  });

  it("speaks of recording segments when no length is configured", () => {
    renderWithProviders(<MonitorPage snapshot={snapshot()} />);
    expect(screen.getByText("每个录制分段完成后会立即开始处理")).toBeTruthy();
    expect(screen.queryByText(/30 分钟/)).toBeNull();
  });

  it("names no recording of a snapshot that is not current", () => {
    const recording = snapshot({ service: { monitor_running: true }, recording: { sessions: [{ ...recordingSession, anchor_name: "晓雨直播间", segment_count: 3 }] } });
    renderWithProviders(
      <ConnectionContext.Provider value={{ kind: "restarting" }}>
        <MonitorPage snapshot={recording} />
      </ConnectionContext.Provider>,
    );
    expect(screen.getByText("正在重新启动生产服务")).toBeTruthy();
    expect(screen.queryByText(/3 个分段/)).toBeNull();
  });

  it("disables every action while the runner is busy", () => {
    renderWithProviders(<MonitorPage snapshot={status} />, { services: testServices({ busy: true }) });
    expect(screen.getByRole("button", { name: "暂停监控" })).toBeDisabled();
    expect(screen.getByRole("button", { name: "重试" })).toBeDisabled();
  });
});

describe("DashboardPage", { timeout: 30_000 }, () => {
  it("opens the review centre on the tab of the card pressed", () => {
    const calls: string[] = [];
    renderWithProviders(
      <DashboardPage snapshot={snapshot()} navigate={(page) => calls.push(`page:${page}`)} setReviewTab={(tab) => calls.push(`tab:${tab}`)} />,
    );
    expect(screen.getByText("自动监控已暂停")).toBeTruthy();
    expect(screen.getByText("晓雨直播间 · 1 位主播")).toBeTruthy();
    expect(screen.getByText("120.5 GB")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: /待确认产品/ }));
    fireEvent.click(screen.getByRole("button", { name: /待验收成片/ }));
    fireEvent.click(screen.getByRole("button", { name: /处理队列/ }));
    expect(calls).toEqual(["tab:products", "page:review", "tab:clips", "page:review", "page:live"]);
  });

  it("shows the backend's processing alert on the pipeline card instead of the waiting line", () => {
    const blocked = { key: "processing_unavailable", level: "error", title: "录播处理暂时无法进行", detail: "录制照常进行，但不会生成确认样片和成片。原因：统一处理锁被占用" };
    renderWithProviders(<DashboardPage snapshot={snapshot({ service: { monitor_running: true }, alerts: [blocked] })} navigate={() => {}} setReviewTab={() => {}} />);
    const card = screen.getByRole("region", { name: "成片处理流程" });
    expect(card.querySelector(".pipeline-alert.level-error")?.textContent).toContain("录播处理暂时无法进行");
    expect(card.textContent).not.toContain("当前没有待处理分段");
  });
});
