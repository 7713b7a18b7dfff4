// The review centre's rules that do not need a screen: which sessions the product table lists
// and in what order, the selection of the clip grid, the re-render body and the range edits.
import type { JsonObject, SessionRecord, StatusSnapshot } from "../../bridge/status";
import {
  needsProductDecision,
  pendingClipCount,
  pendingSampleCount,
  productConfirmationEligible,
  unconfirmedProductCount,
} from "../../shared/snapshot";
import { normalizeTimeline, type ClipRange } from "../../shared/timeline";
import type { ReviewItemDetails, ReviewListItem, ReviewPage } from "./api/review";

const isObject = (value: unknown): value is JsonObject => typeof value === "object" && value !== null && !Array.isArray(value);
const num = (value: unknown) => (typeof value === "number" && Number.isFinite(value) ? value : 0);

export interface Sampling {
  sample_count: number;
  passed: number;
  needs_changes: number;
  pending: number;
  ready_to_complete: boolean;
  samples: SampleRecord[];
}

export interface SampleRecord extends JsonObject {
  id?: string;
  segment?: string;
  name?: string;
  /** "12月14日 20:15 场 · 第3段 · 片段1"; `short_label` leaves the live out: "第3段 · 片段1". */
  clip_label?: string;
  short_label?: string;
  decision?: string;
  video?: string;
  video_available?: boolean;
  final_metadata?: string;
  duration?: number;
  product_name?: string;
}

export function samplingOf(session: SessionRecord): Sampling {
  const acceptance = isObject(session.acceptance) ? session.acceptance : {};
  const sampling = isObject(acceptance.sampling) ? acceptance.sampling : {};
  return {
    sample_count: num(sampling.sample_count),
    passed: num(sampling.passed),
    needs_changes: num(sampling.needs_changes),
    pending: num(sampling.pending),
    ready_to_complete: sampling.ready_to_complete === true,
    samples: (Array.isArray(sampling.samples) ? sampling.samples : []).filter(isObject) as SampleRecord[],
  };
}

export interface ProductTable {
  rows: SessionRecord[];
  /** Sessions waiting for their product or their samples: the heading's "场待确认". */
  needingAction: number;
  /** Sessions whose product is not confirmed yet: the strip's "待确认产品", as on the dashboard. */
  unconfirmedProducts: number;
  pendingSamples: number;
  finished: number;
}

const byStartDescending = (a: SessionRecord, b: SessionRecord) => {
  const left = String(a.started_at ?? "");
  const right = String(b.started_at ?? "");
  return left < right ? 1 : left > right ? -1 : 0;
};

export function productTable(snapshot: StatusSnapshot): ProductTable {
  const eligible = (Array.isArray(snapshot.sessions) ? snapshot.sessions : []).filter(
    (session) => isObject(session) && productConfirmationEligible(session),
  );
  const needing = eligible.filter(needsProductDecision).sort(byStartDescending);
  const done = eligible.filter((session) => !needsProductDecision(session)).sort(byStartDescending);
  return {
    rows: [...needing, ...done],
    needingAction: needing.length,
    unconfirmedProducts: unconfirmedProductCount(snapshot),
    pendingSamples: pendingSampleCount(snapshot),
    finished: done.length,
  };
}

export const SAMPLE_STATES: Record<string, string> = { passed: "已通过", needs_changes: "需调整" };
export const sampleState = (decision: unknown) => SAMPLE_STATES[String(decision ?? "")] ?? "待确认";

/** The grid's summary count: the page's own, else the snapshot's. */
export function pendingCount(page: ReviewPage | undefined, snapshot: StatusSnapshot): number {
  if (page && typeof page.pending_total === "number") return page.pending_total;
  return pendingClipCount(snapshot);
}

/**
 * What of the snapshot tells that the clip list may have changed: the review summary, the
 * pending count and the time of the newest clip (the snapshot lists clips newest first). Equal
 * figures mean the list read under them still holds.
 */
export function reviewFigures(snapshot: StatusSnapshot): string {
  const newest = Array.isArray(snapshot.review_items) ? snapshot.review_items[0] : undefined;
  return JSON.stringify([snapshot.review_summary ?? null, pendingClipCount(snapshot), newest?.modified_at ?? null]);
}

/** "全选当前页": clears everything when the page is all selected, else selects exactly the page. */
export function toggleSelectPage(selection: readonly string[], page: readonly ReviewListItem[]): string[] {
  const paths = page.map((item) => item.final_metadata);
  const allSelected = paths.length > 0 && paths.every((path) => selection.includes(path));
  return allSelected ? [] : paths;
}

export function toggleSelected(selection: readonly string[], path: string): string[] {
  return selection.includes(path) ? selection.filter((entry) => entry !== path) : [...selection, path];
}

/** "批量通过" waits while any selected clip of the page still needs its session's product. */
export function batchAcceptBlocked(selection: readonly string[], page: readonly ReviewListItem[]): boolean {
  return page.some((item) => selection.includes(item.final_metadata) && item.acceptance_ready === false);
}

const fieldNumber = (text: string) => {
  const value = Number(text);
  return text.trim() === "" || !Number.isFinite(value) ? 0 : value;
};

export function rerenderBody(
  metadata: string,
  clip: ReviewItemDetails | undefined,
  subtitle: string | undefined,
  startDelta: string,
  endDelta: string,
  editedRanges: ClipRange[] | null,
): JsonObject {
  const multi = isMultiSource(clip);
  const body: JsonObject = {
    final_metadata: metadata,
    subtitle: subtitle ?? (typeof clip?.subtitle === "string" ? clip.subtitle : ""),
    start_delta: multi ? 0 : fieldNumber(startDelta),
    end_delta: multi ? 0 : fieldNumber(endDelta),
  };
  if (multi) body.source_ranges = editedRanges ?? normalizeTimeline(clip?.source_ranges ?? []);
  return body;
}

export function isMultiSource(clip: ReviewItemDetails | undefined): boolean {
  return Boolean(clip?.multi_source === true && Array.isArray(clip.source_ranges) && clip.source_ranges.length > 0);
}

// Edits of the multi-range editor; each result goes through the normaliser.
const MIN_LENGTH = 0.35;
const round3 = (value: number) => Number(value.toFixed(3));

export function setSourceStart(ranges: ClipRange[], index: number, text: string): ClipRange[] {
  const range = ranges[index];
  const end = num(range.source_end);
  const value = fieldNumber(text);
  const start = Math.min(Math.max(0, value), Math.max(0, end - MIN_LENGTH));
  return replace(ranges, index, { ...range, source_start: round3(start) });
}

export function setSourceEnd(ranges: ClipRange[], index: number, text: string): ClipRange[] {
  const range = ranges[index];
  const floor = num(range.source_start) + MIN_LENGTH;
  const value = Number(text);
  const end = text.trim() === "" || !Number.isFinite(value) || value < floor ? floor : value;
  return replace(ranges, index, { ...range, source_end: round3(end) });
}

export function setTransitionType(ranges: ClipRange[], index: number, type: string): ClipRange[] {
  const range = ranges[index];
  const transition = { ...range.transition, type, ...(type === "cut" ? { duration: 0 } : {}) };
  return replace(ranges, index, { ...range, transition });
}

export function setTransitionDuration(ranges: ClipRange[], index: number, text: string): ClipRange[] {
  const range = ranges[index];
  return replace(ranges, index, { ...range, transition: { ...range.transition, duration: Math.max(0, fieldNumber(text)) } });
}

export function setRole(ranges: ClipRange[], index: number, role: string): ClipRange[] {
  return replace(ranges, index, { ...ranges[index], role });
}

export function moveRange(ranges: ClipRange[], index: number, by: -1 | 1): ClipRange[] {
  const target = index + by;
  if (target < 0 || target >= ranges.length) return normalizeTimeline(ranges);
  const next = [...ranges];
  [next[index], next[target]] = [next[target], next[index]];
  return normalizeTimeline(next);
}

export function removeRange(ranges: ClipRange[], index: number): ClipRange[] {
  if (ranges.length <= 2) return normalizeTimeline(ranges);
  return normalizeTimeline(ranges.filter((_, position) => position !== index));
}

function replace(ranges: ClipRange[], index: number, range: ClipRange): ClipRange[] {
  const next = [...ranges];
  next[index] = range;
  return normalizeTimeline(next);
}

/**
 * What a card calls a clip. Every segment's first clip is clip_001_final.mp4, so the file name
 * alone repeats across a season; the live's start, the segment and the clip number do not.
 */
export function clipTitle(item: ReviewListItem): string {
  const label = typeof item.clip_label === "string" ? item.clip_label.trim() : "";
  return label || item.name || "成片";
}
