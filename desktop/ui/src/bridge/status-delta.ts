// The status snapshot as the shell delivers it: whole the first time, then only the members
// that changed since the snapshot the page says it holds. The page names what it holds by the
// tag that came with it; a copy the page changed itself (an optimistic update) has no tag and
// is answered whole, so nothing the page made up survives a poll.
import { replaceEqualDeep } from "@tanstack/react-query";
import type { JsonObject } from "./status";

const TAG = "snapshot_tag";
const UNCHANGED = "unchanged_members";

const tags = new WeakMap<object, string>();

/** The tag of a snapshot exactly as delivered, else undefined. */
export function snapshotTag(snapshot: unknown): string | undefined {
  return typeof snapshot === "object" && snapshot !== null ? tags.get(snapshot) : undefined;
}

/**
 * The whole snapshot from a reply: a delta takes its unchanged members from `held`, the
 * snapshot whose tag the request sent. Null when a delta does not fit what the page holds.
 */
export function wholeSnapshot(value: unknown, held: JsonObject | undefined): unknown {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return value;
  const { [TAG]: tag, [UNCHANGED]: unchanged, ...members } = value as JsonObject;
  if (unchanged !== undefined) {
    if (!held || !Array.isArray(unchanged)) return null;
    for (const name of unchanged) {
      if (typeof name !== "string" || !(name in held)) return null;
      members[name] = held[name];
    }
  }
  if (typeof tag === "string") tags.set(members, tag);
  return members;
}

/** TanStack's structural sharing that keeps the delivered tag on the shared result. */
export function shareSnapshot(old: unknown, next: unknown): unknown {
  const shared = replaceEqualDeep(old, next);
  const tag = snapshotTag(next);
  if (tag !== undefined && typeof shared === "object" && shared !== null) tags.set(shared, tag);
  return shared;
}
