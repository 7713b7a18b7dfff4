// Offers a client update; dismissing hides it for that version until the page is reloaded.
import type { UpdateCheck } from "../../bridge/commands";
import { Icon, Spinner } from "../../shared/components/Icon";
import { Modal } from "../../shared/components/Modal";

export type UpdateRoute = "store" | "ota" | "installer";

export function updateRoute(check: UpdateCheck): UpdateRoute {
  if (check.update_action === "microsoft_store") return "store";
  return check.ota_supported === true ? "ota" : "installer";
}

const TEXTS: Record<UpdateRoute, { body: string; button: string }> = {
  store: {
    body: "新版本由 Microsoft Store 托管、签名和安装。关闭此弹窗后，更新提醒仍会保留在通知中心，直到客户端完成升级。",
    button: "在 Microsoft Store 更新",
  },
  ota: { body: "客户端会验证签名更新清单，并在录制和成片任务空闲后安全升级。", button: "安全升级" },
  installer: { body: "客户端会打开完整 Windows 安装包；安装器将在覆盖前检查录制和成片任务。", button: "下载更新" },
};

export interface UpdateModalProps {
  check: UpdateCheck;
  running: boolean;
  onDismiss: () => void;
  onUpdate: () => void;
}

export function UpdateModal({ check, running, onDismiss, onUpdate }: UpdateModalProps) {
  const texts = TEXTS[updateRoute(check)];
  return (
    <Modal title="Vosketra 版本更新" onBackdrop={onDismiss} className="update-modal">
      <div className="modal-header">
        <div>
          <p className="overline">SOFTWARE UPDATE</p>
          <h2>Vosketra 可以更新</h2>
        </div>
        <button type="button" className="icon-button" aria-label="关闭更新提醒" onClick={onDismiss}>
          <Icon name="close" />
        </button>
      </div>
      <p className="update-version">发现 v{check.latest_version}</p>
      <p>{texts.body}</p>
      <div className="modal-actions">
        <button type="button" onClick={onDismiss}>
          稍后提醒
        </button>
        <button type="button" className="primary" disabled={running} onClick={onUpdate}>
          {running ? <Spinner /> : null}
          {texts.button}
        </button>
      </div>
    </Modal>
  );
}
