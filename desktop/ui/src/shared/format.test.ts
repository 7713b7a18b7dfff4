// @vitest-environment node
import { describe, expect, it } from "vitest";
import { fileNameOf, formatBitrate, formatFen, messageTone } from "./format";
import { modelPurposeLabel, payoutStatusLabel, statusLabel } from "./labels";

describe("formatBitrate", () => {
  it.each([
    [2_500_000, "2.50 Mbps"],
    [1_000_000, "1.00 Mbps"],
    [799_600, "800 Kbps"],
    ["4000", "4 Kbps"],
    [0, "—"],
    [-5, "—"],
    [null, "—"],
    ["fast", "—"],
  ])("%j → %s", (value, shown) => {
    expect(formatBitrate(value)).toBe(shown);
  });
});

describe("messageTone", () => {
  it.each([
    ["设置已保存", "success"],
    ["保存失败", "error"],
    ["已完成，但部分无法同步", "error"],
    ["与云端保持一致", "success"],
    ["正在排队", "info"],
    ["请求超时，请稍后重试", "error"],
    ["本机生产服务响应超时，请稍后重试", "error"],
    ["操作过于频繁，请稍后重试", "error"],
    ["手机号或密码不正确", "error"],
  ])("%s → %s", (message, tone) => {
    expect(messageTone(message)).toBe(tone);
  });
});

describe("fileNameOf", () => {
  it.each([
    ["/home/seller/Videos/Vosketra/成品/诊断报告/Vosketra-support-20260301.zip", "Vosketra-support-20260301.zip"],
    ["C:\\Users\\A\\exports\\Vosketra-startup-diagnostics-1.json", "Vosketra-startup-diagnostics-1.json"],
    ["plain.zip", "plain.zip"],
    [undefined, ""],
  ])("%s → %s", (path, name) => {
    expect(fileNameOf(path)).toBe(name);
  });
});

describe("labels", () => {
  it("names known values and passes unknown ones", () => {
    expect(statusLabel("queued")).toBe("等待");
    expect(statusLabel("no_clips")).toBe("无合格片段");
    expect(statusLabel("paused")).toBe("paused");
    expect(modelPurposeLabel("opening_review")).toBe("前5秒商业复核");
    expect(modelPurposeLabel("other")).toBe("other");
    expect(statusLabel("toString")).toBe("toString");
  });

  it("shows an unknown payout status as processing", () => {
    expect(payoutStatusLabel("paid")).toBe("已到账");
    expect(payoutStatusLabel("mystery")).toBe("处理中");
  });

  it("shows fen as yuan", () => {
    expect(formatFen(12345)).toBe("¥123.45");
  });
});
