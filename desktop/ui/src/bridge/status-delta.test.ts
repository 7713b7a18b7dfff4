import { describe, expect, it } from "vitest";
import { shareSnapshot, snapshotTag, wholeSnapshot } from "./status-delta";

describe("shareSnapshot", () => {
  it("keeps the delivered tag on the shared result, and only there", () => {
    const old = wholeSnapshot({ status: "ok", items: [{ id: 1 }], snapshot_tag: "1" }, undefined) as object;
    const next = wholeSnapshot({ status: "ok", items: [{ id: 1 }], at: "2", snapshot_tag: "2" }, undefined) as object;
    const shared = shareSnapshot(old, next) as { items: unknown };
    expect(snapshotTag(shared)).toBe("2");
    expect(shared.items).toBe((old as { items: unknown }).items);
    // An optimistic update goes through the same sharing: the page's own copy has no tag.
    const edited = shareSnapshot(shared, { ...shared, status: "edited" });
    expect(snapshotTag(edited)).toBeUndefined();
  });
});

describe("wholeSnapshot", () => {
  it.each([
    ["a delta without a held snapshot", { unchanged_members: ["status"] }, undefined],
    ["a delta naming a member the page lacks", { unchanged_members: ["status"] }, {}],
    ["a delta whose list is not a list", { unchanged_members: "status" }, { status: "ok" }],
  ])("gives null for %s", (_case, value, held) => {
    expect(wholeSnapshot(value, held)).toBeNull();
  });

  it("passes anything that is not an object on to the snapshot check", () => {
    expect(wholeSnapshot("text", undefined)).toBe("text");
  });
});
