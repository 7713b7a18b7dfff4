// The app shell's own queries: the status snapshot, the runtime record, the update check and
// the sign-in session check.
import { useQuery, useQueryClient, type QueryClient } from "@tanstack/react-query";
import { useEffect } from "react";
import { backendGet, checkClientUpdate, fetchLiveness, pollRuntime, pollStatus } from "../bridge/invoke";
import { GET_ROUTES } from "../bridge/routes";
import type { StatusSnapshot } from "../bridge/status";
import { shareSnapshot } from "../bridge/status-delta";
import { BACKEND_STATUS_KEY } from "../shared/app-services";
import { livenessInterval, statusInterval, type MonitorExpectation } from "./cadence";

const SIX_HOURS_MS = 6 * 3600 * 1000;
const SESSION_CHECK_MS = 30_000;

export function useBackendStatus(startTimedOut: boolean, expectation: MonitorExpectation | null) {
  const client = useQueryClient();
  return useQuery({
    queryKey: BACKEND_STATUS_KEY,
    queryFn: () => pollStatus(client.getQueryData<StatusSnapshot>(BACKEND_STATUS_KEY)),
    structuralSharing: shareSnapshot,
    retry: false,
    refetchInterval: (query) =>
      statusInterval(query.state.data as StatusSnapshot | undefined, startTimedOut, {
        lastFetchFailed: query.state.status === "error",
        expectation,
        now: Date.now(),
        fetchedAt: query.state.dataUpdatedAt,
      }),
  });
}

/** The shell's word that what a room's record says has changed. */
export const ROOMS_CHANGED_EVENT = "vosketra:rooms-changed";

/**
 * Asks for the snapshot at once whenever the shell says a room's record changed, so a room that
 * begins or ends a recording, fails, is named or mended shows within seconds whatever the poll's
 * interval. A fetch already under way may have been answered before the change: the snapshot is
 * asked for again once it is in. Changes that come while a fetch runs cost one more fetch.
 */
export function useRoomChanges(): void {
  const client = useQueryClient();
  useEffect(() => {
    let asking = false;
    let owed = false;
    const ask = async () => {
      owed = true;
      if (asking) return;
      asking = true;
      try {
        while (owed) {
          // A fetch under way is waited for first: changes announced meanwhile are in the next.
          if (client.isFetching({ queryKey: BACKEND_STATUS_KEY }) > 0) await client.refetchQueries({ queryKey: BACKEND_STATUS_KEY }, { cancelRefetch: false });
          owed = false;
          await client.refetchQueries({ queryKey: BACKEND_STATUS_KEY }, { cancelRefetch: false });
        }
      } finally {
        asking = false;
      }
    };
    const changed = () => void ask();
    window.addEventListener(ROOMS_CHANGED_EVENT, changed);
    return () => window.removeEventListener(ROOMS_CHANGED_EVENT, changed);
  }, [client]);
}

/**
 * Asks the shell every few seconds whether the local API answers, while a snapshot is shown;
 * every second while the shell starts its backend again.
 */
export function useBackendLiveness(enabled: boolean) {
  return useQuery({
    queryKey: LIVENESS_KEY,
    queryFn: fetchLiveness,
    enabled,
    retry: false,
    refetchInterval: enabled ? (query) => livenessInterval(query.state.data) : false,
  });
}

export const LIVENESS_KEY = ["backend-alive"] as const;

/**
 * Asks the shell at once whether the API answers: its answer is what starts again a backend it
 * lost. Before the first snapshot, when the liveness poll is off, the answer is not kept: the
 * poll asks afresh once there is a snapshot to judge.
 */
export function askLivenessNow(client: QueryClient): void {
  if (client.getQueryData(BACKEND_STATUS_KEY) !== undefined) void client.refetchQueries({ queryKey: LIVENESS_KEY });
  else void fetchLiveness().catch(() => {});
}

/** The shell's runtime record, asked every `interval` ms (false: once, and when asked). */
export function useBackendRuntime(interval: number | false) {
  return useQuery({
    queryKey: ["backend-runtime"],
    queryFn: pollRuntime,
    retry: false,
    refetchInterval: interval,
  });
}

export function useClientUpdateNotice() {
  return useQuery({
    queryKey: ["client-update-notice"],
    queryFn: checkClientUpdate,
    retry: false,
    staleTime: SIX_HOURS_MS,
    refetchInterval: SIX_HOURS_MS,
  });
}

export interface SessionStatusReply {
  active?: boolean;
  reason?: string;
  message?: string;
}

export function useSessionStatus(authenticated: boolean) {
  return useQuery({
    queryKey: ["account-session-status"],
    queryFn: () => backendGet<SessionStatusReply>(GET_ROUTES.sessionStatus),
    enabled: authenticated,
    retry: false,
    refetchInterval: authenticated ? SESSION_CHECK_MS : false,
    refetchIntervalInBackground: true,
  });
}

export function supersededNotice(reply: SessionStatusReply | undefined): string | null {
  if (!reply || reply.active !== false || reply.reason !== "superseded_login") return null;
  return reply.message || "账号已在其他设备登录";
}
