// "开始监控" / "暂停监控": one button whose action follows the monitor state. After it acts the
// snapshot is asked for quickly until it shows the new state; while the snapshot is not current
// the button waits, since the state it would flip is not known. A start that was refused (the
// previous monitors still finish) is followed the same way, so the page shows monitoring as soon
// as the backend starts it by itself.
import { POST_ROUTES } from "../../../bridge/routes";
import { useAppServices } from "../../../shared/app-services";
import { useConnection } from "../../../shared/connection";

export function MonitorToggle({ monitoring, danger = false }: { monitoring: boolean; danger?: boolean }) {
  const { runAction, busy, expectMonitorState, followComeback } = useAppServices();
  const connected = useConnection().kind === "connected";
  const toggle = async () => {
    if (await runAction(monitoring ? POST_ROUTES.serviceStop : POST_ROUTES.serviceStart, {})) expectMonitorState(!monitoring);
    else if (!monitoring) followComeback();
  };
  return (
    <button type="button" className={monitoring && danger ? "danger" : "primary"} disabled={busy || !connected} onClick={() => void toggle()}>
      {monitoring ? "暂停监控" : "开始监控"}
    </button>
  );
}
