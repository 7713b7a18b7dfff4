// The intake decisions. No reads of their own: the reviews come with the status snapshot.
import { useMutation } from "@tanstack/react-query";
import { backendPost } from "../../../bridge/invoke";
import { POST_ROUTES } from "../../../bridge/routes";
import type { JsonObject } from "../../../bridge/status";

export const intakeKeys = {
  decision: (session: string) => ["intake-decision", session] as const,
  deletion: (session: string) => ["intake-delete", session] as const,
};

export type IntakeDecision =
  | { decision: "accepted"; product_key: string; product_name?: string; processing_mode: string }
  | { decision: "rejected" }
  | { decision: "retry" };

export function intakeBody(session: string, decision: IntakeDecision): JsonObject {
  return { session, ...decision };
}

export function useIntakeDecision(session: string) {
  return useMutation({
    mutationKey: intakeKeys.decision(session),
    mutationFn: (decision: IntakeDecision) => backendPost(POST_ROUTES.intakeReview, intakeBody(session, decision)),
  });
}

export function useIntakeDelete(session: string) {
  return useMutation({
    mutationKey: intakeKeys.deletion(session),
    mutationFn: (operationId: string) => backendPost(POST_ROUTES.intakeDelete, { session, operation_id: operationId }),
  });
}

/** A random UUID; built from random bytes where the page is not a secure context. */
export function operationNumber(): string {
  if (typeof crypto.randomUUID === "function") return crypto.randomUUID();
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = Array.from(bytes, (byte) => byte.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}
