// @vitest-environment node
import { describe, expect, it, vi } from "vitest";
import { sellerLogLine } from "./log-lines";

describe("sellerLogLine", () => {
  it.each([
    ["2026-03-01 20:15:07 | INFO | 检测到主播开播，开始录制", "03-01 20:15:07 检测到主播开播，开始录制"],
    ["2026-03-01 20:15:07 | WARNING | 直播源检测受限", "03-01 20:15:07 直播源检测受限"],
    ["2026-03-01 23:59:59 | INFO | 收到停止信号：SIGTERM", "03-01 23:59:59 收到停止信号"],
    ["2026-03-01 08:00:00 | ERROR | 录制进程结束（SIGKILL），正在重试", "03-01 08:00:00 录制进程结束，正在重试"],
    ["正在渲染 42% · 预计剩余 3 分钟", "正在渲染 42% · 预计剩余 3 分钟"],
  ])("%s", (line, shown) => {
    // This computer runs on Beijing time here; the next case moves it.
    vi.stubEnv("TZ", "Asia/Shanghai");
    expect(sellerLogLine(line)).toBe(shown);
  });

  it("shows the machine's local time in Beijing time", () => {
    vi.stubEnv("TZ", "UTC");
    expect(sellerLogLine("2026-03-01 20:15:07 | INFO | 分段完成")).toBe("03-02 04:15:07 分段完成");
  });
});
