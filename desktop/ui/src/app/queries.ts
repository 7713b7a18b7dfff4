// The app shell's own queries: the status snapshot, the runtime record, the update check and
// the sign-in session check.
import { useQuery, useQueryClient, type QueryClient } from "@tanstack/react-query";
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
