// The one action runner the screens share: POST, toast the outcome, refetch the snapshot.
import { useCallback, useState } from "react";
import { backendPost } from "../bridge/invoke";
import { POST_ROUTES, type PostRoute } from "../bridge/routes";
import type { JsonObject } from "../bridge/status";
import type { ToastTone } from "../shared/app-services";
import { startObstacle } from "../shared/room-lines";

/**
 * Refusals that only ask the seller to wait a moment: nothing is broken, so they are shown as a
 * notice rather than as a failure.
 */
const WAIT_ANSWERS: ReadonlySet<string> = new Set(["上一次监控仍在安全结束录制或处理任务，请稍候后重试"]);

export function useActionRunner(showToast: (message: string, tone: ToastTone) => void, refreshStatus: () => Promise<void>) {
  const [running, setRunning] = useState(0);
  const runAction = useCallback(
    async (path: PostRoute, payload: JsonObject = {}, success?: string) => {
      setRunning((count) => count + 1);
      try {
        const reply = await backendPost<{ message?: unknown } | null>(path, payload);
        const message = reply && typeof reply.message === "string" && reply.message ? reply.message : undefined;
        // A start taken while every room is held or failing records nothing: no green "监控已启动".
        const obstacle = path === POST_ROUTES.serviceStart ? startObstacle(reply) : null;
        if (obstacle) showToast(obstacle, "error");
        else showToast(message ?? success ?? "操作完成", "success");
        void refreshStatus();
        return true;
      } catch (error) {
        const message = (error as Error).message;
        showToast(message, WAIT_ANSWERS.has(message) ? "notice" : "error");
        return false;
      } finally {
        setRunning((count) => count - 1);
      }
    },
    [refreshStatus, showToast],
  );
  return { runAction, busy: running > 0 };
}
