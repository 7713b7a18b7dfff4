// The notification centre's list and its read set, kept per user in local storage.
import type { UpdateCheck } from "../bridge/commands";
import type { Alert, StatusSnapshot } from "../bridge/status";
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

export function updateNotice(check: UpdateCheck | undefined): Alert | null {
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
        : "新版本已通过公众发布清单检查，可下载完整 Windows 安装包。",
    action: store ? "在 Microsoft Store 完成更新前，本提醒会一直保留。" : "安装前会检查录播、排队和成片任务；繁忙时拒绝升级。",
  };
}

export function notificationList(check: UpdateCheck | undefined, snapshot: StatusSnapshot | null | undefined): Alert[] {
  const notice = updateNotice(check);
  const alerts = Array.isArray(snapshot?.alerts) ? snapshot.alerts : [];
  return notice ? [notice, ...alerts] : [...alerts];
}

export function unreadCount(list: readonly Alert[], read: ReadonlySet<string>): number {
  return list.filter((alert) => !read.has(alertReadId(alert))).length;
}

export function bellLabel(unread: number): string {
  return unread > 0 ? `通知中心，${unread} 条未读` : "通知中心";
}
