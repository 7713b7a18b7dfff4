// Follows every re-render started in this window and says how it ended, on whatever page the
// seller is by then. Draws nothing itself: the outcome is a toast.
import { useEffect, useRef } from "react";
import { useQuery } from "@tanstack/react-query";
import { fetchReviewItem } from "../../../bridge/invoke";
import type { JsonObject } from "../../../bridge/status";
import { useAppServices } from "../../../shared/app-services";
import { useReviewRefresh } from "../api/review";
import { RERENDER_POLL_MS, rerenderOutcome, useRerenderWatches, useRerenderWatchList, type RerenderWatch } from "../rerender-watch";

export function RerenderNotices() {
  const watches = useRerenderWatches();
  return (
    <>
      {watches.map((watch) => (
        <RerenderFollower key={`${watch.metadata}@${watch.since}`} watch={watch} />
      ))}
    </>
  );
}

function RerenderFollower({ watch }: { watch: RerenderWatch }) {
  const { showToast } = useAppServices();
  const refresh = useReviewRefresh();
  const { end } = useRerenderWatchList();
  const progress = useQuery({
    queryKey: ["rerender-progress", watch.metadata, watch.since],
    queryFn: () => fetchReviewItem<JsonObject>(watch.metadata),
    refetchInterval: RERENDER_POLL_MS,
    refetchIntervalInBackground: true,
    retry: false,
  });
  const checkedAt = Math.max(progress.dataUpdatedAt, progress.errorUpdatedAt) || watch.since;
  const outcome = rerenderOutcome(progress.data?.review, watch, checkedAt);
  const announced = useRef(false);
  useEffect(() => {
    if (!outcome || announced.current) return;
    announced.current = true;
    showToast(outcome.text, outcome.tone);
    refresh(watch.metadata);
    end(watch.metadata);
  }, [outcome, showToast, refresh, end, watch.metadata]);
  return null;
}
