// Offers a client update; dismissing hides it for that version until the page is reloaded.
import type { UpdateCheck } from "../../bridge/commands";
import { Icon, Spinner } from "../../shared/components/Icon";
import { Modal } from "../../shared/components/Modal";
import { platformWords } from "../../shared/platform-words";

export type UpdateRoute = "store" | "ota" | "installer";

export function updateRoute(check: UpdateCheck): UpdateRoute {
  if (check.update_action === "microsoft_store") return "store";
  return check.ota_supported === true ? "ota" : "installer";
}

function texts(route: UpdateRoute, os: string | null | undefined): { body: string; button: string } {
  if (route === "store") {
    return {
      body: "新版本由 Microsoft Store 托管、签名和安装。关闭此弹窗后，更新提醒仍会保留在通知中心，直到客户端完成升级。",
      button: "在 Microsoft Store 更新",
    };
  }
  if (route === "ota") return { body: "客户端会验证签名更新清单，并在录制和成片任务空闲后安全升级。", button: "安全升级" };
  const words = platformWords(os);
  return { body: words.installerBody, button: words.installerButton };
}

export interface UpdateModalProps {
  check: UpdateCheck;
  /** The `os` of the runtime record: the installer texts name only this system. */
  os?: string | null;
  running: boolean;
  onDismiss: () => void;
  onUpdate: () => void;
}

export function UpdateModal({ check, os, running, onDismiss, onUpdate }: UpdateModalProps) {
  const shown = texts(updateRoute(check), os);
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
      <p>{shown.body}</p>
      <div className="modal-actions">
        <button type="button" onClick={onDismiss}>
          稍后提醒
        </button>
        <button type="button" className="primary" disabled={running} onClick={onUpdate}>
          {running ? <Spinner /> : null}
          {shown.button}
        </button>
      </div>
    </Modal>
  );
}
