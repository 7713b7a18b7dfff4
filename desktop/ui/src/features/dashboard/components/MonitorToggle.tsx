// "开始监控" / "暂停监控": one button whose action follows the monitor state.
import { POST_ROUTES } from "../../../bridge/routes";
import { useAppServices } from "../../../shared/app-services";

export function MonitorToggle({ monitoring, danger = false }: { monitoring: boolean; danger?: boolean }) {
  const { runAction, busy } = useAppServices();
  return (
    <button
      type="button"
      className={monitoring && danger ? "danger" : "primary"}
      disabled={busy}
      onClick={() => void runAction(monitoring ? POST_ROUTES.serviceStop : POST_ROUTES.serviceStart, {})}
    >
      {monitoring ? "暂停监控" : "开始监控"}
    </button>
  );
}
