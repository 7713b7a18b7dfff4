// What the content area shows until the first snapshot: waiting, or the start-up failure with
// its three ways out.
import { useState } from "react";
import type { RuntimeRecord } from "../../bridge/commands";
import { exportStartupDiagnostics } from "../../bridge/invoke";
import type { ToastTone } from "../../shared/app-services";
import { Icon, Spinner } from "../../shared/components/Icon";
import { fileNameOf } from "../../shared/format";
import { RestartBackendButton } from "../RestartBackendButton";

export interface StartupCardProps {
  failed: boolean;
  runtime: RuntimeRecord | undefined;
  statusError: string | null;
  onReconnect: () => void;
  onRuntimeStale: () => void;
  showToast: (message: string, tone: ToastTone) => void;
}

export function StartupCard({ failed, runtime, statusError, onReconnect, onRuntimeStale, showToast }: StartupCardProps) {
  const [exporting, setExporting] = useState(false);

  if (!failed) {
    return (
      <div className="startup-card" role="status">
        <Spinner />
        <h2>正在启动 Vosketra 生产后台</h2>
        <p>首次打开需要准备内置组件，通常只需几秒。</p>
      </div>
    );
  }

  const exportDiagnostics = async () => {
    setExporting(true);
    try {
      const reply = await exportStartupDiagnostics();
      showToast(`${reply?.message ?? ""}：${fileNameOf(reply?.path)}`, "success");
    } catch (error) {
      showToast((error as Error).message, "error");
    } finally {
      setExporting(false);
    }
  };

  const reason = runtime?.backend_start_error || statusError || "生产后台未在限定时间内就绪，已停止自动重试。";
  return (
    <div className="startup-card startup-failed">
      <Icon name="warning" className="icon startup-warning" />
      <h2>生产后台启动失败</h2>
      <p role="alert">{reason}</p>
      <div className="button-row">
        <button type="button" className="primary" onClick={onReconnect}>
          重新连接
        </button>
        <RestartBackendButton onRestarted={onReconnect} onFailed={onRuntimeStale} showToast={showToast} />
        <button type="button" disabled={exporting} onClick={exportDiagnostics}>
          {exporting ? <Spinner /> : null}导出诊断
        </button>
      </div>
      <dl className="diagnostic-paths">
        <dt>输出日志：</dt>
        <dd>{runtime?.output_log_path || "正在解析"}</dd>
        <dt>错误日志：</dt>
        <dd>{runtime?.error_log_path || "正在解析"}</dd>
      </dl>
    </div>
  );
}
