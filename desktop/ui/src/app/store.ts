// The app shell's own state: lives as long as the page, lost on reload. Server data never goes
// here; it lives in the query cache.
import { useSyncExternalStore } from "react";
import { expectWindowStart, type MonitorExpectation } from "./cadence";
import type { PageId } from "./pages";

export interface DeletePrompt {
  session: string;
  session_name?: string;
  anchor_name?: string;
  [key: string]: unknown;
}

export interface AppState {
  page: PageId;
  reviewTab: "products" | "clips";
  openClip: string | null;
  samplingSession: string | null;
  resolvedIntakeSessions: ReadonlySet<string>;
  /** The session the intake modal shows; it keeps the modal until decided or switched. */
  intakeSession: string | null;
  deletePrompt: DeletePrompt | null;
  firstSetupDismissed: boolean;
  dismissedUpdateVersion: string | null;
  startupFailed: boolean;
  reconnects: number;
  /** The seller's press of 重新启动后台 waits for the shell's answer. */
  restartRequested: boolean;
  /**
   * The monitor state the page waits to see, polled for quickly until it shows: the one the seller
   * just asked for, or the monitors of a backend that has just (re)started, the window's own start
   * included.
   */
  monitorExpectation: MonitorExpectation | null;
}

export const initialAppState = (): AppState => ({
  page: "overview",
  reviewTab: "products",
  openClip: null,
  samplingSession: null,
  resolvedIntakeSessions: new Set(),
  intakeSession: null,
  deletePrompt: null,
  firstSetupDismissed: false,
  dismissedUpdateVersion: null,
  startupFailed: false,
  reconnects: 0,
  restartRequested: false,
  monitorExpectation: expectWindowStart(),
});

export interface AppStore {
  get(): AppState;
  set(update: Partial<AppState> | ((state: AppState) => Partial<AppState>)): void;
  subscribe(listener: () => void): () => void;
}

export function createAppStore(initial: AppState = initialAppState()): AppStore {
  let state = initial;
  const listeners = new Set<() => void>();
  return {
    get: () => state,
    set(update) {
      const patch = typeof update === "function" ? update(state) : update;
      state = { ...state, ...patch };
      listeners.forEach((listener) => listener());
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

export function useAppState<T>(store: AppStore, select: (state: AppState) => T): T {
  return useSyncExternalStore(store.subscribe, () => select(store.get()));
}
