// The settings feature's server calls: one key factory, the settings routes and shell commands.
import { useMutation } from "@tanstack/react-query";
import {
  backendPost,
  checkClientUpdate,
  installClientUpdate,
  openClientUpdate,
  pickFolder,
  setMediaRoot,
} from "../../../bridge/invoke";
import { POST_ROUTES, type PostRoute } from "../../../bridge/routes";
import type { JsonObject } from "../../../bridge/status";

export const settingsKeys = {
  all: ["settings"] as const,
  updateCheck: () => [...settingsKeys.all, "update-check"] as const,
};

export interface Reply extends JsonObject {
  message?: string;
}

export const replyMessage = (reply: unknown, fallback = ""): string => {
  const message = reply && typeof reply === "object" ? (reply as Reply).message : undefined;
  return typeof message === "string" && message ? message : fallback;
};

export const postSettings = <T extends Reply = Reply>(path: PostRoute, payload: JsonObject = {}) =>
  backendPost<T | null>(path, payload);

export interface AnchorPayload extends JsonObject {
  name: string;
  room_id: string;
  enabled: boolean;
  desired_products: string[];
}

export const saveAnchors = (anchors: AnchorPayload[]) => postSettings(POST_ROUTES.settingsAnchors, { anchors });
export const saveWatermarks = (watermarks: Record<string, string>) =>
  postSettings(POST_ROUTES.settingsProductWatermarks, { watermarks });
export const saveVideoPreferences = (payload: { mode: string; subtitle_font: string; subtitle_font_size: number }) =>
  postSettings(POST_ROUTES.settingsVideoPreferences, { ...payload });
export const startMonitoring = () => postSettings(POST_ROUTES.serviceStart);

export type ProductAction = { action: "add"; name: string } | { action: "rename"; key: string; name: string } | { action: "delete"; key: string };
export const postProductAction = (body: ProductAction) => postSettings(POST_ROUTES.settingsProducts, { ...body });

export interface SyncReply extends Reply {
  config_sync?: { action?: string; compatibility_omitted_fields?: string[] };
}

export const useSyncNow = () => useMutation({ mutationFn: () => postSettings<SyncReply>(POST_ROUTES.accountRefresh) });
export const useOpenImports = () => useMutation({ mutationFn: () => postSettings(POST_ROUTES.openImports) });
export const useExportDiagnostics = () =>
  useMutation({ mutationFn: () => postSettings<Reply & { path?: string }>(POST_ROUTES.diagnosticsExport) });
export const openOutputs = () => postSettings(POST_ROUTES.openOutputs);

export const MEDIA_DIALOG_TITLE = "选择 Vosketra 录播与成片目录";
export const useChooseMediaRoot = () =>
  useMutation({
    mutationFn: async (current: string | undefined) => {
      const chosen = await pickFolder(MEDIA_DIALOG_TITLE, current || undefined);
      if (!chosen) return null;
      return setMediaRoot(chosen);
    },
  });

export const useUpdateCheck = () => useMutation({ mutationKey: settingsKeys.updateCheck(), mutationFn: () => checkClientUpdate() });
export const useUpdateInstall = () =>
  useMutation({ mutationFn: (inPlace: boolean) => (inPlace ? installClientUpdate() : openClientUpdate()) });
