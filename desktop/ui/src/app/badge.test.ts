// @vitest-environment node
import { describe, expect, it } from "vitest";
import { snapshot } from "../testing/fixtures";
import { reviewCounts } from "./badge";

const needing = { session: "/a", product_manual_confirmed: false, acceptance: { sampling: { sample_count: 3 } } };
const sampling = { session: "/b", product_manual_confirmed: true, acceptance: { sampling: { sample_count: 3, pending: 1 } } };
const done = { session: "/c", product_manual_confirmed: true, acceptance: { sampling: { sample_count: 3, pending: 0 } } };

describe("reviewCounts", () => {
  it("adds sessions needing a decision and the pending clip count", () => {
    expect(reviewCounts(snapshot({ sessions: [needing, sampling, done], review_summary: { pending: 4 } }))).toEqual({ products: 2, clips: 4, total: 6 });
  });

  it("counts undecided review items when the summary has no pending count", () => {
    const value = snapshot({
      review_items: [{ review_status: "pending" }, { review_status: "accepted" }, { review_status: "rejected" }, { review_status: "completed" }, {}],
    });
    delete (value as Record<string, unknown>).review_summary;
    expect(reviewCounts(value)).toEqual({ products: 0, clips: 2, total: 2 });
  });
});
