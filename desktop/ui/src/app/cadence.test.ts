// @vitest-environment node
import { describe, expect, it } from "vitest";
import { idleSnapshot, monitoringSnapshot, processingSnapshot, recordingSession, snapshot } from "../testing/fixtures";
import { expectMonitor, startupTimeoutSeconds, statusInterval } from "./cadence";

describe("statusInterval", () => {
  const withoutRecordingKey = (() => {
    const value = snapshot({ service: { monitor_running: true }, sessions: [{ ...recordingSession, status: "Recording" }] });
    delete (value as Record<string, unknown>).recording;
    return value;
  })();

  it.each([
    ["no snapshot yet", undefined, false, 1000],
    ["no snapshot, start failed", undefined, true, false],
    ["processing", processingSnapshot, false, 5000],
    ["one recording session", snapshot({ service: { monitor_running: true }, recording: { sessions: [recordingSession] } }), false, 5000],
    ["monitoring, empty recording list", snapshot({ service: { monitor_running: true }, recording: { sessions: [] } }), false, 30_000],
    ["no recording key, a session in status Recording", withoutRecordingKey, false, 5000],
    ["monitoring", monitoringSnapshot, false, 30_000],
    ["idle", idleSnapshot, false, 60_000],
    ["idle after a failed start still polls", idleSnapshot, true, 60_000],
  ])("%s", (_name, value, failed, interval) => {
    expect(statusInterval(value, failed)).toBe(interval);
  });
});

describe("statusInterval after a start or stop and after a failed fetch", () => {
  const at = 1_000_000;
  const stop = expectMonitor(false, at);
  const start = expectMonitor(true, at);
  it.each([
    ["stop asked, the snapshot still monitoring", monitoringSnapshot, { expectation: stop, now: at + 1000 }, 1000],
    ["stop asked, the snapshot shows it", idleSnapshot, { expectation: stop, now: at + 1000 }, 60_000],
    ["start asked, the snapshot still paused", idleSnapshot, { expectation: start, now: at + 14_999 }, 1000],
    ["start asked, 15 s passed", idleSnapshot, { expectation: start, now: at + 15_000 }, 60_000],
    ["monitoring, the last fetch failed", monitoringSnapshot, { lastFetchFailed: true }, 5000],
    ["idle, the last fetch failed", idleSnapshot, { lastFetchFailed: true }, 5000],
    ["processing, the last fetch failed", processingSnapshot, { lastFetchFailed: true }, 5000],
  ])("%s", (_name, value, conditions, interval) => {
    expect(statusInterval(value, false, conditions)).toBe(interval);
  });
});

describe("startupTimeoutSeconds", () => {
  it.each([
    [undefined, 35],
    [{}, 35],
    [{ startup_timeout_seconds: 90 }, 90],
    [{ startup_timeout_seconds: "90" }, 35],
    [{ startup_timeout_seconds: 0 }, 35],
  ])("%j → %d", (runtime, seconds) => {
    expect(startupTimeoutSeconds(runtime)).toBe(seconds);
  });
});
