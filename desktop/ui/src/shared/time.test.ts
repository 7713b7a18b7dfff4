// @vitest-environment node
import { describe, expect, it, vi } from "vitest";
import { beijingDayStart, beijingToday, dateRangePreset, formatDateTime, recordingLength, sessionStart } from "./time";

describe("formatDateTime", () => {
  it.each([
    ["2026-01-31T16:30:00Z", "2026-02-01 00:30"],
    ["2026-03-02T09:05:33+08:00", "2026-03-02 09:05"],
    ["not a date", "not a date"],
    ["", "—"],
  ])("%s → %s", (value, shown) => {
    expect(formatDateTime(value)).toBe(shown);
  });

  it("shows nothing as a dash", () => {
    expect(formatDateTime(null)).toBe("—");
    expect(formatDateTime(undefined)).toBe("—");
  });
});

describe("Beijing days", () => {
  it("names the Beijing day of an instant", () => {
    expect(beijingToday(new Date("2026-01-31T16:30:00Z"))).toBe("2026-02-01");
    expect(beijingToday(new Date("2026-01-31T15:59:59Z"))).toBe("2026-01-31");
  });

  it("starts a day at Beijing midnight", () => {
    expect(beijingDayStart("2026-03-02")).toBe("2026-03-02T00:00:00+08:00");
  });
});

describe("dateRangePreset", () => {
  const now = new Date("2026-03-02T02:00:00Z"); // 10:00 on 2026-03-02 in Beijing
  it.each([
    ["today", "2026-03-01T16:00:00.000Z", "2026-03-02T16:00:00.000Z", "2026-03-02（北京时间）"],
    ["month", "2026-02-28T16:00:00.000Z", "2026-03-31T16:00:00.000Z", "2026-03（北京时间）"],
    ["3days", "2026-02-27T16:00:00.000Z", "2026-03-02T16:00:00.000Z", "2026-02-28 至 2026-03-02"],
    ["7days", "2026-02-23T16:00:00.000Z", "2026-03-02T16:00:00.000Z", "2026-02-24 至 2026-03-02"],
    ["30days", "2026-01-31T16:00:00.000Z", "2026-03-02T16:00:00.000Z", "2026-02-01 至 2026-03-02"],
  ])("%s", (preset, startAt, endAt, label) => {
    expect(dateRangePreset(preset, undefined, undefined, now)).toEqual({ startAt, endAt, label });
  });

  it("rolls December into January", () => {
    const range = dateRangePreset("month", undefined, undefined, new Date("2026-12-15T00:00:00Z"));
    expect(range.endAt).toBe("2026-12-31T16:00:00.000Z");
    expect(range.label).toBe("2026-12（北京时间）");
  });

  it("takes a custom range of whole days", () => {
    expect(dateRangePreset("custom", "2026-02-01", "2026-02-03", now)).toEqual({
      startAt: "2026-01-31T16:00:00.000Z",
      endAt: "2026-02-03T16:00:00.000Z",
      label: "2026-02-01 至 2026-02-03",
    });
    expect(dateRangePreset("custom", "2026-02-01", undefined, now).label).toBe("2026-02-01（北京时间）");
    expect(dateRangePreset("custom", undefined, undefined, now).label).toBe("2026-03-02（北京时间）");
  });
});

describe("sessionStart", () => {
  it.each([
    [{ started_at: "2026-01-31T16:30:00Z", session_id: "x" }, "2026-02-01 00:30"],
    [{ session_id: "2026-03-02_09-05-33" }, "2026-03-02 09:05"],
    [{ session_id: "2026-03-02_09-05_room7" }, "2026-03-02 09:05"],
    [{ session_id: "room7-live" }, "room7-live"],
    [{ started_at: null, session_id: "" }, ""],
  ])("%j", (session, shown) => {
    // This computer runs on Beijing time here; the next case moves it.
    vi.stubEnv("TZ", "Asia/Shanghai");
    expect(sessionStart(session)).toBe(shown);
  });

  it("shows a start named by the machine's local time in Beijing time", () => {
    vi.stubEnv("TZ", "America/New_York");
    expect(sessionStart({ session_id: "2026-03-02_09-05-33_123456" })).toBe("2026-03-02 22:05");
    expect(sessionStart({ started_at: "2026-03-02T09:05:33-05:00", session_id: "x" })).toBe("2026-03-02 22:05");
  });
});

describe("recordingLength", () => {
  const now = new Date("2026-03-02T10:00:00Z");
  it.each([
    [new Date(now.getTime() - 3700_000).toISOString(), "1小时1分钟"],
    [new Date(now.getTime() - 5_000).toISOString(), "5秒"],
    [new Date(now.getTime() - 59_000).toISOString(), "59秒"],
    [new Date(now.getTime() - 60_000).toISOString(), "1分钟"],
    [new Date(now.getTime() - 5 * 60_000).toISOString(), "5分钟"],
    [new Date(now.getTime() + 60_000).toISOString(), "0秒"],
    [null, "正在录制"],
    ["soon", "正在录制"],
  ])("%s → %s", (start, shown) => {
    expect(recordingLength(start, now)).toBe(shown);
  });
});
