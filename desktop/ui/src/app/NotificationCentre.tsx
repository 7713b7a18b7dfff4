// The bell's modal: the update notice and the snapshot's alerts, each markable as read.
import type { Alert } from "../bridge/status";
import { Icon } from "../shared/components/Icon";
import { Modal } from "../shared/components/Modal";
import { alertReadId, alertTarget, type AlertTarget } from "./notifications";

export interface NotificationCentreProps {
  list: readonly Alert[];
  read: ReadonlySet<string>;
  onMarkRead: (ids: string[]) => void;
  onClose: () => void;
  /** Shows the page (and the clip) where an entry's action is done. */
  onOpen: (target: AlertTarget) => void;
}

export function NotificationCentre({ list, read, onMarkRead, onClose, onOpen }: NotificationCentreProps) {
  const unread = list.filter((alert) => !read.has(alertReadId(alert)));
  return (
    <Modal title="通知" onBackdrop={onClose} className="notification-centre">
      <div className="modal-header">
        <div>
          <p className="overline">NOTIFICATIONS</p>
          <h2>通知</h2>
        </div>
        <div className="button-row">
          <button type="button" disabled={unread.length === 0} onClick={() => onMarkRead(unread.map(alertReadId))}>
            全部已读
          </button>
          <button type="button" className="icon-button" aria-label="关闭" onClick={onClose}>
            <Icon name="close" />
          </button>
        </div>
      </div>
      <ul className="notification-list">
        {list.map((alert) => {
          const id = alertReadId(alert);
          const isRead = read.has(id);
          return (
            <li key={id} className={`notification level-${alert.level}${isRead ? " read" : ""}`}>
              <strong>{alert.title}</strong>
              <p>{alert.detail}</p>
              {alert.action ? (
                <NotificationAction
                  alert={alert}
                  onOpen={(target) => {
                    // Following an entry is reading it.
                    if (!isRead) onMarkRead([id]);
                    onOpen(target);
                  }}
                />
              ) : null}
              <button type="button" disabled={isRead} onClick={() => onMarkRead([id])}>
                {isRead ? "已读" : "标记已读"}
              </button>
            </li>
          );
        })}
      </ul>
    </Modal>
  );
}

function NotificationAction({ alert, onOpen }: { alert: Alert; onOpen: (target: AlertTarget) => void }) {
  const target = alertTarget(alert);
  if (!target) return <p className="notification-action">{alert.action}</p>;
  return (
    <p className="notification-action">
      <button type="button" className="text-button inline-link" onClick={() => onOpen(target)}>
        {alert.action}
      </button>
    </p>
  );
}
