// What the app shell hands every screen beside the snapshot: the shared action runner and its
// busy flag, the single toast, the in-page confirmation prompt and a status refresh. Provided
// once by the app shell; screens read it with useAppServices().
import { createContext, useContext } from "react";
import type { PostRoute } from "../bridge/routes";
import type { JsonObject } from "../bridge/status";

export type ToastTone = "success" | "error" | "notice";

export interface AppServices {
  /** POSTs, toasts the outcome, then refetches the snapshot; resolves true on success. */
  runAction: (path: PostRoute, payload?: JsonObject, success?: string) => Promise<boolean>;
  busy: boolean;
  showToast: (message: string, tone: ToastTone) => void;
  /** Resolves true only when the user answered yes. */
  askToConfirm: (text: string) => Promise<boolean>;
  /** Marks the snapshot stale so it is fetched again now; never fails. */
  refreshStatus: () => Promise<void>;
  /**
   * A start or stop was asked: poll every second until the snapshot shows monitoring `running`,
   * saying meanwhile that it is under way; `quietly` (the request failed) only for a moment.
   */
  expectMonitorState: (running: boolean, options?: { quietly?: boolean }) => void;
  /**
   * The backend's monitors are expected to start by themselves: poll quickly until they run.
   * `sameBackend`: the backend on screen did not go away, its snapshot stays current.
   */
  followComeback: (options?: { sameBackend?: boolean }) => void;
  /**
   * The backend has accepted the start or stop asked for: it is followed from now on only while
   * the snapshot moves towards it, so the button comes back within a bounded time.
   */
  monitorChangeAnswered: () => void;
}

export const AppServicesContext = createContext<AppServices | null>(null);

export function useAppServices(): AppServices {
  const services = useContext(AppServicesContext);
  if (!services) throw new Error("useAppServices outside the app shell");
  return services;
}

export const BACKEND_STATUS_KEY = ["backend-status"] as const;
