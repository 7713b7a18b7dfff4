import { render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { UpdateModal } from "./UpdateModal";

const installerUpdate = { update_available: true, latest_version: "1.3.0", ota_supported: false };

describe("UpdateModal", () => {
  it("speaks of the system, not of Windows, while the system is not yet known", () => {
    for (const os of [undefined, null]) {
      const { container, unmount } = render(<UpdateModal check={installerUpdate} os={os} running={false} onDismiss={() => {}} onUpdate={() => {}} />);
      expect(screen.getByText("客户端会打开新版本的下载页；请在录制和成片任务结束后再安装。")).toBeTruthy();
      expect(screen.getByRole("button", { name: "打开下载页" })).toBeTruthy();
      expect(container.ownerDocument.body.textContent).not.toMatch(/windows/i);
      unmount();
    }
  });

  it("names the Windows installer on Windows", () => {
    render(<UpdateModal check={installerUpdate} os="windows" running={false} onDismiss={() => {}} onUpdate={() => {}} />);
    expect(screen.getByText("客户端会打开完整 Windows 安装包；安装器将在覆盖前检查录制和成片任务。")).toBeTruthy();
    expect(screen.getByRole("button", { name: "下载更新" })).toBeTruthy();
  });
});
