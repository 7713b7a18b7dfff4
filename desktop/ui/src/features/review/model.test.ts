import { describe, expect, it } from "vitest";
import { snapshot } from "../../testing/fixtures";
import { clipDetails, clipItem, multiRanges, sampledSession } from "../../testing/fixtures/main-road";
import { normalizeTimeline } from "../../shared/timeline";
import {
  batchAcceptBlocked,
  moveRange,
  productTable,
  removeRange,
  rerenderBody,
  reviewFigures,
  setSourceEnd,
  setSourceStart,
  setTransitionDuration,
  setTransitionType,
  toggleSelectPage,
} from "./model";

describe("product confirmation table", () => {
  it("lists eligible sessions, those needing action first, newest first within each group", () => {
    const status = snapshot({
      sessions: [
        sampledSession("2026-03-01_20-00-00", { product_manual_confirmed: true, acceptance: { product_confirmation: { eligible: true }, sampling: { sample_count: 3, pending: 0, passed: 3 } } }),
        sampledSession("2026-03-02_20-00-00"),
        sampledSession("2026-03-03_20-00-00", { acceptance: { product_confirmation: { eligible: false }, sampling: { sample_count: 3 } } }),
        sampledSession("2026-03-04_20-00-00", { acceptance: { sampling: { sample_count: 1, pending: 1 } } }),
        sampledSession("2026-03-05_20-00-00", { acceptance: { sampling: { sample_count: 0 } } }),
      ],
    });
    const table = productTable(status);
    expect(table.rows.map((row) => row.session_id)).toEqual(["2026-03-04_20-00-00", "2026-03-02_20-00-00", "2026-03-01_20-00-00"]);
    expect([table.needingAction, table.pendingSamples, table.finished]).toEqual([2, 3, 1]);
  });
});

describe("review figures", () => {
  const base = { review_summary: { all: 3, pending: 2 }, review_items: [clipItem(3, { modified_at: "2026-03-01T21:33:00+08:00" }), clipItem(2)] };
  it.each<[string, Record<string, unknown>, boolean]>([
    ["another clip decided", { review_summary: { all: 3, pending: 1 } }, true],
    ["a decided clip deleted", { review_summary: { all: 2, pending: 2 } }, true],
    ["a newer clip listed", { review_items: [clipItem(4, { modified_at: "2026-03-01T21:34:00+08:00" }), ...base.review_items] }, true],
    ["other parts of the snapshot", { service: { monitor_running: true }, sessions: [sampledSession("2026-03-02_20-00-00")] }, false],
  ])("move with %s", (_name, patch, moved) => {
    expect(reviewFigures(snapshot({ ...base, ...patch })) !== reviewFigures(snapshot(base))).toBe(moved);
  });
  it("count the listed undecided clips where the snapshot has no summary", () => {
    const status = (states: string[]) => {
      const value = snapshot({ review_items: states.map((review_status, n) => clipItem(n, { review_status })) });
      delete (value as Record<string, unknown>).review_summary;
      return reviewFigures(value);
    };
    expect(status(["pending", "pending"])).not.toBe(status(["pending", "accepted"]));
  });
});

describe("clip selection", () => {
  const page = [clipItem(1), clipItem(2, { acceptance_ready: false }), clipItem(3)];
  it("selects exactly the page, or clears everything when the page is all selected", () => {
    expect(toggleSelectPage(["elsewhere"], page)).toEqual(page.map((item) => item.final_metadata));
    expect(toggleSelectPage([...page.map((item) => item.final_metadata), "elsewhere"], page)).toEqual([]);
  });
  it("blocks 批量通过 while a selected clip of the page needs its product", () => {
    expect(batchAcceptBlocked([page[0].final_metadata], page)).toBe(false);
    expect(batchAcceptBlocked([page[0].final_metadata, page[1].final_metadata], page)).toBe(true);
  });
});

describe("re-render body", () => {
  it("sends the deltas and no ranges for a single-source clip", () => {
    expect(rerenderBody("/m.json", clipDetails(), undefined, "-1.5", "", null)).toEqual({
      final_metadata: "/m.json",
      subtitle: "第一句\n第二句",
      start_delta: -1.5,
      end_delta: 0,
    });
    expect(rerenderBody("/m.json", undefined, undefined, "0", "0", null).subtitle).toBe("");
  });
  it("sends zero deltas and the clip's normalised ranges for a multi-source clip", () => {
    const clip = clipDetails({ multi_source: true, source_ranges: multiRanges });
    const body = rerenderBody("/m.json", clip, "改过的", "3", "4", null);
    expect(body).toMatchObject({ subtitle: "改过的", start_delta: 0, end_delta: 0 });
    expect(body.source_ranges).toEqual(normalizeTimeline(multiRanges));
    const edited = removeRange(normalizeTimeline(multiRanges), 2);
    expect(rerenderBody("/m.json", clip, "", "0", "0", edited).source_ranges).toBe(edited);
  });
});

describe("range edits", () => {
  const ranges = normalizeTimeline(multiRanges);
  it.each([
    ["12", 12],
    ["14", 13.65],
    ["-3", 0],
    ["", 0],
  ])("原片开始 %s on a range 10..14 gives %s", (typed, start) => {
    expect(setSourceStart(ranges, 0, typed)[0].source_start).toBe(start);
  });
  it.each([
    ["5.1", 5.35],
    ["", 5.35],
    ["9", 9],
  ])("原片结束 %s on a range starting at 5 gives %s", (typed, end) => {
    expect(setSourceEnd(ranges, 1, typed)[1].source_end).toBe(end);
  });
  it("clamps a transition to 0.8 s and to a third of a 1.5 s range", () => {
    const long = setSourceEnd(ranges, 1, "9");
    expect(setTransitionDuration(long, 1, "0.9")[1].transition?.duration).toBe(0.8);
    expect(setTransitionDuration(ranges, 1, "0.9")[1].transition?.duration).toBe(0.5);
    expect(setTransitionType(ranges, 1, "cut")[1].transition).toMatchObject({ type: "cut", duration: 0 });
  });
  it("keeps two ranges at least and the first as the hook without a transition", () => {
    const two = removeRange(ranges, 2);
    expect(two).toHaveLength(2);
    expect(removeRange(two, 0)).toHaveLength(2);
    const moved = moveRange(ranges, 1, -1);
    expect(moved[0]).toMatchObject({ segment_id: "part-003", role: "hook", transition: { type: "none", duration: 0 } });
    expect(moved[1].provenance).toEqual({ a: 1 });
  });
});
