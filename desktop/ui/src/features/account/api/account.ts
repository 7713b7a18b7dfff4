// The account feature's server calls: query keys, the legal catalogue, the captcha and the
// account routes' mutations.
import { useMutation, useQuery } from "@tanstack/react-query";
import { backendGet, backendPost } from "../../../bridge/invoke";
import { GET_ROUTES, POST_ROUTES } from "../../../bridge/routes";
import type { JsonObject } from "../../../bridge/status";
import type { LegalCatalogue, LegalDocument } from "../../../shared/components/LegalReader";

export type GateMode = "login" | "register" | "reset";

export const accountKeys = {
  legal: () => ["legal-catalog"] as const,
  captcha: (mode: GateMode) => ["account-captcha", mode] as const,
};

export interface LegalCatalogueReply extends LegalCatalogue {
  documents: LegalDocument[];
  registration_required: { key: string; version: string }[];
}

export interface Captcha {
  captcha_token: string;
  captcha_image: string;
}

export interface Reply extends JsonObject {
  message?: string;
}

export interface CodeReply extends Reply {
  retry_after_seconds?: number;
  development_code?: string;
}

const LEGAL_REUSE_MS = 30 * 60 * 1000;

export function useLegalCatalogue() {
  return useQuery({
    queryKey: accountKeys.legal(),
    queryFn: async (): Promise<LegalCatalogueReply> => {
      const reply = await backendGet<Partial<LegalCatalogueReply> | null>(GET_ROUTES.legal);
      return {
        documents: Array.isArray(reply?.documents) ? reply.documents : [],
        registration_required: Array.isArray(reply?.registration_required) ? reply.registration_required : [],
      };
    },
    staleTime: LEGAL_REUSE_MS,
    gcTime: LEGAL_REUSE_MS,
  });
}

/** A fresh captcha every time it is asked for; never cached across readers. */
export function useCaptcha(mode: GateMode) {
  return useQuery({
    queryKey: accountKeys.captcha(mode),
    queryFn: () => backendGet<Captcha>(GET_ROUTES.captcha),
    enabled: mode !== "login",
    staleTime: 0,
    gcTime: 0,
    retry: false,
  });
}

const post = <T extends Reply>(path: Parameters<typeof backendPost>[0]) => (payload: JsonObject = {}) => backendPost<T | null>(path, payload);

export const useSendCode = () => useMutation({ mutationFn: post<CodeReply>(POST_ROUTES.accountCode) });
export const useLogin = () => useMutation({ mutationFn: post<Reply>(POST_ROUTES.accountLogin) });
export const useRegister = () => useMutation({ mutationFn: post<Reply>(POST_ROUTES.accountRegister) });
export const useResetPassword = () => useMutation({ mutationFn: post<Reply>(POST_ROUTES.accountPasswordReset) });
export const useExportAccount = () => useMutation({ mutationFn: post<Reply & { path?: string; folder?: string }>(POST_ROUTES.accountExport) });
export const useDeletionCode = () => useMutation({ mutationFn: post<Reply>(POST_ROUTES.accountDeletionCode) });
export const useDeleteAccount = () => useMutation({ mutationFn: post<Reply>(POST_ROUTES.accountDelete) });
/** "同步账号", and the page's own repair of a missing invite record. */
export const useAccountRefresh = () => useMutation({ mutationFn: post<Reply>(POST_ROUTES.accountRefresh) });

export const replyMessage = (reply: Reply | null | undefined, fallback: string): string =>
  reply && typeof reply.message === "string" && reply.message ? reply.message : fallback;
