// @vitest-environment node
import { describe, expect, it } from "vitest";
import { snapshot } from "../testing/fixtures";
import { checkStatusSnapshot, statusSchemaFault } from "./status";

function without(path: string) {
  const value = snapshot() as unknown as Record<string, Record<string, unknown>>;
  const [head, tail] = path.split(".");
  if (tail) delete value[head][tail];
  else delete value[head];
  return value;
}

describe("status schema check", () => {
  it("accepts the fixture and keeps extra keys", () => {
    const value = { ...snapshot(), extra: { nested: 1 } };
    expect(checkStatusSnapshot(value)).toBe(value);
  });

  it.each(["status", "service.monitor_running", "disk.free_gb", "tasks_summary.total", "processing.active", "sessions", "alerts", "account.setup_completed"])(
    "rejects a snapshot without %s",
    (path) => {
      expect(statusSchemaFault(without(path))).toBe(path);
    },
  );

  it.each([
    ["service.monitor_running as text", { service: { monitor_running: "true" } }, "service.monitor_running"],
    ["free_gb as text", { disk: { free_gb: "12" } }, "disk.free_gb"],
    ["review_items as object", { review_items: {} }, "review_items"],
    ["account as array", { account: [] }, "account.required"],
  ])("rejects %s", (_name, patch, fault) => {
    expect(statusSchemaFault({ ...snapshot(), ...patch })).toBe(fault);
  });

  it("rejects non-objects", () => {
    for (const value of [null, [], "ok", 1]) expect(statusSchemaFault(value)).toBe("snapshot");
  });

  it("throws a text the mapping shows as the generic failure", () => {
    expect(() => checkStatusSnapshot({})).toThrow(/^status snapshot rejected/);
  });
});
