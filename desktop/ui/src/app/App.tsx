// The page's root: the start-up and polling machinery, then either the sign-in gate or the app
// shell. Everything the shell shows follows the one polled snapshot.
import { useQueryClient } from "@tanstack/react-query";
import { useCallback, useEffect, useMemo, useState } from "react";
import { AppServicesContext, BACKEND_STATUS_KEY, type AppServices } from "../shared/app-services";
import { useActionRunner } from "./action-runner";
import { AppShell } from "./AppShell";
import { startupTimeoutSeconds } from "./cadence";
import { Toast, useConfirmPrompt, useToast } from "./feedback";
import { supersededNotice, useBackendRuntime, useBackendStatus, useSessionStatus } from "./queries";
import { SignInGate } from "./slots";
import { useAppState, type AppStore } from "./store";
import { platformLabel } from "./theme";
import { useTheme } from "./use-theme";

export function App({ store }: { store: AppStore }) {
  const queryClient = useQueryClient();
  const startupFailed = useAppState(store, (state) => state.startupFailed);
  const reconnects = useAppState(store, (state) => state.reconnects);

  const status = useBackendStatus(startupFailed);
  const snapshot = status.data;
  const runtime = useBackendRuntime(!snapshot && !startupFailed);
  const timeoutSeconds = startupTimeoutSeconds(runtime.data);

  // The start-up timer runs until the first snapshot, afresh when its length changes and on reconnect.
  const hasSnapshot = snapshot !== undefined;
  useEffect(() => {
    if (hasSnapshot) return;
    const timer = window.setTimeout(() => store.set({ startupFailed: true }), timeoutSeconds * 1000);
    return () => window.clearTimeout(timer);
  }, [hasSnapshot, timeoutSeconds, reconnects, store]);

  const reconnect = useCallback(() => {
    store.set((state) => ({ startupFailed: false, reconnects: state.reconnects + 1 }));
    void queryClient.refetchQueries({ queryKey: BACKEND_STATUS_KEY });
    void queryClient.refetchQueries({ queryKey: ["backend-runtime"] });
  }, [queryClient, store]);

  const authenticated = snapshot?.account?.authenticated === true;
  const [notice, setNotice] = useState<string | null>(null);

  const [theme, setTheme] = useTheme();
  const { toast, showToast } = useToast();
  const { askToConfirm, prompt } = useConfirmPrompt();

  const refreshStatus = useCallback(async () => {
    try {
      await queryClient.invalidateQueries({ queryKey: BACKEND_STATUS_KEY });
    } catch {
      // A failed refresh shows up in the next poll; nothing to tell the user here.
    }
  }, [queryClient]);

  const { runAction, busy } = useActionRunner(showToast, refreshStatus);

  const services: AppServices = useMemo(
    () => ({ runAction, busy, showToast, askToConfirm, refreshStatus }),
    [runAction, busy, showToast, askToConfirm, refreshStatus],
  );

  // Only a fetch the seller asked for turns 同步 into a spinner: a background poll on a large
  // workspace can take seconds, and an animation nobody asked for repaints the window all along.
  const [syncing, setSyncing] = useState(false);
  const refetchStatus = status.refetch;
  const syncNow = useCallback(() => {
    setSyncing(true);
    void refetchStatus().finally(() => setSyncing(false));
  }, [refetchStatus]);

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
