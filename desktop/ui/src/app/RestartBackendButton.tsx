// "重新启动后台": asks the shell to start the backend again, spinning and disabled while it runs.
// Both places that offer it, the start-up failure and a backend that stopped under the figures,
// share this one button.
import { useState } from "react";
import { restartBackend } from "../bridge/invoke";
import type { ToastTone } from "../shared/app-services";
import { Spinner } from "../shared/components/Icon";

export interface RestartBackendButtonProps {
  /** After the shell's success toast: read the backend again. */
  onRestarted: () => void;
  /** After the failure toast: the runtime record holds the shell's word on why. */
  onFailed: () => void;
  showToast: (message: string, tone: ToastTone) => void;
  /** The press waits for the shell's answer (true), or has it (false). */
  onRunning?: (running: boolean) => void;
}

export function RestartBackendButton({ onRestarted, onFailed, showToast, onRunning }: RestartBackendButtonProps) {
  const [restarting, setRestarting] = useState(false);

  const restart = async () => {
    setRestarting(true);
    onRunning?.(true);
    try {
      const reply = await restartBackend();
      showToast(String(reply?.message || "操作完成"), "success");
      onRestarted();
    } catch (error) {
      showToast((error as Error).message, "error");
      onFailed();
    } finally {
      setRestarting(false);
      onRunning?.(false);
    }
  };

  return (
    <button type="button" disabled={restarting} onClick={restart}>
      {restarting ? <Spinner /> : null}重新启动后台
    </button>
  );
}
