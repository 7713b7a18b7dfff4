// The one way the page reaches the shell: window.vosketraBridge.invoke(command, args). Every
// failure comes out as a BridgeError whose message is the shown text, with the raw failure kept.
import type { CommandArgs, CommandName, CommandResult, FolderPickerOptions, Liveness, RuntimeRecord, UpdateCheck } from "./commands";
import { toBridgeError } from "./errors";
import type { GetRoute, PostRoute } from "./routes";
import { GET_ROUTES } from "./routes";
import type { JsonObject, StatusSnapshot } from "./status";
import { checkStatusSnapshot } from "./status";
import { snapshotTag, wholeSnapshot } from "./status-delta";

export async function invoke<C extends CommandName>(command: C, args: CommandArgs<C>): Promise<CommandResult<C>> {
  try {
    const bridge = window.vosketraBridge;
    if (!bridge) throw new Error("desktop bridge unavailable");
    return (await bridge.invoke(command, args as JsonObject | null)) as CommandResult<C>;
  } catch (error) {
    throw toBridgeError(error);
  }
}

/**
 * How long a polled call may stay unanswered before it counts as failed: the shell answers the
 * status within its own 4 s time-out, a poll period later on a busy machine. A call that never
 * settles must not hold every later poll behind it, nor leave the picture on screen looking current.
 */
export const POLL_SETTLE_MS = 10_000;
export const UNSETTLED_TEXT = "本机生产服务长时间没有回应，页面数据可能已过时";

/** `promise`, or a failure with `UNSETTLED_TEXT` once it has not settled within `ms`. */
export function settleWithin<T>(promise: Promise<T>, ms: number = POLL_SETTLE_MS): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = window.setTimeout(() => reject(toBridgeError(UNSETTLED_TEXT)), ms);
    promise.then(
      (value) => {
        window.clearTimeout(timer);
        resolve(value);
      },
      (error: unknown) => {
        window.clearTimeout(timer);
        reject(error);
      },
    );
  });
}

/** The polled snapshot, failing rather than waiting for ever when the shell does not answer. */
export const pollStatus = (held?: StatusSnapshot): Promise<StatusSnapshot> => settleWithin(fetchStatus(held));

/** The snapshot; with `held`, the one the page shows, only what changed since it travels. */
export async function fetchStatus(held?: StatusSnapshot): Promise<StatusSnapshot> {
  const known = snapshotTag(held);
  const value = await invoke("backend_status", known ? { known } : null);
  const whole = wholeSnapshot(value, known ? held : undefined);
  // A delta that does not fit the page's copy: the whole snapshot is asked for once more.
  if (whole === null && known) return fetchStatus();
  try {
    return checkStatusSnapshot(whole);
  } catch (error) {
    throw toBridgeError(error);
  }
}

export function backendGet<T = unknown>(path: GetRoute, params: Record<string, string> = {}): Promise<T> {
  return invoke("backend_get", { path, params }) as Promise<T>;
}

export function backendPost<T = unknown>(path: PostRoute, payload: JsonObject = {}): Promise<T> {
  return invoke("backend_post", { path, payload }) as Promise<T>;
}

export function fetchReviewItem<T = JsonObject>(metadata: string): Promise<T> {
  return backendGet<T>(GET_ROUTES.reviewItem, { metadata });
}

export interface ReviewListQuery {
  page: number;
  page_size: number;
  filter: string;
  guidance: string;
  sort: string;
}

export function fetchReviewList<T = JsonObject>(query: ReviewListQuery): Promise<T> {
  return backendGet<T>(GET_ROUTES.reviewList, {
    page: String(query.page),
    page_size: String(query.page_size),
    filter: query.filter,
    guidance: query.guidance,
    sort: query.sort,
  });
}

export const restartBackend = () => invoke("restart_backend", null);
export const fetchLiveness = (): Promise<Liveness> => settleWithin(invoke("backend_alive", null));
export const fetchRuntime = (): Promise<RuntimeRecord> => invoke("backend_runtime", null);
/** The polled runtime record, failing rather than waiting for ever when the shell does not answer. */
export const pollRuntime = (): Promise<RuntimeRecord> => settleWithin(fetchRuntime());
export const mediaUrl = (path: string) => invoke("backend_media_url", { path });
export const setMediaRoot = (path: string) => invoke("set_media_root", { path });
export const exportStartupDiagnostics = () => invoke("export_startup_diagnostics", null);
export const openClientUpdate = () => invoke("open_client_update", null);
export const checkClientUpdate = (): Promise<UpdateCheck> => invoke("check_client_update", null);
export const installClientUpdate = () => invoke("install_client_update", null);

/** Asks the shell's folder dialog for one folder; null when the user cancels. */
export function pickFolder(title: string, defaultPath?: string): Promise<string | null> {
  const options: FolderPickerOptions = { directory: true, multiple: false, title };
  if (defaultPath) options.defaultPath = defaultPath;
  return invoke("plugin:dialog|open", { options });
}
