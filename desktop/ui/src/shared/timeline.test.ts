// @vitest-environment node
import { describe, expect, it } from "vitest";
import { normalizeTimeline } from "./timeline";

describe("normalizeTimeline", () => {
  it("clamps a long transition and overlaps the ranges by it", () => {
    const [first, second] = normalizeTimeline([
      { source_start: 10, source_end: 15, role: "benefit", transition: { type: "fade", duration: 1, audio_crossfade_ms: 200 } },
      { source_start: 30, source_end: 35, role: "proof", transition: { type: "fade", duration: 2, audio_crossfade_ms: 900 } },
    ]);
    expect(first).toMatchObject({ role: "hook", transition: { type: "none", duration: 0, audio_crossfade_ms: 0 }, output_start: 0, output_end: 5 });
    expect(second).toMatchObject({ role: "proof", transition: { type: "fade", duration: 0.8, audio_crossfade_ms: 500 }, output_start: 4.2, output_end: 9.2 });
  });

  it("counts a very short range as 0.35 s and caps its transition at a third of it", () => {
    const [, second] = normalizeTimeline([
      { source_start: 0, source_end: 3 },
      { source_start: 5, source_end: 5.1, transition: { type: "fade", duration: 0.5 } },
    ]);
    expect(second.transition?.duration).toBeCloseTo(0.35 / 3, 10);
    expect(second.output_end! - second.output_start!).toBeCloseTo(0.35, 3);
  });

  it("keeps other fields, treats a missing duration as none and never starts below 0", () => {
    const [first, second] = normalizeTimeline([
      { source_start: 0, source_end: 0.2, clip_id: "c1" },
      { source_start: 1, source_end: 2, transition: { type: "cut" } },
    ]);
    expect(first.clip_id).toBe("c1");
    expect(first.output_end).toBe(0.35);
    expect(second.output_start).toBe(0.35);
    expect(second.transition).toMatchObject({ type: "cut", duration: 0, audio_crossfade_ms: 0 });
  });

  it("rounds stored times to three decimals but chains the unrounded ends", () => {
    const ranges = normalizeTimeline([
      { source_start: 0, source_end: 1.0004 },
      { source_start: 0, source_end: 1.0004 },
      { source_start: 0, source_end: 1.0004 },
    ]);
    expect(ranges.map((range) => range.output_end)).toEqual([1, 2.001, 3.001]);
  });
});
