// The page's root: the start-up and polling machinery, then either the sign-in gate or the app
// shell. Everything the shell shows follows the one polled snapshot.
import { useQueryClient } from "@tanstack/react-query";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { refreshReviewLists, useReviewListsFollow } from "../features/review/api/review";
import { AppServicesContext, BACKEND_STATUS_KEY, type AppServices } from "../shared/app-services";
import { useActionRunner } from "./action-runner";
import { AppShell } from "./AppShell";
import {
  changeAnswered,
  connectionSinceComeback,
  expectComeback,
  expectMonitor,
  expectMonitorQuietly,
  monitorChange,
  monitorsComingBack,
  nextExpectation,
  overdueChange,
  startupTimeoutSeconds,
} from "./cadence";
import { connectionState, requestedRestart, stalledConnection, useSince, useStalled, type Connection } from "../shared/connection";
import { recordingSessions } from "../shared/snapshot";
import type { StatusSnapshot } from "../bridge/status";
import { Toast, useConfirmPrompt, useToast } from "./feedback";
import {
  askLivenessNow,
  LIVENESS_KEY,
  supersededNotice,
  useBackendLiveness,
  useBackendRuntime,
  useBackendStatus,
  useRoomChanges,
  useSessionStatus,
} from "./queries";
import { SignInGate } from "./slots";
import { useAppState, type AppStore } from "./store";
import { platformLabel } from "./theme";
import { useTheme } from "./use-theme";

export function App({ store }: { store: AppStore }) {
  const queryClient = useQueryClient();
  const startupFailed = useAppState(store, (state) => state.startupFailed);
  const reconnects = useAppState(store, (state) => state.reconnects);

  const expectation = useAppState(store, (state) => state.monitorExpectation);
  const status = useBackendStatus(startupFailed, expectation);
  useRoomChanges();
  const snapshot = status.data;
  const fetchedAt = status.dataUpdatedAt;
  const lastFetchFailed = status.isError;
  const { toast, showToast } = useToast();
  // The awaited state has shown, or its window has passed: back to the cadence. The window's own
  // start turns into a minute's following from its first snapshot. A start or stop the seller
  // asked for whose time ran out gives its button back with words on where the backend stands.
  useEffect(() => {
    if (!expectation) return;
    const settle = () => {
      const now = Date.now();
      const next = nextExpectation(snapshot, expectation, now, fetchedAt);
      if (next === expectation || store.get().monitorExpectation !== expectation) return next !== expectation;
      store.set({ monitorExpectation: next });
      // Words on a snapshot that could not be renewed would be old news: the banner speaks then.
      const overdue = lastFetchFailed ? null : overdueChange(snapshot, expectation, now);
      if (overdue) showToast(overdue, "notice");
      return true;
    };
    if (settle() || expectation.kind === "start" || !Number.isFinite(expectation.until)) return;
    const timer = window.setTimeout(settle, Math.max(0, expectation.until - Date.now()));
    return () => window.clearTimeout(timer);
  }, [expectation, snapshot, fetchedAt, lastFetchFailed, store, showToast]);
  // The backend has come back (restarted from here, revived by the shell, or reconnected): its
  // monitors start by themselves shortly after, and the page follows them every second.
  // The rooms that recorded before are followed until they record again.
  const followComeback = useCallback(
    (options?: { sameBackend?: boolean }) => {
      const shown = queryClient.getQueryData<StatusSnapshot>(BACKEND_STATUS_KEY);
      store.set({ monitorExpectation: expectComeback(Date.now(), shown ? recordingSessions(shown).length : 0, options?.sameBackend) });
    },
    [queryClient, store],
  );
  useReviewListsFollow(snapshot);
  const hasSnapshot = snapshot !== undefined;
  // Whether the snapshot on screen is still current: the shell answers from /health cheaply.
  const liveness = useBackendLiveness(hasSnapshot);
  // While the backend is away the runtime record gives the shell's count of rooms whose state
  // says they record. 重新启动后台 is offered beside them all the same, once the shell says
  // the backend is down or the silence has lasted (the banner): the shell then ends only the API
  // that stopped answering and the monitors record on, or refuses with its reason, and the banner
  // words the offer with that count so the seller knows the recordings go on.
  const away = liveness.data?.alive === false || liveness.data?.restarting === true || status.isError;
  const runtime = useBackendRuntime(!snapshot && !startupFailed ? STARTUP_RUNTIME_POLL_MS : hasSnapshot && away ? AWAY_RUNTIME_POLL_MS : false);
  const timeoutSeconds = startupTimeoutSeconds(runtime.data);
  // The shell's word on recording rooms is read afresh the moment the backend goes away.
  const refetchRuntime = runtime.refetch;
  useEffect(() => {
    if (hasSnapshot && away) void refetchRuntime();
  }, [hasSnapshot, away, refetchRuntime]);

  // The start-up timer runs until the first snapshot, afresh when its length changes and on reconnect.
  useEffect(() => {
    if (hasSnapshot) return;
    const timer = window.setTimeout(() => store.set({ startupFailed: true }), timeoutSeconds * 1000);
    return () => window.clearTimeout(timer);
  }, [hasSnapshot, timeoutSeconds, reconnects, store]);

  const reconnect = useCallback(() => {
    const shown = queryClient.getQueryData<StatusSnapshot>(BACKEND_STATUS_KEY);
    const recordingsBefore = shown ? recordingSessions(shown).length : 0;
    store.set((state) => ({ startupFailed: false, reconnects: state.reconnects + 1, monitorExpectation: expectComeback(Date.now(), recordingsBefore) }));
    void queryClient.refetchQueries({ queryKey: BACKEND_STATUS_KEY });
    void queryClient.refetchQueries({ queryKey: ["backend-runtime"] });
    // Also before any snapshot: the shell's answer is what starts again a backend it lost.
    askLivenessNow(queryClient);
  }, [queryClient, store]);

  const alive = liveness.data?.alive;
  const refetchStatus = status.refetch;
  // The shell's own watch has begun reviving the backend: ask it now, so the page follows the
  // comeback even when the revival is over before its next question.
  useEffect(() => {
    const revived = () => askLivenessNow(queryClient);
    window.addEventListener("vosketra:backend-revival", revived);
    return () => window.removeEventListener("vosketra:backend-revival", revived);
  }, [queryClient]);
  const revivals = liveness.data?.revivals;
  const wasAlive = useRef(alive);
  const revivalsSeen = useRef(revivals);
  useEffect(() => {
    // The backend answers again, or the shell revived it between two questions: renew the
    // snapshot now instead of at the next poll, and follow its monitors while they start.
    const revived = revivals !== undefined && revivalsSeen.current !== undefined && revivals !== revivalsSeen.current;
    if (alive === true && (wasAlive.current === false || revived)) {
      followComeback();
      void refetchStatus();
    }
    wasAlive.current = alive;
    if (revivals !== undefined) revivalsSeen.current = revivals;
  }, [alive, revivals, refetchStatus, followComeback]);
  // A failed poll may be the first sign that the backend went away: the shell is asked at once,
  // so the window says what the shell knows (restarting, coming back) instead of a bare failure.
  const failedAt = status.errorUpdatedAt;
  useEffect(() => {
    if (failedAt > 0) askLivenessNow(queryClient);
  }, [failedAt, queryClient]);
  const askingShell = useSince(failedAt, SHELL_ANSWER_MS) && failedAt > Math.max(liveness.dataUpdatedAt, liveness.errorUpdatedAt);
  const statusError = status.isError ? status.error.message : null;
  const restartRequested = useAppState(store, (state) => state.restartRequested);
  const known = requestedRestart(connectionState(liveness.data, statusError), restartRequested);
  const reported = awaitingShell(known, askingShell);
  // After a comeback the snapshot on screen is the old backend's until the first one taken since.
  const connection = connectionSinceComeback(reported, expectation, fetchedAt, status.errorUpdatedAt);
  const stalled = useStalled(connection);
  const shownConnection = stalledConnection(connection, known, stalled);

  const authenticated = snapshot?.account?.authenticated === true;
  const [notice, setNotice] = useState<string | null>(null);

  const [theme, setTheme] = useTheme();
  const { askToConfirm, prompt } = useConfirmPrompt();

  const refreshStatus = useCallback(async () => {
    try {
      await queryClient.invalidateQueries({ queryKey: BACKEND_STATUS_KEY });
    } catch {
      // A failed refresh shows up in the next poll; nothing to tell the user here.
    }
  }, [queryClient]);

  const { runAction, busy } = useActionRunner(showToast, refreshStatus);

  const expectMonitorState = useCallback(
    (running: boolean, options?: { quietly?: boolean }) =>
      store.set({ monitorExpectation: options?.quietly ? expectMonitorQuietly(running) : expectMonitor(running) }),
    [store],
  );
  const monitorChangeAnswered = useCallback(
    () => store.set((state) => ({ monitorExpectation: changeAnswered(state.monitorExpectation) })),
    [store],
  );
  const services: AppServices = useMemo(
    () => ({ runAction, busy, showToast, askToConfirm, refreshStatus, expectMonitorState, followComeback, monitorChangeAnswered }),
    [runAction, busy, showToast, askToConfirm, refreshStatus, expectMonitorState, followComeback, monitorChangeAnswered],
  );

  // Only a fetch the seller asked for turns 同步 into a spinner: a background poll on a large
  // workspace can take seconds, and an animation nobody asked for repaints the window all along.
  // A sync that fails says why. The clip list is read again too: the seller asked for what is
  // there now, also where the snapshot's figures have not moved.
  const [syncing, setSyncing] = useState(false);
  const syncNow = useCallback(() => {
    setSyncing(true);
    void queryClient.refetchQueries({ queryKey: LIVENESS_KEY });
    refreshReviewLists(queryClient);
    void refetchStatus()
      .then((result) => {
        if (result.isError) showToast(result.error.message, "error");
      })
      .finally(() => setSyncing(false));
  }, [queryClient, refetchStatus, showToast]);

  const label = platformLabel(runtime.data?.os);
  const signedOut = snapshot && snapshot.account.required && !snapshot.account.authenticated;

  return (
    <AppServicesContext.Provider value={services}>
      <SupersededWatch authenticated={authenticated} onNotice={setNotice} />
      {signedOut ? (
        <SignInGate platformLabel={label} initialNotice={notice} />
      ) : (
        <AppShell
          store={store}
          snapshot={snapshot}
          syncing={syncing}
          statusError={status.error ? status.error.message : null}
          connection={shownConnection}
          monitorsStarting={monitorsComingBack(snapshot, expectation)}
          monitorChange={monitorChange(snapshot, expectation, Date.now(), fetchedAt)}
          fetchedAt={fetchedAt}
          syncNow={syncNow}
          runtime={runtime.data}
          refetchRuntime={() => void runtime.refetch()}
          startupFailed={startupFailed || Boolean(runtime.data?.backend_start_error)}
          reconnect={reconnect}
          platformLabel={label}
          theme={theme}
          setTheme={setTheme}
        />
      )}
      {prompt}
      <Toast toast={toast} />
    </AppServicesContext.Provider>
  );
}

const STARTUP_RUNTIME_POLL_MS = 1000;
const AWAY_RUNTIME_POLL_MS = 2000;
/** How long the shell's answer on a failed poll is waited for before the failure is said. */
const SHELL_ANSWER_MS = 3000;

/**
 * A poll that failed after the shell's last word on the backend says only that one request
 * failed: while the shell, asked at once, has not answered (`askingShell`), the window says it
 * is reading the backend's state rather than that it cannot connect.
 */
export function awaitingShell(reported: Connection, askingShell: boolean): Connection {
  return reported.kind === "lost" && !reported.dead && askingShell ? { kind: "catching-up" } : reported;
}

// Follows the session check apart from the page: its answer every 30 s redraws nothing above
// unless the notice it gives changes.
function SupersededWatch(props: { authenticated: boolean; onNotice: (notice: string | null) => void }) {
  const { authenticated, onNotice } = props;
  const queryClient = useQueryClient();
  const session = useSessionStatus(authenticated);
  const notice = supersededNotice(session.data);
  useEffect(() => onNotice(notice), [notice, onNotice]);
  useEffect(() => {
    if (notice) void queryClient.invalidateQueries({ queryKey: BACKEND_STATUS_KEY });
  }, [notice, session.dataUpdatedAt, queryClient]);
  return null;
}
