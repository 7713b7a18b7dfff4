// @vitest-environment node
import { describe, expect, it } from "vitest";
import { RERENDER_START_LIMIT_MS, rerenderOutcome, type RerenderWatch } from "./rerender-watch";

const watch: RerenderWatch = { metadata: "/m/clip_1_final.json", requestedBefore: "2026-03-01T10:00:00Z", since: 1_000 };
const NEW = "2026-03-01T12:00:00Z";

describe("rerenderOutcome", () => {
  it.each([
    ["the job has not written its start yet", { status: "completed", requested_at_utc: watch.requestedBefore }, 2_000, null],
    ["nothing read yet", undefined, 2_000, null],
    ["running", { status: "processing", requested_at_utc: NEW }, 2_000, null],
    ["done", { status: "completed", requested_at_utc: NEW }, 9_000, { tone: "success", text: "成片已重新生成并通过质检" }],
    ["done, waiting for acceptance", { status: "pending", requested_at_utc: NEW }, 9_000, { tone: "success", text: "成片已重新生成并通过质检" }],
    [
      "failed with a reason the seller can read",
      { status: "failed", requested_at_utc: NEW, error: "单条成片重新生成后质检未通过：画面黑屏" },
      9_000,
      { tone: "error", text: "成片重新生成失败：单条成片重新生成后质检未通过：画面黑屏" },
    ],
    [
      "failed with library wording",
      { status: "failed", requested_at_utc: NEW, error: "ffmpeg exited with code 1: Invalid argument" },
      9_000,
      { tone: "error", text: "成片重新生成失败，请稍后重试" },
    ],
    [
      "never began",
      { status: "completed", requested_at_utc: watch.requestedBefore },
      watch.since + RERENDER_START_LIMIT_MS,
      { tone: "error", text: "成片重新生成没有开始，请检查调整后重试" },
    ],
  ])("%s", (_name, review, now, outcome) => {
    expect(rerenderOutcome(review, watch, now)).toEqual(outcome);
  });

  it("counts a first re-render of a clip that never had one", () => {
    const first: RerenderWatch = { ...watch, requestedBefore: null };
    expect(rerenderOutcome({ status: "pending" }, first, 2_000)).toBeNull();
    expect(rerenderOutcome({ status: "completed", requested_at_utc: NEW }, first, 2_000)?.tone).toBe("success");
  });
});
