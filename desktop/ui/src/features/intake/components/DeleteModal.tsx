// "删除录播确认": after a recording was dropped, keep it unprocessed or delete it. The
// operation number is drawn once, so a retry after a time-out cannot delete twice.
import { useState } from "react";
import { useAppServices } from "../../../shared/app-services";
import { Spinner } from "../../../shared/components/Icon";
import { Modal } from "../../../shared/components/Modal";
import { SellerName } from "../../../shared/components/SellerName";
import { operationNumber, useIntakeDelete } from "../api/intake";
import type { DeletePromptValue } from "./IntakeModal";

export function DeleteModal({ prompt, onClosed }: { prompt: DeletePromptValue; onClosed: () => void }) {
  const { refreshStatus } = useAppServices();
  const [operationId] = useState(operationNumber);
  const deletion = useIntakeDelete(prompt.session);
  const [error, setError] = useState<string | null>(null);
  const running = deletion.isPending;

  const remove = async () => {
    setError(null);
    try {
      await deletion.mutateAsync(operationId);
    } catch (failure) {
      setError(`${(failure as Error).message}；录播尚未被确认删除，可安全重试或选择保留。`);
      return;
    }
    onClosed();
    void refreshStatus().catch(() => {});
  };

  return (
    <Modal title="删除录播确认" overline="RECORDING RETENTION" heading="是否删除这场录播？" className="delete-modal">
      <p>
        {prompt.anchor_name || "当前主播"} · <SellerName label={prompt.session_label} name={prompt.session_name} /> 已停止后续字幕与成片处理。
        保留录播不会继续处理；删除后无法从客户端恢复。
      </p>
      {error ? <p role="alert" className="notice notice-error">{error}</p> : null}
      <p className="muted">删除请求使用固定操作编号，超时后重试不会重复删除其他录播。</p>
      <div className="modal-actions">
        <button type="button" disabled={running} onClick={onClosed}>
          保留录播
        </button>
        <button type="button" className="danger" disabled={running} onClick={() => void remove()}>
          {running ? (
            <>
              <Spinner />
              正在删除录播…
            </>
          ) : (
            "删除录播"
          )}
        </button>
      </div>
    </Modal>
  );
}
