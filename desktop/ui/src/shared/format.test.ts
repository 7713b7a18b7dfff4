// @vitest-environment node
import { describe, expect, it } from "vitest";
import { formatBitrate, formatFen, messageTone } from "./format";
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
  ])("%s → %s", (message, tone) => {
    expect(messageTone(message)).toBe(tone);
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
