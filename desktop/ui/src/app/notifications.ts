// The notification centre's list and its read set, kept per user in local storage.
import type { UpdateCheck } from "../bridge/commands";
import type { Alert, StatusSnapshot } from "../bridge/status";
import { platformWords } from "../shared/platform-words";
import type { PageId } from "./pages";
import { readStorage, writeStorage } from "./storage";

export const READ_IDS_LIMIT = 200;

export function readIdsStorageKey(snapshot: StatusSnapshot | null | undefined): string {
  const id = snapshot?.account?.account?.user?.id;
  const text = id === undefined || id === null ? "" : String(id).trim();
  return `vosketra-read-notifications-v2:${text || "anonymous"}`;
}

export function parseReadIds(stored: string | null): string[] {
  if (!stored) return [];
  try {
    const value: unknown = JSON.parse(stored);
    return Array.isArray(value) ? value.filter((id): id is string => typeof id === "string") : [];
  } catch {
    return [];
  }
}

export const loadReadIds = (key: string) => parseReadIds(readStorage(key));

/** Adds the ids not yet read, in order, and stores the 200 most recently added. */
export function addReadIds(current: readonly string[], added: readonly string[], key: string): string[] {
  const next = [...current];
  for (const id of added) if (!next.includes(id)) next.push(id);
  writeStorage(key, JSON.stringify(next.slice(-READ_IDS_LIMIT)));
  return next;
}

export const alertReadId = (alert: Alert) => alert.event_id || alert.key;

export function updateNotice(check: UpdateCheck | undefined, os?: string | null): Alert | null {
  if (!check || check.update_available !== true) return null;
  const version = String(check.latest_version ?? "");
  const store = check.update_action === "microsoft_store";
  return {
    key: `client-update:${version}`,
    level: "info",
    title: `Vosketra v${version} 可以更新`,
    detail: store
      ? "新版本由 Microsoft Store 托管、签名并安装。"
      : check.ota_supported
        ? "新版本已通过签名更新清单检查，可在客户端内安全升级。"
        : platformWords(os).installerNotice,
    action: store ? "在 Microsoft Store 完成更新前，本提醒会一直保留。" : "安装前会检查录播、排队和成片任务；繁忙时拒绝升级。",
  };
}

/** Where an entry's action is done: the page, for the review centre its tab, and the clip to open. */
export interface AlertTarget {
  page: PageId;
  reviewTab?: "products" | "clips";
  clip?: string;
}

// The monitor page holds the start button, the task history with its retries and the live
// sessions; the review centre the new clips; the settings the storage folder. The actions of
// the source-quality and encoder notices, and of the update notice, are statements with nothing
// to do on any page: they stay plain text.
const ALERT_TARGETS: Record<string, AlertTarget> = {
  monitor_stopped: { page: "live" },
  disk_space: { page: "settings" },
  processing_failed: { page: "live" },
  recording_interrupted: { page: "live" },
  render_completed: { page: "review", reviewTab: "clips" },
  model_fallback: { page: "live" },
  asr_fallback: { page: "live" },
};

export function alertTarget(alert: Alert): AlertTarget | null {
  const target = ALERT_TARGETS[alert.key];
  if (!target) return null;
  const clip = alert.key === "render_completed" && typeof alert.final_metadata === "string" ? alert.final_metadata : "";
  return clip ? { ...target, clip } : target;
}

export function notificationList(
  check: UpdateCheck | undefined,
  snapshot: StatusSnapshot | null | undefined,
  os?: string | null,
): Alert[] {
  const notice = updateNotice(check, os);
  const alerts = Array.isArray(snapshot?.alerts) ? snapshot.alerts : [];
  return notice ? [notice, ...alerts] : [...alerts];
}

export function unreadCount(list: readonly Alert[], read: ReadonlySet<string>): number {
  return list.filter((alert) => !read.has(alertReadId(alert))).length;
}

export function bellLabel(unread: number): string {
  return unread > 0 ? `通知中心，${unread} 条未读` : "通知中心";
}
