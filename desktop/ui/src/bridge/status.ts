// The dashboard snapshot as the page relies on it, and the check a polled answer must pass
// before any screen sees it. Extra keys are allowed everywhere; the accepted value is passed on
// unchanged, so screens may read keys this file does not name.

export type JsonObject = Record<string, unknown>;

export interface Alert {
  key: string;
  event_id?: string;
  level: "critical" | "warning" | "info" | string;
  title: string;
  detail: string;
  action?: string;
  /** The clip a `render_completed` alert is about: the path of its final record. */
  final_metadata?: string;
}

export interface SessionRecord extends JsonObject {
  session: string;
  session_id?: string;
  status?: string;
  started_at?: string | null;
  product_key?: string;
  product_name?: string;
  product_manual_confirmed?: boolean;
  acceptance?: JsonObject;
}

export interface StatusSnapshot extends JsonObject {
  status: string;
  service: JsonObject & { monitor_running: boolean };
  disk: JsonObject & { free_gb: number };
  tasks_summary: JsonObject & { queued: number; processing: number; failed: number; completed: number; total: number };
  processing: JsonObject & { active: boolean };
  sessions: SessionRecord[];
  review_items: JsonObject[];
  alerts: Alert[];
  account: JsonObject & {
    required: boolean;
    authenticated: boolean;
    setup_completed: boolean;
    account?: { user?: { id?: unknown; is_admin?: boolean } & JsonObject } & JsonObject;
    affiliate?: { status?: string } & JsonObject;
  };
  app?: JsonObject & { version?: string };
  recording?: JsonObject & { sessions?: SessionRecord[] };
  review_summary?: JsonObject & { pending?: number; all?: number };
  recording_reviews?: (JsonObject & { session: string })[];
  products_catalog?: (JsonObject & { key: string; name: string })[];
  video_preferences?: JsonObject;
}

type Kind = "string" | "boolean" | "number" | "array";

/** Every key path the page checks, with its type; the fixtures and the backend test read this too. */
export const STATUS_SCHEMA: [string, Kind][] = [
  ["status", "string"],
  ["service.monitor_running", "boolean"],
  ["disk.free_gb", "number"],
  ["tasks_summary.queued", "number"],
  ["tasks_summary.processing", "number"],
  ["tasks_summary.failed", "number"],
  ["tasks_summary.completed", "number"],
  ["tasks_summary.total", "number"],
  ["processing.active", "boolean"],
  ["sessions", "array"],
  ["review_items", "array"],
  ["alerts", "array"],
  ["account.required", "boolean"],
  ["account.authenticated", "boolean"],
  ["account.setup_completed", "boolean"],
];

function valueAt(value: unknown, path: string): unknown {
  let current = value;
  for (const part of path.split(".")) {
    if (!current || typeof current !== "object" || Array.isArray(current)) return undefined;
    current = (current as JsonObject)[part];
  }
  return current;
}

function hasKind(value: unknown, kind: Kind): boolean {
  if (kind === "array") return Array.isArray(value);
  if (kind === "number") return typeof value === "number" && Number.isFinite(value);
  return typeof value === kind;
}

/** The first key path that fails the check, or null when the value is an acceptable snapshot. */
export function statusSchemaFault(value: unknown): string | null {
  if (!value || typeof value !== "object" || Array.isArray(value)) return "snapshot";
  for (const [path, kind] of STATUS_SCHEMA) {
    if (!hasKind(valueAt(value, path), kind)) return path;
  }
  return null;
}

/** Accepts the answer as a snapshot or throws an error without any pattern the mapping knows. */
export function checkStatusSnapshot(value: unknown): StatusSnapshot {
  const fault = statusSchemaFault(value);
  if (fault) throw new Error(`status snapshot rejected: ${fault} is missing or has the wrong type`);
  return value as StatusSnapshot;
}
