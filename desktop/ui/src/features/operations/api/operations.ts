// The operations screen's server calls: the operations read per date range and the bill import.
import { useMutation, useQuery } from "@tanstack/react-query";
import { backendGet, backendPost } from "../../../bridge/invoke";
import { GET_ROUTES, POST_ROUTES } from "../../../bridge/routes";
import type { JsonObject } from "../../../bridge/status";

export const operationsKeys = {
  range: (startAt: string, endAt: string) => ["admin-operations", startAt, endAt] as const,
};

const REUSE_MS = 15_000;

export function useOperations(startAt: string, endAt: string, enabled: boolean) {
  return useQuery({
    queryKey: operationsKeys.range(startAt, endAt),
    queryFn: () => backendGet<JsonObject>(GET_ROUTES.adminOperations, { limit: "100", start_at: startAt, end_at: endAt }),
    enabled,
    staleTime: REUSE_MS,
  });
}

export interface ImportReply extends JsonObject {
  imported?: number;
  reconciled?: number;
}

export const importBillSlice = (payload: JsonObject) => backendPost<ImportReply | null>(POST_ROUTES.adminAiBillsImport, payload);

export const useImportBillSlice = () => useMutation({ mutationFn: importBillSlice });
