// "开始监控" / "暂停监控": one button whose action follows the monitor state. From the press on,
// the snapshot is followed every second until it shows the asked state, and the button says what
// is under way meanwhile; while the snapshot is not current the button waits, since the state it
// would flip is not known. A start that was refused (the previous monitors still finish) is
// followed as a comeback, so the page shows monitoring as soon as the backend starts it by itself.
// An accepted start or stop is followed while the backend's snapshot moves towards it: a backend
// that stops moving gives the button back, with words saying where it stands.
import { useRef } from "react";
import { POST_ROUTES } from "../../bridge/routes";
import { useAppServices } from "../app-services";
import { useConnection, useMonitorChange } from "../connection";

export function MonitorToggle({ monitoring, danger = false }: { monitoring: boolean; danger?: boolean }) {
  const { runAction, busy, expectMonitorState, followComeback, monitorChangeAnswered } = useAppServices();
  const connected = useConnection().kind === "connected";
  const change = useMonitorChange();
  // A double click presses twice before the button is drawn disabled: the second request would
  // be refused as busy, and its failure would replace the first press's announcement.
  const pressing = useRef(false);
  const toggle = async () => {
    if (pressing.current) return;
    pressing.current = true;
    try {
      const running = !monitoring;
      expectMonitorState(running);
      if (await runAction(running ? POST_ROUTES.serviceStart : POST_ROUTES.serviceStop, {})) {
        monitorChangeAnswered();
        return;
      }
      if (running) followComeback({ sameBackend: true });
      else expectMonitorState(false, { quietly: true });
    } finally {
      pressing.current = false;
    }
  };
  if (change) {
    return (
      <button type="button" className="primary" disabled>
        {change === "start" ? "正在启动…" : "正在暂停…"}
      </button>
    );
  }
  return (
    <button type="button" className={monitoring && danger ? "danger" : "primary"} disabled={busy || !connected} onClick={() => void toggle()}>
      {monitoring ? "暂停监控" : "开始监控"}
    </button>
  );
}
