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

/** The stand-in a fresh account's workspace holds until the seller names a real room. */
export const isPlaceholderAnchor = (anchor: Pick<AnchorEntry, "name" | "room_id">) => anchor.name === "请添加主播" && anchor.room_id === "0";

/** An empty, listening row, as "新增主播" adds it. */
export const emptyAnchor = (clientId: string): AnchorEntry => ({ clientId, name: "", room_id: "", enabled: true, desired_products: [] });

/**
 * The first set-up's starting list: the placeholder becomes an empty, listening row for the
 * seller to fill in (`offered` then says the list differs from the stored one, which stays).
 */
export function setupAnchors(seeded: AnchorEntry[]): { anchors: AnchorEntry[]; offered: boolean } {
  const offered = seeded.length === 0 || seeded.some(isPlaceholderAnchor);
  if (!offered) return { anchors: seeded, offered };
  const real = seeded.filter((anchor) => !isPlaceholderAnchor(anchor));
  return { anchors: real.length > 0 ? real : [emptyAnchor("new-0-0")], offered };
}

/** Why the list cannot be saved yet, in the seller's words; null when it can. */
export function anchorsProblem(anchors: AnchorEntry[]): string | null {
  if (anchors.length === 0) return "请至少添加一位主播";
  for (const [index, anchor] of anchors.entries()) {
    if (anchor.name.trim() === "") return `请填写第 ${index + 1} 位主播的名称`;
    if (!/^\d+$/.test(anchor.room_id)) return `请填写第 ${index + 1} 位主播的抖音直播间 ID（数字）`;
  }
  if (!anchors.some((anchor) => anchor.enabled)) return "请至少开启一位主播的监听";
  return null;
}

/** The room ids the stored list listens to: only these rows may say "监听中". */
export function listeningRooms(seeded: AnchorEntry[]): Set<string> {
  return new Set(seeded.filter((anchor) => anchor.enabled && !isPlaceholderAnchor(anchor)).map((anchor) => anchor.room_id));
}

export const anchorsValid = (anchors: AnchorEntry[]) => anchorsProblem(anchors) === null;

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
