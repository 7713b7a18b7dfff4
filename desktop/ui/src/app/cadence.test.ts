// @vitest-environment node
import { describe, expect, it } from "vitest";
import { idleSnapshot, monitoringSnapshot, processingSnapshot, recordingSession, snapshot } from "../testing/fixtures";
import { startupTimeoutSeconds, statusInterval } from "./cadence";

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
