// How audit events are classed and filtered on the operations screen.

export interface AuditEvent {
  id?: string | number;
  action?: string;
  actor_name?: string;
  actor_phone?: string;
  created_at?: string;
  target_type?: string;
  target_id?: string;
  request_ip?: string;
  metadata?: Record<string, unknown> | null;
}

export type ResultClass = "success" | "warning" | "failure";

export const RESULT_LABELS: Record<ResultClass, string> = { success: "成功", warning: "等待 / 告警", failure: "失败 / 拒绝" };

const FAILURE = /fail|error|reject|denied|cancel|失败|拒绝|取消/;
const WARNING = /warn|pending|review|defer|等待|待处理|告警/;

function statusText(value: unknown): string | null {
  if (typeof value === "string") return value.toLowerCase();
  if (typeof value === "number" || typeof value === "boolean") return String(value).toLowerCase();
  return null;
}

export function resultClass(event: AuditEvent): ResultClass {
  const metadata = event.metadata ?? {};
  const text = statusText(metadata.result_status) ?? statusText(metadata.status) ?? statusText(metadata.result) ?? "";
  // Status and action together decide failure first, so "pending_review" on a "rejected" action fails.
  if (FAILURE.test(`${text} ${String(event.action ?? "").toLowerCase()}`)) return "failure";
  if (WARNING.test(text)) return "warning";
  return "success";
}

const CATEGORIES: [string[], string][] = [
  [["auth.", "account.", "affiliate.", "legal."], "用户与管理员操作"],
  [["client.", "desktop.", "recording.", "review."], "客户端自动动作"],
  [["config.", "cloud.", "sync."], "云端同步"],
  [["job.", "worker.", "billing.", "payout.", "system."], "后台任务"],
];

export function eventCategory(action: string | undefined): string {
  const text = String(action ?? "").trim().toLowerCase();
  return CATEGORIES.find(([prefixes]) => prefixes.some((prefix) => text.startsWith(prefix)))?.[1] ?? "其他操作";
}

export interface AuditFilter {
  actor: string;
  action: string;
  result: "all" | ResultClass;
}

export function filterEvents(events: AuditEvent[], filter: AuditFilter): AuditEvent[] {
  const actor = filter.actor.trim().toLowerCase();
  const action = filter.action.trim().toLowerCase();
  return events.filter((event) => {
    const actorText = `${event.actor_name ?? ""} ${event.actor_phone ?? ""}`.toLowerCase();
    return (
      actorText.includes(actor) &&
      String(event.action ?? "").toLowerCase().includes(action) &&
      (filter.result === "all" || resultClass(event) === filter.result)
    );
  });
}
