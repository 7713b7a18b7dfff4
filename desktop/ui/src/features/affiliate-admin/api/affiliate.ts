// The reseller programme's server calls: the payout-binding captcha and the affiliate and
// administrator writes. The affiliate data themselves arrive with the status snapshot.
import { useMutation, useQuery } from "@tanstack/react-query";
import { backendGet, backendPost } from "../../../bridge/invoke";
import { GET_ROUTES, POST_ROUTES, type PostRoute } from "../../../bridge/routes";
import type { JsonObject } from "../../../bridge/status";

export const affiliateKeys = {
  payoutCaptcha: () => ["affiliate-payout-captcha"] as const,
};

export interface Captcha {
  captcha_token: string;
  captcha_image: string;
}

export interface Reply extends JsonObject {
  message?: string;
}

export interface BindCodeReply extends Reply {
  phone_masked?: string;
  development_code?: string;
}

export interface AdminProfileReply extends Reply {
  admin_affiliates?: JsonObject;
}

/** Read when the binding form shows; a captcha is never reused nor retried. */
export function usePayoutCaptcha(enabled: boolean) {
  return useQuery({
    queryKey: affiliateKeys.payoutCaptcha(),
    queryFn: () => backendGet<Captcha>(GET_ROUTES.captcha),
    enabled,
    staleTime: 0,
    gcTime: 0,
    retry: false,
  });
}

const post = <T extends Reply>(path: PostRoute) => (payload: JsonObject) => backendPost<T | null>(path, payload);

export const useSaveOwnName = () => useMutation({ mutationFn: post<Reply>(POST_ROUTES.affiliateProfile) });
export const useSendBindCode = () => useMutation({ mutationFn: post<BindCodeReply>(POST_ROUTES.affiliateAlipayBindCode) });
export const useBindAccount = () => useMutation({ mutationFn: post<Reply>(POST_ROUTES.affiliateAlipayBind) });
export const useRequestPayout = () => useMutation({ mutationFn: post<Reply>(POST_ROUTES.affiliatePayout) });
export const useSaveAffiliateName = () => useMutation({ mutationFn: post<AdminProfileReply>(POST_ROUTES.adminAffiliatesProfile) });

export const replyMessage = (reply: Reply | null | undefined, fallback: string): string =>
  reply && typeof reply.message === "string" && reply.message ? reply.message : fallback;
