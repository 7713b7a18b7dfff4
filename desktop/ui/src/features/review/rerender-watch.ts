// A re-render runs in the background after its request has been answered. These rules follow
// one clip's review state until the job has ended, so the seller learns whether it worked.
import { useQuery, useQueryClient } from "@tanstack/react-query";
import { GENERIC_FAILURE, shownErrorText } from "../../bridge/errors";
import type { JsonObject } from "../../bridge/status";

/** One re-render being followed. */
export interface RerenderWatch {
  metadata: string;
  /** The clip's `review.requested_at_utc` before this request; a new value means the job began. */
  requestedBefore: string | null;
  /** When the request was answered (ms since 1970). */
  since: number;
}

export interface RerenderOutcome {
  tone: "success" | "error";
  text: string;
}

export const RERENDER_POLL_MS = 3000;
// The job writes its start within moments of the request; a job that has not after a minute
// failed before it began (its reason is only in the log).
export const RERENDER_START_LIMIT_MS = 60_000;

const text = (value: unknown) => (typeof value === "string" ? value : "");

/** The job's end as the seller is told it, or null while it has not ended. */
export function rerenderOutcome(review: unknown, watch: RerenderWatch, now: number): RerenderOutcome | null {
  const state = typeof review === "object" && review !== null ? (review as JsonObject) : {};
  const requested = text(state.requested_at_utc);
  const began = requested !== "" && requested !== (watch.requestedBefore ?? "");
  if (!began) {
    return now - watch.since >= RERENDER_START_LIMIT_MS
      ? { tone: "error", text: "成片重新生成没有开始，请检查调整后重试" }
      : null;
  }
  const status = text(state.status);
  if (status === "processing") return null;
  if (status === "failed") {
    const reason = shownErrorText(text(state.error));
    return { tone: "error", text: reason === GENERIC_FAILURE ? "成片重新生成失败，请稍后重试" : `成片重新生成失败：${reason}` };
  }
  return { tone: "success", text: "成片已重新生成并通过质检" };
}

const WATCHES_KEY = ["review-rerenders"] as const;

/** The re-renders being followed, kept in the query cache for the page's lifetime. */
export function useRerenderWatches(): RerenderWatch[] {
  return useQuery<RerenderWatch[]>({ queryKey: WATCHES_KEY, queryFn: () => [], initialData: [], staleTime: Infinity, enabled: false })
    .data;
}

export function useRerenderWatchList() {
  const client = useQueryClient();
  const update = (change: (list: RerenderWatch[]) => RerenderWatch[]) =>
    client.setQueryData<RerenderWatch[]>(WATCHES_KEY, (list) => change(list ?? []));
  return {
    follow: (watch: RerenderWatch) => update((list) => [...list.filter((entry) => entry.metadata !== watch.metadata), watch]),
    end: (metadata: string) => update((list) => list.filter((entry) => entry.metadata !== metadata)),
  };
}
