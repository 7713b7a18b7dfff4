// Whether the snapshot on screen is still the backend's word: the shell's liveness answer and
// the last status fetch decide it. A snapshot that could not be renewed stays on screen, marked
// as the state of the moment it was fetched, never as the present one.
import { createContext, useContext, useEffect, useState } from "react";
import type { Liveness } from "../bridge/commands";
import type { StatusSnapshot } from "../bridge/status";

export type Connection =
  | { kind: "connected" }
  /** The shell is starting the backend again; `requested`: the seller asked for it, and the shell
   *  replaces the API that stopped answering while the monitors and recordings run on. */
  | { kind: "restarting"; requested?: boolean }
  /** The backend answers again, and the window has not yet read what it says since. */
  | { kind: "catching-up" }
  /** The shell finds the API silent and is not starting it (`dead`), or the last snapshot could not
   *  be fetched; `reason` says why. `comesBack`: the shell's own backend still runs and brings its
   *  API back by itself, so the seller waits instead of restarting it. `stalled`: it has stayed
   *  so for long enough that waiting on may be waiting for ever. */
  | { kind: "lost"; dead: boolean; reason: string; comesBack?: boolean; stalled?: boolean };

/** How long a lost connection is waited out before the seller is offered the restart anyway. */
export const STALLED_AFTER_MS = 30_000;

const FALLBACK_REASON = "无法连接本机生产服务，请稍候或重启 Vosketra";
/** The shell's own backend is silent and comes back by itself: its API restarts or it is revived. */
const SILENT_REASON = "本机生产服务暂未回应，正在等待后台恢复";
/** The API is silent and nothing is being restarted: the window says only what it knows. */
const SILENT_TITLE = "生产服务暂未回应";

/** The backend is coming back by itself and has not been waited for long: nothing to press yet. */
export const comingBack = (connection: Connection) => connection.kind === "lost" && connection.comesBack === true && connection.stalled !== true;

export function connectionState(liveness: Liveness | null | undefined, statusError: string | null): Connection {
  if (liveness?.restarting === true) return { kind: "restarting" };
  if (liveness?.alive === false) {
    if (liveness.revives === true) return { kind: "lost", dead: true, reason: liveness.error || SILENT_REASON, comesBack: true };
    return { kind: "lost", dead: true, reason: liveness.error || statusError || FALLBACK_REASON };
  }
  if (statusError !== null) return { kind: "lost", dead: false, reason: statusError };
  return { kind: "connected" };
}

/** A restart the shell runs while the seller's press of 重新启动后台 waits for its answer. */
export function requestedRestart(reported: Connection, requested: boolean): Connection {
  return reported.kind === "restarting" && requested ? { kind: "restarting", requested } : reported;
}

/**
 * Once the reads have failed for long (`stalled`), what the shell and the last read say is shown
 * as it is: a read still waiting for the shell's word no longer hides the way on.
 */
export function stalledConnection(connection: Connection, known: Connection, stalled: boolean): Connection {
  const lasting = stalled && known.kind === "lost" ? known : connection;
  return lasting.kind === "lost" && stalled ? { ...lasting, stalled } : lasting;
}

/** The short word for a snapshot that is not current, else null. */
export function connectionTitle(connection: Connection): string | null {
  if (connection.kind === "restarting") return connection.requested ? "正在重新启动接口服务" : "正在重新启动生产服务";
  if (comingBack(connection)) return SILENT_TITLE;
  if (connection.kind === "catching-up") return "正在读取生产服务状态";
  if (connection.kind === "lost") return connection.dead ? "生产服务连接中断" : "生产服务状态未更新";
  return null;
}

export interface SidebarStatus {
  dot: "online" | "offline" | "warning" | "";
  title: string;
  detail: string;
}

/**
 * The sidebar's dot and two lines: they claim a connection only while there is one, and a pause
 * only while the backend says so (`monitorsStarting`: it came back and its monitors still start).
 */
export function sidebarStatus(
  snapshot: StatusSnapshot | undefined,
  connection: Connection,
  versionLine: string,
  monitorsStarting = false,
  change: "start" | "stop" | null = null,
): SidebarStatus {
  if (!snapshot) return { dot: "", title: "正在连接生产服务", detail: "首次启动约需几秒" };
  const title = connectionTitle(connection);
  if (title) return { dot: connection.kind === "lost" ? "offline" : "warning", title, detail: versionLine };
  if (change) return { dot: "warning", title: "生产服务已连接", detail: `${change === "start" ? "正在启动监控" : "正在暂停监控"} · ${versionLine}` };
  if (snapshot.service?.monitor_running === true) return { dot: "online", title: "生产服务已连接", detail: versionLine };
  if (monitorsStarting) return { dot: "warning", title: "生产服务已连接", detail: `监控正在恢复 · ${versionLine}` };
  const stopped = snapshot.service?.paused === true ? "监控已暂停" : "监控未运行";
  return { dot: "", title: "生产服务已连接", detail: `${stopped} · ${versionLine}` };
}

export interface BannerText {
  title: string;
  detail: string;
  /** The shell says the backend is down and nothing brings it back: the seller may restart it. */
  offerRestart: boolean;
}

/**
 * What the content area says above figures that are no longer current; null while connected.
 * `recordingRooms`: rooms the shell sees recording. The restart is offered all the same: the shell
 * never ends a recording monitor (it restarts only a silent API, or refuses with its reason), and
 * a backend whose API is stalled beside recording rooms has no other way back from the window.
 */
export function staleBanner(connection: Connection, fetchedAt: string, recordingRooms = 0): BannerText | null {
  const shown = fetchedAt ? `页面数据停留在 ${fetchedAt}，恢复连接后自动更新。` : "恢复连接后页面自动更新。";
  if (connection.kind === "restarting" && connection.requested) {
    return { title: "正在重新启动接口服务", detail: `Vosketra 正在替换本机接口服务，录制中的直播不受影响。${shown}`, offerRestart: false };
  }
  if (connection.kind === "restarting") {
    return { title: "生产后台已停止，正在重新启动", detail: `Vosketra 正在重新启动本机生产后台。${shown}`, offerRestart: false };
  }
  if (comingBack(connection)) {
    return { title: SILENT_TITLE, detail: `${SILENT_REASON}。${shown}`, offerRestart: false };
  }
  if (connection.kind === "lost") {
    // A backend that should come back by itself is waited for, but not for ever.
    const restartHelps = (connection.dead && connection.comesBack !== true) || connection.stalled === true;
    const recording = restartHelps && recordingRooms > 0 ? `后台仍有 ${recordingRooms} 个直播间在录制，重新启动不会结束这些录制。` : "";
    return {
      title: connection.dead ? "生产服务连接中断" : "无法读取最新状态",
      detail: `${connection.reason}。${recording}${shown}`.replace(/。。/g, "。"),
      offerRestart: restartHelps,
    };
  }
  return null;
}

/**
 * The backend is stopped, lost or being started again, as the shell says (or has been silent for
 * long): not one status poll that came back late.
 */
export function backendAway(connection: Connection): boolean {
  return connection.kind === "restarting" || (connection.kind === "lost" && (connection.dead || connection.stalled === true));
}

export const CONNECTED: Connection = { kind: "connected" };

export const ConnectionContext = createContext<Connection>(CONNECTED);

export const useConnection = () => useContext(ConnectionContext);

/** The backend has come back and says monitoring is on, but its monitors have not started yet. */
export const MonitorsStartingContext = createContext(false);

export const useMonitorsStarting = () => useContext(MonitorsStartingContext);

/** The start or stop the seller asked for and the snapshot does not show yet. */
export const MonitorChangeContext = createContext<"start" | "stop" | null>(null);

export const useMonitorChange = () => useContext(MonitorChangeContext);

/**
 * Whether the window has gone `STALLED_AFTER_MS` without a connection: the seller has waited long
 * enough for a backend that should come back by itself. The count runs on through every change of
 * kind (a failed read, the shell's answer on it, a restart) and starts anew only once connected.
 */
export function useStalled(connection: Connection, afterMs: number = STALLED_AFTER_MS): boolean {
  const away = connection.kind !== "connected";
  const [stalled, setStalled] = useState(false);
  useEffect(() => {
    setStalled(false);
    if (!away) return;
    const timer = window.setTimeout(() => setStalled(true), afterMs);
    return () => window.clearTimeout(timer);
  }, [away, afterMs]);
  return away && stalled;
}

/**
 * Whether less than `ms` has passed since `at` (ms since the epoch; 0: never). Judged at every
 * render, so the render that brings a new `at` already counts it as recent.
 */
export function useSince(at: number, ms: number): boolean {
  const [, redraw] = useState(0);
  useEffect(() => {
    const left = at + ms - Date.now();
    if (at <= 0 || left <= 0) return;
    const timer = window.setTimeout(() => redraw((count) => count + 1), left);
    return () => window.clearTimeout(timer);
  }, [at, ms]);
  return at > 0 && Date.now() - at < ms;
}
