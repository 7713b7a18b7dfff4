import { act, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { snapshot } from "../../testing/fixtures";
import { renderWithProviders, testServices } from "../../testing/render-with-providers";
import { DashboardPage } from "./components/DashboardPage";

const T0 = new Date("2026-03-01T12:00:00Z");
const at = (seconds: number) => new Date(T0.getTime() + seconds * 1000).toISOString();

const show = (status: ReturnType<typeof snapshot>) =>
  renderWithProviders(<DashboardPage snapshot={status} navigate={() => {}} setReviewTab={() => {}} />, { services: testServices() });

// The figures of a live and of a running stage run on from the snapshot's own seconds between
// polls, from the moment a recording begins: none stands still until the next poll.
describe("DashboardPage live figures", { timeout: 30_000 }, () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval", "Date"] });
    vi.setSystemTime(T0);
  });
  afterEach(() => vi.useRealTimers());

  it("runs a stage's elapsed time on and hides a remaining time that has run out", () => {
    show(
      snapshot({
        generated_at: at(0),
        processing: {
          active: true,
          stage: "rendering",
          stage_label: "成片渲染",
          progress: { percent: 71, detail: "已完成 1/4 条成片", elapsed: "2分00秒", elapsed_seconds: 120, eta: "0分03秒", eta_seconds: 3 },
        },
      }),
    );
    expect(screen.getByText("已用 2分00秒 · 预计剩余 3秒")).toBeTruthy();
    act(() => vi.advanceTimersByTime(2000));
    expect(screen.getByText("已用 2分02秒 · 预计剩余 1秒")).toBeTruthy();
    act(() => vi.advanceTimersByTime(2000));
    expect(screen.getByText("已用 2分04秒")).toBeTruthy();
  });

  it("counts a live's length and its finished segments as the snapshot gives them", () => {
    show(
      snapshot({
        generated_at: at(0),
        service: { monitor_running: true },
        processing: { active: false },
        recording: { active: true, count: 1, sessions: [{ session: "/r/s", anchor_name: "小店", started_at: at(-6 * 60), segment_count: 4 }] },
      }),
    );
    expect(screen.getByText("小店 正在直播录制 · 已录制 6分钟 · 已生成 4 个分段")).toBeTruthy();
    act(() => vi.advanceTimersByTime(60_000));
    expect(screen.getByText("小店 正在直播录制 · 已录制 7分钟 · 已生成 4 个分段")).toBeTruthy();
  });

  it("counts a live's first minute in seconds, second by second, then in minutes", () => {
    show(
      snapshot({
        generated_at: at(0),
        service: { monitor_running: true },
        processing: { active: false },
        recording: { active: true, count: 1, sessions: [{ session: "/r/s", anchor_name: "小店", started_at: at(-5), segment_count: 0 }] },
      }),
    );
    expect(screen.getByText("小店 正在直播录制 · 已录制 5秒 · 已生成 0 个分段")).toBeTruthy();
    act(() => vi.advanceTimersByTime(1000));
    expect(screen.getByText("小店 正在直播录制 · 已录制 6秒 · 已生成 0 个分段")).toBeTruthy();
    act(() => vi.advanceTimersByTime(54_000));
    expect(screen.getByText("小店 正在直播录制 · 已录制 1分钟 · 已生成 0 个分段")).toBeTruthy();
  });

  it("keeps no timer while nothing moves", () => {
    show(snapshot({ service: { monitor_running: true }, processing: { active: false }, recording: { active: false, count: 0, sessions: [] } }));
    expect(vi.getTimerCount()).toBe(0);
  });
});
