// Pure rules of the settings screens: seeding, validation, the subtitle preview and texts.
import type { StatusSnapshot } from "../../../bridge/status";
import type { AnchorPayload } from "../api/settings";

export interface AnchorEntry {
  clientId: string;
  name: string;
  room_id: string;
  enabled: boolean;
  desired_products: string[];
}

interface SnapshotAnchor {
  id?: string;
  name?: string;
  room_id?: string;
  enabled?: boolean;
  desired_products?: string[];
}

/** The local anchor list seeded from the snapshot's list, else from its single anchor. */
export function seedAnchors(snapshot: StatusSnapshot): AnchorEntry[] {
  const list = snapshot.anchors as SnapshotAnchor[] | undefined;
  if (Array.isArray(list)) {
    return list.map((anchor, index) => ({
      clientId: String(anchor.id ?? `anchor-${index}`),
      name: String(anchor.name ?? ""),
      room_id: String(anchor.room_id ?? ""),
      enabled: anchor.enabled !== false,
      desired_products: Array.isArray(anchor.desired_products) ? anchor.desired_products.map(String) : [],
    }));
  }
  const single = snapshot.anchor as SnapshotAnchor | undefined;
  if (single && (single.name || single.room_id)) {
    return [{ clientId: "anchor", name: String(single.name ?? ""), room_id: String(single.room_id ?? ""), enabled: true, desired_products: [] }];
  }
  return [];
}

export const anchorsValid = (anchors: AnchorEntry[]) =>
  anchors.length > 0 &&
  anchors.every((anchor) => anchor.name.trim() !== "" && /^\d+$/.test(anchor.room_id)) &&
  anchors.some((anchor) => anchor.enabled);

export const anchorsPayload = (anchors: AnchorEntry[]): AnchorPayload[] =>
  anchors.map((anchor) => ({
    name: anchor.name.trim(),
    room_id: anchor.room_id,
    enabled: anchor.enabled,
    desired_products: [...anchor.desired_products],
  }));

export const roomDigits = (value: string) => value.replace(/\D/g, "");

/** Trimmed, inner whitespace runs collapsed to one space. */
export const normaliseProductName = (value: string) => value.trim().replace(/\s+/g, " ");

/** A typed size clamped to the bounds; empty or unreadable text becomes the minimum. */
export function clampFontSize(text: string, min: number, max: number): number {
  const value = text.trim() === "" ? NaN : Number(text);
  if (!Number.isFinite(value)) return min;
  return Math.min(max, Math.max(min, Math.round(value)));
}

const STACKS: Record<string, string> = {
  vosket_sans: '"Noto Sans SC", DengXian, "Microsoft YaHei UI", sans-serif',
  dengxian: 'DengXian, "Microsoft YaHei UI", sans-serif',
  microsoft_yahei_ui: '"Microsoft YaHei UI", "Microsoft YaHei", sans-serif',
  microsoft_yahei: '"Microsoft YaHei", sans-serif',
  simhei: "SimHei, sans-serif",
  simsun: "SimSun, serif",
  kaiti: "KaiTi, serif",
  fangsong: "FangSong, serif",
};
const DEFAULT_STACK = '"Noto Sans SC", DengXian, "Microsoft YaHei UI", "Microsoft YaHei", sans-serif';

export function previewFontFamily(id: string): string {
  const base = id.endsWith("_bold") ? id.slice(0, -"_bold".length) : id;
  const boldable = ["dengxian", "microsoft_yahei_ui", "microsoft_yahei"];
  if (id.endsWith("_bold")) return boldable.includes(base) ? STACKS[base] : DEFAULT_STACK;
  return STACKS[id] ?? DEFAULT_STACK;
}

export const previewFontWeight = (id: string) => (id === "auto" || id.endsWith("_bold") ? 800 : 700);
export const previewFontSize = (size: number) => Math.max(11, Math.round(size * 0.22));

export type VocabularyFilter = "pending" | "learned" | "all";
export interface VocabularyItem {
  wrong: string;
  correct: string;
  confirmations?: number;
  count?: number;
  status?: string;
}

export function vocabularyItems(items: VocabularyItem[], filter: VocabularyFilter): VocabularyItem[] {
  if (filter === "all") return items;
  if (filter === "learned") return items.filter((item) => item.status === "learned" || item.status === "approved");
  return items.filter((item) => !["learned", "approved", "dismissed"].includes(String(item.status ?? "")));
}

export const confirmationCount = (item: VocabularyItem) =>
  typeof item.confirmations === "number" ? item.confirmations : typeof item.count === "number" ? item.count : 1;

export function syncSuccessText(reply: { config_sync?: { action?: string; compatibility_omitted_fields?: string[] } } | null): string {
  const sync = reply?.config_sync;
  if (Array.isArray(sync?.compatibility_omitted_fields) && sync.compatibility_omitted_fields.includes("video_preferences")) {
    return "产品、主播、水印与词库已同步；成片模式和字幕样式暂保存在本机";
  }
  if (sync?.action === "downloaded") return "云端配置已同步到本机";
  return "本机配置与云端已保持一致";
}

/** One chain per kind: a save starts after the previous one of its kind, whatever its outcome. */
export function createChain() {
  let tail: Promise<unknown> = Promise.resolve();
  return {
    run<T>(task: () => Promise<T>): Promise<T> {
      const result = tail.then(task, task);
      tail = result.catch(() => undefined);
      return result;
    },
    idle(): Promise<unknown> {
      return tail;
    },
  };
}
