// The review centre's reads and writes. One key factory; every write refetches what it changed.
import { useMutation, useQuery, useQueryClient, type QueryClient } from "@tanstack/react-query";
import { useEffect, useRef } from "react";
import { backendPost, fetchReviewItem, fetchReviewList, mediaUrl } from "../../../bridge/invoke";
import { POST_ROUTES } from "../../../bridge/routes";
import type { JsonObject, StatusSnapshot } from "../../../bridge/status";
import { useAppServices } from "../../../shared/app-services";
import type { ClipRange } from "../../../shared/timeline";
import { reviewFigures } from "../model";

export const PAGE_SIZE = 24;

export interface ListQuery {
  filter: "pending" | "all";
  guidance: string;
  sort: string;
  page: number;
}

export const reviewKeys = {
  lists: () => ["review-list"] as const,
  list: (query: ListQuery) => ["review-list", query.filter, query.guidance, query.sort, query.page, PAGE_SIZE] as const,
  details: (metadata: string) => ["review-details", metadata] as const,
  media: (path: string) => ["review-media", path] as const,
  samplingMedia: (path: string) => ["sampling-media", path] as const,
};

export interface Guidance extends JsonObject {
  score?: number | null;
  level?: string;
  label?: string;
}

export interface ReviewListItem extends JsonObject {
  final_metadata: string;
  name?: string;
  /** The clip as the seller knows it: "12月14日 20:15 场 · 第3段 · 片段1". */
  clip_label?: string;
  category?: string;
  duration?: number;
  subtitle_count?: number;
  modified_at?: string;
  acceptance_ready?: boolean;
  candidate_guidance?: Guidance | null;
}

export interface ReviewPage extends JsonObject {
  items: ReviewListItem[];
  page: number;
  pages: number;
  total: number;
  pending_total?: number;
}

export interface ReviewItemDetails extends JsonObject {
  /** The clip as the seller knows it: "12月14日 20:15 场 · 第3段 · 片段1". */
  clip_label?: string;
  video?: string;
  duration?: number;
  start?: number;
  end?: number;
  subtitle?: string;
  multi_source?: boolean;
  source_ranges?: ClipRange[];
  acceptance_ready?: boolean;
  acceptance_block_reason?: string;
  candidate_guidance?: Guidance | null;
  /** The clip's review state: `status`, `error`, `requested_at_utc`, ... */
  review?: JsonObject;
}

export function useReviewList(query: ListQuery) {
  return useQuery({
    queryKey: reviewKeys.list(query),
    queryFn: () =>
      fetchReviewList<ReviewPage>({ page: query.page, page_size: PAGE_SIZE, filter: query.filter, guidance: query.guidance, sort: query.sort }),
  });
}

export function useReviewItem(metadata: string) {
  return useQuery({ queryKey: reviewKeys.details(metadata), queryFn: () => fetchReviewItem<ReviewItemDetails>(metadata) });
}

/** A loopback address for a local video, asked only once the video is to be shown. */
export function useMediaUrl(key: readonly unknown[], path: string | undefined) {
  return useQuery({
    queryKey: key,
    queryFn: () => mediaUrl(path ?? ""),
    enabled: Boolean(path),
    retry: false,
  });
}

/** Every list page is read again: now where a grid shows it, else when one next does. */
export function refreshReviewLists(client: QueryClient): void {
  void client.invalidateQueries({ queryKey: reviewKeys.lists() });
}

/**
 * The list is not polled; a snapshot whose review figures differ from those it was read under
 * (a clip became ready, one was decided elsewhere) reads it again, so the grid, its count and
 * the badge agree within one status poll.
 */
export function useReviewListsFollow(snapshot: StatusSnapshot | undefined): void {
  const client = useQueryClient();
  const figures = snapshot ? reviewFigures(snapshot) : null;
  const readUnder = useRef(figures);
  useEffect(() => {
    if (figures === null) return;
    if (readUnder.current !== null && readUnder.current !== figures) refreshReviewLists(client);
    readUnder.current = figures;
  }, [client, figures]);
}

/** After a review write: the status, every list page, and the clip when one is open. */
export function useReviewRefresh() {
  const client = useQueryClient();
  const { refreshStatus } = useAppServices();
  return (metadata?: string) => {
    void refreshStatus().catch(() => {});
    refreshReviewLists(client);
    if (metadata) void client.invalidateQueries({ queryKey: reviewKeys.details(metadata) });
  };
}

export type BatchAction = "accept" | "reject" | "delete";

export function useReviewBatch() {
  return useMutation({
    mutationFn: ({ action, paths }: { action: BatchAction; paths: string[] }) =>
      backendPost<{ message?: string }>(POST_ROUTES.reviewBatch, { action, final_metadata: paths }),
  });
}

export interface RerenderBody extends JsonObject {
  final_metadata: string;
  subtitle: string;
  start_delta: number;
  end_delta: number;
  source_ranges?: ClipRange[];
}

export function useClipActions() {
  const rerender = useMutation({
    mutationFn: (body: RerenderBody) => backendPost<{ message?: string }>(POST_ROUTES.reviewRerender, body),
  });
  const reject = useMutation({
    mutationFn: (metadata: string) => backendPost<{ message?: string }>(POST_ROUTES.reviewReject, { final_metadata: metadata }),
  });
  const accept = useMutation({
    mutationFn: (metadata: string) => backendPost<{ message?: string }>(POST_ROUTES.reviewAccept, { final_metadata: metadata }),
  });
  return { rerender, reject, accept };
}

export function useSamplingActions(session: string) {
  const decide = useMutation({
    mutationFn: ({ metadata, decision }: { metadata: string; decision: "passed" | "needs_changes" }) =>
      backendPost(POST_ROUTES.acceptanceSample, { session, final_metadata: metadata, decision }),
  });
  const complete = useMutation({
    mutationFn: () => backendPost(POST_ROUTES.acceptanceComplete, { session }),
  });
  return { decide, complete };
}
