// The one action runner the screens share: POST, toast the outcome, refetch the snapshot.
import { useCallback, useState } from "react";
import { backendPost } from "../bridge/invoke";
import type { PostRoute } from "../bridge/routes";
import type { JsonObject } from "../bridge/status";
import type { ToastTone } from "../shared/app-services";

export function useActionRunner(showToast: (message: string, tone: ToastTone) => void, refreshStatus: () => Promise<void>) {
  const [running, setRunning] = useState(0);
  const runAction = useCallback(
    async (path: PostRoute, payload: JsonObject = {}, success?: string) => {
      setRunning((count) => count + 1);
      try {
        const reply = await backendPost<{ message?: unknown } | null>(path, payload);
        const message = reply && typeof reply.message === "string" && reply.message ? reply.message : undefined;
        showToast(message ?? success ?? "操作完成", "success");
        void refreshStatus();
        return true;
      } catch (error) {
        showToast((error as Error).message, "error");
        return false;
      } finally {
        setRunning((count) => count - 1);
      }
    },
    [refreshStatus, showToast],
  );
  return { runAction, busy: running > 0 };
}
