// The settings screen, as the settings page and, in setup mode, as the body of the first-setup
// modal. Anchor and watermark saves each run in their own chain so saves of one kind never
// overlap and finish in the order they were started.
import "./settings.css";
import { useQueryClient } from "@tanstack/react-query";
import { useEffect, useRef, useState, type ReactNode } from "react";
import type { RuntimeRecord } from "../../../bridge/commands";
import type { JsonObject, StatusSnapshot } from "../../../bridge/status";
import { BACKEND_STATUS_KEY, useAppServices } from "../../../shared/app-services";
import { Icon } from "../../../shared/components/Icon";
import { fileNameOf, messageTone } from "../../../shared/format";
import { platformWords, type PlatformWords } from "../../../shared/platform-words";
import {
  openOutputs,
  postProductAction,
  replyMessage,
  saveAnchors,
  saveVideoPreferences,
  saveWatermarks,
  startMonitoring,
  useChooseMediaRoot,
  useExportDiagnostics,
  useOpenImports,
  useSyncNow,
  useUpdateCheck,
  useUpdateInstall,
  type ProductAction,
} from "../api/settings";
import {
  anchorsPayload,
  anchorsProblem,
  clampFontSize,
  createChain,
  emptyAnchor,
  listeningRooms,
  normaliseProductName,
  previewFontFamily,
  previewFontSize,
  previewFontWeight,
  roomDigits,
  seedAnchors,
  setupAnchors,
  syncSuccessText,
  type AnchorEntry,
} from "./settings-rules";

export type ThemeChoice = "system" | "light" | "dark";
type Section = "video" | "sources" | "products" | "storage" | "system";

const SECTIONS: { id: Section; label: string }[] = [
  { id: "video", label: "成片与字幕" },
  { id: "sources", label: "主播与产品" },
  { id: "products", label: "产品水印" },
  { id: "storage", label: "存储与导入" },
  { id: "system", label: "同步与系统" },
];

const themeChoices = (words: PlatformWords): { id: ThemeChoice; label: string; detail: string }[] => [
  { id: "system", label: "跟随系统", detail: words.themeSystemDetail },
  { id: "light", label: "日间模式", detail: "浅色高对比，适合明亮环境" },
  { id: "dark", label: "夜间模式", detail: "降低大面积亮度，适合暗光环境" },
];

const WATERMARK_DELAY_MS = 600;
const WATERMARK_MAX = 80;
const PRODUCT_NAME_MAX = 40;

interface Mode {
  id: string;
  label?: string;
  short_description?: string;
  description?: string;
  global_search?: boolean;
  opening_variants?: number;
  multimodal_top_n?: number;
}

interface CatalogueProduct extends JsonObject {
  key: string;
  name: string;
  watermark_text?: string;
  watermark_enabled?: boolean;
  user_defined?: boolean;
}

export interface SettingsScreenProps {
  snapshot: StatusSnapshot;
  runtime: RuntimeRecord | undefined;
  setupMode?: boolean;
  onComplete?: () => void;
  theme?: ThemeChoice;
  setTheme?: (theme: ThemeChoice) => void;
}

const catalogueOf = (snapshot: StatusSnapshot): CatalogueProduct[] =>
  Array.isArray(snapshot.products_catalog) ? (snapshot.products_catalog as CatalogueProduct[]) : [];

const watermarkMapOf = (snapshot: StatusSnapshot): Record<string, string> =>
  Object.fromEntries(catalogueOf(snapshot).map((product) => [product.key, String(product.watermark_text ?? "")]));

function Card({ eyebrow, title, pill, note, children }: { eyebrow: string; title: string; pill?: string; note?: string; children: ReactNode }) {
  return (
    <div className="card settings-card">
      <div className="section-heading">
        <div>
          <p className="overline">{eyebrow}</p>
          <h2>{title}</h2>
        </div>
        {pill ? <span className="pill">{pill}</span> : null}
      </div>
      {note ? <p className="muted">{note}</p> : null}
      {children}
    </div>
  );
}

export function SettingsScreen({ snapshot, runtime, setupMode = false, onComplete, theme, setTheme }: SettingsScreenProps) {
  const words = platformWords(runtime?.os);
  const queryClient = useQueryClient();
  const { refreshStatus, askToConfirm } = useAppServices();
  const [section, setSection] = useState<Section>(setupMode ? "sources" : "video");
  const [notice, setNotice] = useState("");

  // Mode and subtitle style.
  const preferences = (snapshot.video_preferences ?? {}) as Record<string, unknown>;
  const modes = Array.isArray(preferences.modes) ? (preferences.modes as Mode[]) : [];
  const fonts = Array.isArray(preferences.available_subtitle_fonts) ? (preferences.available_subtitle_fonts as { id: string; label: string }[]) : [];
  const sizeMin = typeof preferences.subtitle_font_size_min === "number" ? preferences.subtitle_font_size_min : 32;
  const sizeMax = typeof preferences.subtitle_font_size_max === "number" ? preferences.subtitle_font_size_max : 96;
  const [mode, setMode] = useState(String(preferences.mode ?? ""));
  const [font, setFont] = useState(String(preferences.subtitle_font ?? "auto"));
  const [fontSize, setFontSize] = useState(typeof preferences.subtitle_font_size === "number" ? preferences.subtitle_font_size : sizeMin);
  const [fontSizeText, setFontSizeText] = useState(String(fontSize));
  const [preferencesChanged, setPreferencesChanged] = useState(false);
  const [preferencesSaving, setPreferencesSaving] = useState(false);

  // Anchors. The first set-up offers a fresh account's placeholder as an empty row, which
  // counts as an unsaved change until the seller saves it.
  const [initialAnchors] = useState(() => (setupMode ? setupAnchors(seedAnchors(snapshot)) : { anchors: seedAnchors(snapshot), offered: false }));
  const [anchors, setAnchorsState] = useState<AnchorEntry[]>(initialAnchors.anchors);
  const anchorsRef = useRef(anchors);
  const editCount = useRef(0);
  const newAnchors = useRef(0);
  const [anchorsChanged, setAnchorsChangedState] = useState(initialAnchors.offered);
  const anchorsChangedRef = useRef(initialAnchors.offered);
  const [anchorSaving, setAnchorSaving] = useState(false);
  const anchorChain = useRef(createChain()).current;

  // Watermarks.
  const [watermarks, setWatermarksState] = useState<Record<string, string>>(() => watermarkMapOf(snapshot));
  const watermarksRef = useRef(watermarks);
  const watermarkVersion = useRef(0);
  const watermarkPending = useRef(false);
  const watermarkSaving = useRef(0);
  const watermarkTimer = useRef<number | null>(null);
  const watermarkChain = useRef(createChain()).current;

  // Products, media, system.
  const [newProduct, setNewProduct] = useState("");
  const [renaming, setRenaming] = useState<{ key: string; name: string } | null>(null);
  const [saving, setSaving] = useState(false);
  const syncNow = useSyncNow();
  const openImports = useOpenImports();
  const exportDiagnostics = useExportDiagnostics();
  const chooseMediaRoot = useChooseMediaRoot();
  const updateCheck = useUpdateCheck();
  const updateInstall = useUpdateInstall();

  const catalogue = catalogueOf(snapshot);

  function setAnchorsChanged(value: boolean) {
    anchorsChangedRef.current = value;
    setAnchorsChangedState(value);
  }

  function editAnchors(next: (list: AnchorEntry[]) => AnchorEntry[]): AnchorEntry[] {
    const list = next(anchorsRef.current);
    anchorsRef.current = list;
    setAnchorsState(list);
    editCount.current += 1;
    setAnchorsChanged(true);
    return list;
  }

  // A snapshot with other anchors replaces an unchanged local list; local edits are never overwritten.
  const snapshotAnchors = JSON.stringify(seedAnchors(snapshot));
  const seenAnchors = useRef(snapshotAnchors);
  useEffect(() => {
    if (seenAnchors.current === snapshotAnchors) return;
    seenAnchors.current = snapshotAnchors;
    if (anchorsChangedRef.current) return;
    const list = JSON.parse(snapshotAnchors) as AnchorEntry[];
    anchorsRef.current = list;
    setAnchorsState(list);
  }, [snapshotAnchors]);

  // Watermark texts from the snapshot replace the local map only while nothing waits to be saved.
  const snapshotWatermarks = JSON.stringify(watermarkMapOf(snapshot));
  useEffect(() => {
    // A save in flight counts as pending: a poll answered before it lands still holds the old texts.
    if (watermarkPending.current || watermarkSaving.current > 0 || watermarkTimer.current !== null) return;
    const map = JSON.parse(snapshotWatermarks) as Record<string, string>;
    watermarksRef.current = map;
    setWatermarksState(map);
  }, [snapshotWatermarks]);

  function flushWatermarks(silent = false): Promise<unknown> {
    if (watermarkTimer.current !== null) {
      window.clearTimeout(watermarkTimer.current);
      watermarkTimer.current = null;
    }
    if (!watermarkPending.current) return watermarkChain.idle();
    watermarkPending.current = false;
    const sent = { ...watermarksRef.current };
    const version = watermarkVersion.current;
    if (!silent) setNotice("正在自动保存产品水印…");
    watermarkSaving.current += 1;
    return watermarkChain
      .run(() => saveWatermarks(sent))
      .finally(() => (watermarkSaving.current -= 1))
      .then(
        () => {
          if (watermarkVersion.current !== version) return;
          if (!silent) setNotice("产品水印已自动保存");
          void refreshStatus();
        },
        (error: Error) => {
          watermarkPending.current = true;
          if (!silent) setNotice(`产品水印保存失败：${error.message}`);
        },
      );
  }
  const flushRef = useRef(flushWatermarks);
  flushRef.current = flushWatermarks;
  useEffect(() => () => void flushRef.current(true), []);

  function typeWatermark(key: string, text: string) {
    const map = { ...watermarksRef.current, [key]: text.slice(0, WATERMARK_MAX) };
    watermarksRef.current = map;
    setWatermarksState(map);
    watermarkVersion.current += 1;
    watermarkPending.current = true;
    queryClient.setQueryData<StatusSnapshot>(BACKEND_STATUS_KEY, (current) =>
      current && Array.isArray(current.products_catalog)
        ? {
            ...current,
            products_catalog: (current.products_catalog as CatalogueProduct[]).map((product) =>
              product.key in map ? { ...product, watermark_text: map[product.key], watermark_enabled: map[product.key].trim() !== "" } : product,
            ),
          }
        : current,
    );
    setNotice("产品水印将在输入停止后自动保存…");
    if (watermarkTimer.current !== null) window.clearTimeout(watermarkTimer.current);
    watermarkTimer.current = window.setTimeout(() => {
      watermarkTimer.current = null;
      void flushWatermarks();
    }, WATERMARK_DELAY_MS);
  }

  const bothChainsIdle = () => Promise.all([anchorChain.idle(), watermarkChain.idle()]);

  /** Posts the list after any earlier anchor save; true when the post succeeded. */
  async function postAnchors(list: AnchorEntry[]): Promise<void> {
    const startedAt = editCount.current;
    await anchorChain.run(() => saveAnchors(anchorsPayload(list)));
    if (editCount.current === startedAt) setAnchorsChanged(false);
  }

  async function toggleProduct(clientId: string, key: string) {
    const list = editAnchors((current) =>
      current.map((anchor) =>
        anchor.clientId !== clientId
          ? anchor
          : {
              ...anchor,
              desired_products: anchor.desired_products.includes(key)
                ? anchor.desired_products.filter((entry) => entry !== key)
                : [...anchor.desired_products, key],
            },
      ),
    );
    const startedAt = editCount.current;
    setNotice("正在保存产品筛选…");
    try {
      await postAnchors(list);
      if (editCount.current === startedAt) {
        setNotice("产品筛选已自动保存");
        void refreshStatus();
      }
    } catch (error) {
      if (editCount.current === startedAt) {
        setAnchorsChanged(true);
        setNotice(`产品筛选保存失败：${(error as Error).message}`);
      }
    }
  }

  async function saveAnchorSettings() {
    setAnchorSaving(true);
    setNotice("正在保存主播设置…");
    try {
      await postAnchors(anchorsRef.current);
      void refreshStatus();
      setNotice("主播设置已保存，监控任务正在更新");
    } catch (error) {
      setAnchorsChanged(true);
      setNotice(`主播设置保存失败：${(error as Error).message}`);
    } finally {
      setAnchorSaving(false);
    }
  }

  function deleteAnchor(clientId: string) {
    if (anchorsRef.current.length <= 1) {
      setNotice("至少需要保留一位主播");
      return;
    }
    editAnchors((current) => current.filter((anchor) => anchor.clientId !== clientId));
  }

  function addAnchor() {
    editAnchors((current) => {
      newAnchors.current += 1;
      return [...current, emptyAnchor(`new-${newAnchors.current}-${current.length}`)];
    });
  }

  async function savePreferences() {
    setPreferencesSaving(true);
    try {
      const reply = await saveVideoPreferences({ mode, subtitle_font: font, subtitle_font_size: fontSize });
      setPreferencesChanged(false);
      setNotice(replyMessage(reply));
    } catch (error) {
      setNotice(`成片与字幕设置保存失败：${(error as Error).message}`);
    } finally {
      setPreferencesSaving(false);
    }
  }

  async function runProductAction(body: ProductAction, onSuccess: () => void) {
    await flushWatermarks();
    await bothChainsIdle();
    try {
      const reply = await postProductAction(body);
      onSuccess();
      setNotice(replyMessage(reply, "操作完成"));
      void refreshStatus();
    } catch (error) {
      setNotice((error as Error).message);
    }
  }

  function addProduct() {
    const name = normaliseProductName(newProduct);
    if (!name) return;
    void runProductAction({ action: "add", name }, () => setNewProduct(""));
  }

  function saveRename(product: CatalogueProduct) {
    if (!renaming) return;
    const name = normaliseProductName(renaming.name);
    if (!name || name === product.name) return;
    void runProductAction({ action: "rename", key: product.key, name }, () => setRenaming(null));
  }

  async function deleteProduct(product: CatalogueProduct) {
    if (!(await askToConfirm(`确定删除产品“${product.name}”吗？\n\n主播筛选中的该产品和对应水印也会移除。`))) return;
    await runProductAction({ action: "delete", key: product.key }, () => {
      if (anchorsRef.current.some((anchor) => anchor.desired_products.includes(product.key))) {
        editAnchors((current) =>
          current.map((anchor) => ({ ...anchor, desired_products: anchor.desired_products.filter((key) => key !== product.key) })),
        );
      }
      const map = { ...watermarksRef.current };
      delete map[product.key];
      watermarksRef.current = map;
      setWatermarksState(map);
    });
  }

  async function saveEverything() {
    setSaving(true);
    try {
      await flushWatermarks();
      await bothChainsIdle();
      const startedAt = editCount.current;
      await anchorChain.run(() => saveAnchors(anchorsPayload(anchorsRef.current)));
      await watermarkChain.run(() => saveWatermarks({ ...watermarksRef.current }));
      await saveVideoPreferences({ mode, subtitle_font: font, subtitle_font_size: fontSize });
      if (editCount.current === startedAt) setAnchorsChanged(false);
      setPreferencesChanged(false);
      if (setupMode) await startMonitoring();
      setNotice("设置已保存，生产后台已自动更新");
      void refreshStatus();
      if (setupMode) onComplete?.();
    } catch (error) {
      setNotice((error as Error).message);
    } finally {
      setSaving(false);
    }
  }

  async function chooseFolder() {
    try {
      const reply = await chooseMediaRoot.mutateAsync(runtime?.media_root ?? undefined);
      if (reply) setNotice(replyMessage(reply));
    } catch (error) {
      setNotice((error as Error).message);
    }
  }

  async function openImportFolder() {
    try {
      setNotice(replyMessage(await openImports.mutateAsync()));
    } catch (error) {
      setNotice((error as Error).message);
    }
  }

  async function syncSettings() {
    try {
      const reply = await syncNow.mutateAsync();
      setNotice(syncSuccessText(reply));
      void refreshStatus();
    } catch (error) {
      setNotice(`配置同步失败：${(error as Error).message}`);
    }
  }

  async function exportDiagnosticsBundle() {
    try {
      const reply = await exportDiagnostics.mutateAsync();
      // The bundle's name is enough to find it in the folder that opens next.
      setNotice(`${replyMessage(reply)}：${fileNameOf(reply?.path)}`);
      await openOutputs();
    } catch (error) {
      setNotice((error as Error).message);
    }
  }

  async function checkUpdate() {
    try {
      await updateCheck.mutateAsync();
    } catch (error) {
      setNotice((error as Error).message);
    }
  }

  async function installUpdate(inPlace: boolean) {
    try {
      await updateInstall.mutateAsync(inPlace);
    } catch (error) {
      setNotice((error as Error).message);
    }
  }

  const anchorProblem = anchorsProblem(anchors);
  const valid = anchorProblem === null;
  const listening = listeningRooms(seedAnchors(snapshot));
  const enabledCount = anchors.filter((anchor) => anchor.enabled).length;
  const signedIn = snapshot.account?.authenticated === true;
  const paths = (snapshot.paths ?? {}) as Record<string, unknown>;
  const configSync = (snapshot.account?.config_sync ?? {}) as { pending?: boolean; version?: number; error?: string };
  const check = updateCheck.data;
  const sections = SECTIONS.filter((entry) => !setupMode || entry.id !== "system");
  const saveBlocked = setupMode && !signedIn ? "请先登录 Vosketra 账号" : anchorProblem;

  return (
    <div className={`settings-screen${setupMode ? " setup-mode" : ""}`}>
      <nav className="sub-nav" aria-label="设置分类">
        {sections.map((entry) => (
          <button
            key={entry.id}
            type="button"
            aria-current={section === entry.id ? "true" : undefined}
            className={section === entry.id ? "active" : ""}
            onClick={() => setSection(entry.id)}
          >
            {entry.label}
          </button>
        ))}
      </nav>

      <div className="settings-body">
        {section === "video" ? (
          <Card
            eyebrow="VIDEO GENERATION"
            title="成片方式与字幕样式"
            pill="每场确认后固定模式"
            note="默认模式会在确认直播内容时预选，你仍可针对每场直播单独选择。字幕字体和字号用于之后渲染的成片。"
          >
            <div className="mode-cards">
              {modes.map((entry) => (
                <button
                  key={entry.id}
                  type="button"
                  aria-pressed={mode === entry.id}
                  className={mode === entry.id ? "mode-card active" : "mode-card"}
                  onClick={() => {
                    setMode(entry.id);
                    setPreferencesChanged(true);
                  }}
                >
                  <strong>{entry.label}</strong>
                  <span>{entry.short_description}</span>
                  {mode === entry.id ? <Icon name="check" /> : null}
                  <span className="muted">{entry.description}</span>
                  <span className="tags">
                    <span className="tag">{entry.global_search ? "跨分段全局找素材" : "单分段连续切片"}</span>
                    <span className="tag">{entry.opening_variants ?? 0} 个开头方案</span>
                    <span className="tag">多模态检查 Top {entry.multimodal_top_n ?? 0}</span>
                  </span>
                </button>
              ))}
            </div>
            <label>
              字幕字体
              <select
                value={font}
                onChange={(event) => {
                  setFont(event.target.value);
                  setPreferencesChanged(true);
                }}
              >
                {fonts.map((entry) => (
                  <option key={entry.id} value={entry.id}>
                    {entry.label}
                  </option>
                ))}
              </select>
            </label>
            <label>
              字幕字号：{fontSize}
              <input
                type="range"
                aria-label="字幕字号滑块"
                min={sizeMin}
                max={sizeMax}
                value={fontSize}
                onChange={(event) => {
                  const value = clampFontSize(event.target.value, sizeMin, sizeMax);
                  setFontSize(value);
                  setFontSizeText(String(value));
                  setPreferencesChanged(true);
                }}
              />
            </label>
            <input
              type="number"
              aria-label="字幕字号"
              min={sizeMin}
              max={sizeMax}
              value={fontSizeText}
              onChange={(event) => {
                setFontSizeText(event.target.value);
                setPreferencesChanged(true);
              }}
              onBlur={() => {
                const value = clampFontSize(fontSizeText, sizeMin, sizeMax);
                setFontSize(value);
                setFontSizeText(String(value));
              }}
            />
            <p className="muted">{words.fontNote}</p>
            <figure className="subtitle-preview" aria-label="字幕样式预览">
              <div className="phone-frame">
                <p
                  style={{
                    fontFamily: previewFontFamily(font),
                    fontSize: `${previewFontSize(fontSize)}px`,
                    fontWeight: previewFontWeight(font),
                  }}
                >
                  这款产品的核心卖点，一眼就能看清
                </p>
              </div>
              <figcaption>手机竖屏预览</figcaption>
            </figure>
            <div className="actions">
              <button type="button" className="primary" disabled={!preferencesChanged || preferencesSaving} onClick={() => void savePreferences()}>
                保存成片与字幕设置
              </button>
              <span className="muted">{preferencesChanged ? "有未保存改动" : "设置已保存并通过账号同步"}</span>
            </div>
          </Card>
        ) : null}

        {section === "sources" ? (
          <Card
            eyebrow="LIVE SOURCES"
            title="监控主播"
            pill={`已启用 ${enabledCount}`}
            note="每位已启用主播都会独立监听和原画录制，字幕、分析与成片共用顺序处理队列。"
          >
            {anchors.map((anchor, index) => (
              <div key={anchor.clientId} className="anchor-row" role="group" aria-label={`主播 ${index + 1}`}>
                <label>
                  <input
                    type="checkbox"
                    checked={anchor.enabled}
                    onChange={(event) =>
                      editAnchors((current) => current.map((entry) => (entry.clientId === anchor.clientId ? { ...entry, enabled: event.target.checked } : entry)))
                    }
                  />
                  {!anchor.enabled ? "已暂停" : listening.has(anchor.room_id) ? "监听中" : "保存后开始监听"}
                </label>
                <label>
                  主播名称
                  <input
                    value={anchor.name}
                    placeholder={`主播 ${index + 1}`}
                    onChange={(event) =>
                      editAnchors((current) => current.map((entry) => (entry.clientId === anchor.clientId ? { ...entry, name: event.target.value } : entry)))
                    }
                  />
                </label>
                <label>
                  抖音直播间 ID
                  <input
                    value={anchor.room_id}
                    inputMode="numeric"
                    placeholder="例如 403928164520"
                    onChange={(event) =>
                      editAnchors((current) =>
                        current.map((entry) => (entry.clientId === anchor.clientId ? { ...entry, room_id: roomDigits(event.target.value) } : entry)),
                      )
                    }
                  />
                </label>
                <div className="chips" role="group" aria-label="只处理指定产品（不选表示全部产品，选择后自动保存）">
                  <span>只处理指定产品（不选表示全部产品，选择后自动保存）</span>
                  {catalogue.map((product) => {
                    const selected = anchor.desired_products.includes(product.key);
                    return (
                      <button
                        key={product.key}
                        type="button"
                        aria-pressed={selected}
                        className={selected ? "chip active" : "chip"}
                        onClick={() => void toggleProduct(anchor.clientId, product.key)}
                      >
                        {selected ? <Icon name="check" /> : null}
                        {product.name}
                      </button>
                    );
                  })}
                </div>
                <button type="button" className="icon-button" title="删除这位主播" aria-label="删除这位主播" onClick={() => deleteAnchor(anchor.clientId)}>
                  <Icon name="close" />
                </button>
              </div>
            ))}
            <div className="actions">
              <button type="button" className="secondary" onClick={addAnchor}>
                新增主播
              </button>
              {/* In the first set-up "完成首次设置" saves the anchors; a second save button and an
                  unsaved-changes line about a row the seller has not touched would only confuse. */}
              {setupMode ? null : (
                <>
                  <button type="button" className="primary" disabled={!anchorsChanged || !valid || anchorSaving} onClick={() => void saveAnchorSettings()}>
                    保存主播设置
                  </button>
                  <span className="muted">{anchorsChanged ? "主播名称、直播间 ID 或开关有未保存改动" : "主播设置已保存；切页或重启后仍会保留"}</span>
                </>
              )}
            </div>
          </Card>
        ) : null}

        {section === "products" ? (
          <Card
            eyebrow="PRODUCT WATERMARK"
            title="产品与成片水印"
            pill="每个产品独立自动保存"
            note="先维护自己的产品，再填写需要长期显示在视频底部的文字，例如国妆特字号。水印留空表示不添加。"
          >
            <div className="new-product">
              <label>
                新增自定义产品
                <input
                  value={newProduct}
                  maxLength={PRODUCT_NAME_MAX}
                  placeholder="输入自己的产品名称"
                  onChange={(event) => setNewProduct(event.target.value)}
                  onKeyDown={(event) => {
                    if (event.key === "Enter") {
                      event.preventDefault();
                      addProduct();
                    }
                  }}
                />
              </label>
              <button type="button" className="secondary" onClick={addProduct}>
                添加产品
              </button>
              <p className="muted">添加后会出现在本页水印列表和“主播与产品”的产品筛选中</p>
            </div>
            {catalogue.length === 0 ? (
              <p className="muted">还没有产品。请先在本页新增自己的产品，再填写成片水印并前往“主播与产品”选择适用主播。</p>
            ) : (
              catalogue.map((product) => {
                const text = watermarks[product.key] ?? "";
                const editing = renaming?.key === product.key ? renaming : null;
                const renamed = editing ? normaliseProductName(editing.name) : "";
                return (
                  <div key={product.key} className="product-entry">
                    {editing ? (
                      <div className="rename">
                        <label>
                          自定义产品名称
                          <input
                            value={editing.name}
                            maxLength={PRODUCT_NAME_MAX}
                            onChange={(event) => setRenaming({ key: product.key, name: event.target.value })}
                            onKeyDown={(event) => {
                              if (event.key === "Enter") {
                                event.preventDefault();
                                saveRename(product);
                              } else if (event.key === "Escape") {
                                setRenaming(null);
                              }
                            }}
                          />
                        </label>
                        <span className="muted">
                          {editing.name.length}/{PRODUCT_NAME_MAX}
                        </span>
                        <button type="button" className="secondary" onClick={() => setRenaming(null)}>
                          取消
                        </button>
                        <button type="button" className="primary" disabled={!renamed || renamed === product.name} onClick={() => saveRename(product)}>
                          保存名称
                        </button>
                      </div>
                    ) : (
                      <div className="product-name">
                        <strong>{product.name}</strong>
                        {product.user_defined ? (
                          <button
                            type="button"
                            className="text-button"
                            aria-label={`编辑自定义产品名称：${product.name}`}
                            onClick={() => setRenaming({ key: product.key, name: product.name })}
                          >
                            自定义
                          </button>
                        ) : null}
                      </div>
                    )}
                    <span className="muted">
                      {text.length}/{WATERMARK_MAX}
                    </span>
                    <button
                      type="button"
                      className="icon-button"
                      title={`删除产品 ${product.name}`}
                      aria-label={`删除产品 ${product.name}`}
                      onClick={() => void deleteProduct(product)}
                    >
                      <Icon name="close" />
                    </button>
                    <input
                      aria-label={`${product.name}成片水印`}
                      value={text}
                      maxLength={WATERMARK_MAX}
                      placeholder="留空则不添加水印"
                      onChange={(event) => typeWatermark(product.key, event.target.value)}
                      onBlur={() => void flushWatermarks()}
                    />
                    <div className="watermark-preview">
                      <span className="muted">视频底部预览</span>
                      <span>{text.trim() || "该产品不添加水印"}</span>
                    </div>
                  </div>
                );
              })
            )}
            <p className="muted">系统不会验证文号或宣传文字的真实性。仅在人工确认产品后添加；历史成片需在产品确认页重新确认该场后再生成。</p>
          </Card>
        ) : null}

        {section === "storage" ? (
          <>
            <Card
              eyebrow="LOCAL MEDIA STORAGE"
              title="录播与成片保存位置"
              note="新安装默认跟随 Vosketra 安装目录所在磁盘。你也可以选择其他磁盘；账号配置和任务状态仍安全保存在用户数据目录中。"
            >
              <p>
                当前媒体根目录 <code>{runtime?.media_root || String(paths.recordings ?? "")}</code>
              </p>
              <button type="button" className="secondary" disabled={chooseMediaRoot.isPending} onClick={() => void chooseFolder()}>
                更改目录
              </button>
              <p className="muted">更改将在退出并重新打开 Vosketra 后生效；现有录播和成片不会被自动移动或删除。</p>
            </Card>
            <Card
              eyebrow="LOCAL RECORDING IMPORT"
              title="导入已有录播"
              note="把完整的 MP4、MKV、MOV、FLV、TS 或 WebM 视频放入下方目录。 文件复制完成后，系统会自动执行字幕识别、内容分析、切片和成片渲染。"
            >
              <p>
                待处理录播目录 <code>{String(paths.imports ?? "")}</code>
              </p>
              <button type="button" className="secondary" disabled={openImports.isPending} onClick={() => void openImportFolder()}>
                打开导入目录
              </button>
            </Card>
          </>
        ) : null}

        {section === "system" && !setupMode ? (
          <>
            <Card eyebrow="APPEARANCE" title="界面主题" pill="本机即时生效" note="主题仅保存在这台电脑，不上传云端，也不影响成片色彩。">
              <div role="radiogroup" aria-label="界面主题" className="theme-options">
                {themeChoices(words).map((entry) => (
                  <label key={entry.id} className="theme-option">
                    <input type="radio" name="theme" value={entry.id} checked={theme === entry.id} onChange={() => setTheme?.(entry.id)} />
                    <strong>{entry.label}</strong>
                    <span className="muted">{entry.detail}</span>
                  </label>
                ))}
              </div>
            </Card>
            <Card
              eyebrow="ACCOUNT CLOUD"
              title="配置云同步"
              pill={configSync.pending ? "等待同步" : `云端版本 ${configSync.version ?? 0}`}
              note="主播、自定义产品、水印和字幕词库通过账号安全会话同步；视频、成片、缓存、日志和本机路径不会上传。"
            >
              <div className="actions">
                <button type="button" className="secondary" disabled={syncNow.isPending} onClick={() => void syncSettings()}>
                  立即同步
                </button>
                <span className="muted">{configSync.error || "换电脑登录同一账号时会自动拉取最新配置"}</span>
              </div>
            </Card>
            {runtime ? (
              <Card
                eyebrow="SAFE UPDATE"
                title="版本更新"
                pill={`当前 v${runtime.desktop_version ?? ""}`}
                note="云端模型和服务策略调整无需下载客户端；涉及界面、本机后台或媒体组件的代码更新仍使用完整一致版本，在退出录制和处理任务后原位升级，保留账号、设置、录播与成片。"
              >
                <div className="actions">
                  <button type="button" className="secondary" disabled={updateCheck.isPending} onClick={() => void checkUpdate()}>
                    检查更新
                  </button>
                  {check?.update_available ? (
                    <button type="button" className="primary" disabled={updateInstall.isPending} onClick={() => void installUpdate(check.ota_supported === true)}>
                      {check.ota_supported ? "安全升级" : words.downloadButton(String(check.latest_version ?? ""))}
                    </button>
                  ) : null}
                </div>
                {check ? (
                  <p className="muted">
                    {!check.update_available
                      ? `当前已是最新版 v${String(check.current_version ?? runtime.desktop_version ?? "")}`
                      : check.ota_supported
                        ? `发现新版本 v${check.latest_version ?? ""}，安装前会校验安装包签名；录制或成片任务进行中时将拒绝升级。`
                        : check.update_action === "microsoft_store"
                          ? `发现新版本 v${check.latest_version ?? ""}，请通过 Microsoft Store 更新。`
                          : words.downloadLine(String(check.latest_version ?? ""))}
                  </p>
                ) : null}
              </Card>
            ) : null}
            <Card
              eyebrow="SUPPORT & DIAGNOSTICS"
              title="故障诊断"
              note="遇到录播、字幕或成片异常时，一键生成诊断包并打开所在目录。 诊断包不包含视频、音频、字幕、账号密码或模型密钥。"
            >
              <div className="actions">
                <button type="button" className="secondary" disabled={exportDiagnostics.isPending} onClick={() => void exportDiagnosticsBundle()}>
                  导出诊断包
                </button>
                <span className="muted">发送给技术支持前仍可自行打开检查内容</span>
              </div>
            </Card>
          </>
        ) : null}
      </div>

      <div className="save-bar">
        <p role="status" className={notice ? `notice notice-${messageTone(notice)}` : "notice"}>
          {notice}
        </p>
        <div className="save-action">
          {saveBlocked && !saving ? (
            <span id="save-blocked" className="save-blocked">
              {saveBlocked}
            </span>
          ) : null}
          <button
            type="button"
            className="primary"
            disabled={saving || saveBlocked !== null}
            aria-describedby={saveBlocked && !saving ? "save-blocked" : undefined}
            onClick={() => void saveEverything()}
          >
            {setupMode ? "完成首次设置" : "保存设置"}
          </button>
        </div>
      </div>
    </div>
  );
}
