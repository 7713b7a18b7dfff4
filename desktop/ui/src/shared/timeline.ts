// Lays the ranges of a multi-range clip end to end on the clip's own time line.

export interface Transition {
  type?: string;
  duration?: number;
  audio_crossfade_ms?: number;
  [key: string]: unknown;
}

export interface ClipRange {
  source_start: number;
  source_end: number;
  role?: string;
  transition?: Transition;
  output_start?: number;
  output_end?: number;
  [key: string]: unknown;
}

const MIN_LENGTH = 0.35;
const MAX_TRANSITION = 0.8;
const MAX_CROSSFADE_MS = 500;

const clamp = (value: number, low: number, high: number) => Math.min(high, Math.max(low, value));
const round3 = (value: number) => Number(value.toFixed(3));
const finite = (value: unknown) => (typeof value === "number" && Number.isFinite(value) ? value : 0);

export function normalizeTimeline(ranges: readonly ClipRange[]): ClipRange[] {
  let previousEnd = 0;
  return ranges.map((range, index) => {
    const length = Math.max(MIN_LENGTH, finite(range.source_end) - finite(range.source_start));
    let role = range.role;
    let transition: Transition;
    if (index === 0) {
      role = "hook";
      transition = { ...range.transition, type: "none", duration: 0, audio_crossfade_ms: 0 };
    } else {
      const given = range.transition ?? {};
      transition = {
        ...given,
        duration: clamp(finite(given.duration), 0, Math.min(MAX_TRANSITION, length / 3)),
        audio_crossfade_ms: clamp(finite(given.audio_crossfade_ms), 0, MAX_CROSSFADE_MS),
      };
    }
    const start = index === 0 ? 0 : Math.max(0, previousEnd - (transition.duration ?? 0));
    const end = start + length;
    previousEnd = end;
    return { ...range, role, transition, output_start: round3(start), output_end: round3(end) };
  });
}
