// Whether the snapshot on screen is still the backend's word: the shell's liveness answer and
// the last status fetch decide it. A snapshot that could not be renewed stays on screen, marked
// as the state of the moment it was fetched, never as the present one.
import { createContext, useContext } from "react";
import type { Liveness } from "../bridge/commands";
import type { StatusSnapshot } from "../bridge/status";

export type Connection =
  | { kind: "connected" }
  /** The shell is starting the backend again. */
  | { kind: "restarting" }
  /** The shell finds the API silent and is not starting it (`dead`), or the last snapshot could not
   *  be fetched; `reason` says why. `comesBack`: the shell's own backend still runs and brings its
   *  API back by itself, so the seller waits instead of restarting it. */
  | { kind: "lost"; dead: boolean; reason: string; comesBack?: boolean };

const FALLBACK_REASON = "无法连接本机生产服务，请稍候或重启 Vosketra";

export function connectionState(liveness: Liveness | null | undefined, statusError: string | null): Connection {
  if (liveness?.restarting === true) return { kind: "restarting" };
  if (liveness?.alive === false) {
    const reason = liveness.error || statusError || FALLBACK_REASON;
    return liveness.revives === true ? { kind: "lost", dead: true, reason, comesBack: true } : { kind: "lost", dead: true, reason };
  }
  if (statusError !== null) return { kind: "lost", dead: false, reason: statusError };
  return { kind: "connected" };
}

/** The short word for a snapshot that is not current, else null. */
export function connectionTitle(connection: Connection): string | null {
  if (connection.kind === "restarting") return "正在重新启动生产服务";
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
): SidebarStatus {
  if (!snapshot) return { dot: "", title: "正在连接生产服务", detail: "首次启动约需几秒" };
  const title = connectionTitle(connection);
  if (title) return { dot: connection.kind === "restarting" ? "warning" : "offline", title, detail: versionLine };
  if (snapshot.service?.monitor_running === true) return { dot: "online", title: "生产服务已连接", detail: versionLine };
  if (monitorsStarting) return { dot: "warning", title: "生产服务已连接", detail: `监控正在恢复 · ${versionLine}` };
  return { dot: "", title: "生产服务已连接", detail: `监控已暂停 · ${versionLine}` };
}

export interface BannerText {
  title: string;
  detail: string;
  /** The shell says the backend is down and nothing brings it back: the seller may restart it. */
  offerRestart: boolean;
}

/** What the content area says above figures that are no longer current; null while connected. */
export function staleBanner(connection: Connection, fetchedAt: string): BannerText | null {
  const shown = fetchedAt ? `页面数据停留在 ${fetchedAt}，恢复连接后自动更新。` : "恢复连接后页面自动更新。";
  if (connection.kind === "restarting") {
    return { title: "生产后台已停止，正在重新启动", detail: `Vosketra 正在重新启动本机生产后台。${shown}`, offerRestart: false };
  }
  if (connection.kind === "lost") {
    return {
      title: connection.dead ? "生产服务连接中断" : "无法读取最新状态",
      detail: `${connection.reason}。${shown}`.replace(/。。/g, "。"),
      offerRestart: connection.dead && connection.comesBack !== true,
    };
  }
  return null;
}

export const CONNECTED: Connection = { kind: "connected" };

export const ConnectionContext = createContext<Connection>(CONNECTED);

export const useConnection = () => useContext(ConnectionContext);

/** The backend has come back and says monitoring is on, but its monitors have not started yet. */
export const MonitorsStartingContext = createContext(false);

export const useMonitorsStarting = () => useContext(MonitorsStartingContext);
