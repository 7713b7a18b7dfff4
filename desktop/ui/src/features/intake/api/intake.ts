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
