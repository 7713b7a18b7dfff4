// @vitest-environment node
import { describe, expect, it } from "vitest";
import { eventCategory, filterEvents, resultClass, type AuditEvent } from "./audit-rules";

describe("audit result class", () => {
  it.each([
    [{ action: "payout.request", metadata: { result_status: "pending_review" } }, "warning"],
    [{ action: "affiliate.rejected", metadata: { status: "pending_review" } }, "failure"],
    [{ action: "auth.login", metadata: { result_status: "OK", status: "failed" } }, "success"],
    [{ action: "auth.login", metadata: { status: { nested: "failed" }, result: "error" } }, "failure"],
    [{ action: "sync.push", metadata: { result: false } }, "success"],
    [{ action: "job.run", metadata: { status: "等待处理" } }, "warning"],
    [{ action: "config.cancelled", metadata: null }, "failure"],
    [{ action: "legal.accept" }, "success"],
  ] as [AuditEvent, string][])("%j is %s", (event, expected) => {
    expect(resultClass(event)).toBe(expected);
  });
});

describe("audit category", () => {
  it.each([
    [" Affiliate.promote ", "用户与管理员操作"],
    ["recording.start", "客户端自动动作"],
    ["cloud.push", "云端同步"],
    ["payout.sent", "后台任务"],
    ["authx", "其他操作"],
    [undefined, "其他操作"],
  ])("%j → %s", (action, expected) => {
    expect(eventCategory(action)).toBe(expected);
  });
});

describe("audit filters", () => {
  const events: AuditEvent[] = [
    { id: 1, action: "auth.login", actor_name: "Admin Wang", actor_phone: "138****0001", metadata: { status: "ok" } },
    { id: 2, action: "payout.failed", actor_name: "", actor_phone: "139****0002", metadata: {} },
    { id: 3, action: "review.pending", actor_name: "小李", metadata: { status: "pending" } },
  ];
  const ids = (actor: string, action: string, result: "all" | "success" | "warning" | "failure") =>
    filterEvents(events, { actor, action, result }).map((event) => event.id);

  it("matches the trimmed, lower-cased texts and the result class, keeping the reply's order", () => {
    expect(ids("", "", "all")).toEqual([1, 2, 3]);
    expect(ids("  wang ", "", "all")).toEqual([1]);
    expect(ids("0002", "PAYOUT", "all")).toEqual([2]);
    expect(ids("", "", "failure")).toEqual([2]);
    expect(ids("", "", "warning")).toEqual([3]);
    expect(ids("小李", "auth", "all")).toEqual([]);
  });
});
