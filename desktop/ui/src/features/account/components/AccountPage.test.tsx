import { fireEvent, screen, waitFor } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import { beforeEach, describe, expect, it } from "vitest";
import { AppServicesContext } from "../../../shared/app-services";
import { installFakeBridge, type FakeBridge } from "../../../testing/fake-bridge";
import { adminSnapshot, legalCatalogue, signedOutSnapshot, snapshot } from "../../../testing/fixtures";
import { renderWithProviders } from "../../../testing/render-with-providers";
import { AccountPage } from "./AccountPage";

let bridge: FakeBridge;
const withInvite = snapshot({
  account: { invite: { invite_code: { code: "INV12345" }, registered_count: 4 }, account: { user: { phone_masked: "138****0000" } } },
});

beforeEach(() => {
  bridge = installFakeBridge();
  bridge.set("backend_get /api/legal", { ok: { ...legalCatalogue, registration_required: [] } });
});

const posted = (path: string) =>
  bridge.calls.filter((call) => call.command === "backend_post" && call.args?.path === path).map((call) => call.args?.payload);

describe("account page", () => {
  it("shows the empty state when signed out", () => {
    renderWithProviders(<AccountPage snapshot={signedOutSnapshot} />);
    expect(screen.getByText("尚未登录")).toBeInTheDocument();
  });

  it("shows identity and invite code; sign-out goes through the runner", async () => {
    const { services } = renderWithProviders(<AccountPage snapshot={withInvite} />);
    expect(screen.getByText("晓雨")).toBeInTheDocument();
    expect(screen.getByText("138****0000")).toBeInTheDocument();
    expect(screen.getByText("INV12345")).toBeInTheDocument();
    fireEvent.click(screen.getByRole("button", { name: "退出登录" }));
    expect(services.runAction).toHaveBeenCalledWith("/api/account/logout", {}, "已退出登录");
    // Only the service agreement and the privacy policy for a plain user.
    expect(await screen.findByRole("button", { name: "用户协议" })).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "分销协议" })).toBeNull();
  });

  it("says beside 同步账号 that it runs, and how it ended, also with the cloud out of reach", async () => {
    bridge.set("backend_post /api/account/refresh", { hold: true });
    const { services } = renderWithProviders(<AccountPage snapshot={withInvite} />);
    fireEvent.click(screen.getByRole("button", { name: "同步账号" }));
    expect(await screen.findByText("正在同步账号…")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "退出登录" })).toBeDisabled();
    bridge.release(bridge.held()[0].id, { error: "无法连接Ostrak云端：Connection refused" });
    expect(await screen.findByText("账号同步失败：无法连接云服务，请检查网络后重试")).toBeInTheDocument();
    expect(services.showToast).toHaveBeenCalledWith("无法连接云服务，请检查网络后重试", "error");

    bridge.set("backend_post /api/account/refresh", { ok: { message: "账号数据已更新" } });
    fireEvent.click(screen.getByRole("button", { name: "同步账号" }));
    expect(await screen.findByText("账号数据已更新")).toBeInTheDocument();
    expect(services.refreshStatus).toHaveBeenCalled();
    expect(posted("/api/account/refresh")).toEqual([{}, {}]);
  });

  it("repairs a missing invite once per opening and reports a failure", async () => {
    bridge.set("backend_post /api/account/refresh", { error: "云端服务暂时不可用" });
    const { services, rerender, client } = renderWithProviders(<AccountPage snapshot={snapshot()} />);
    expect(screen.getByText("邀请信息暂未加载")).toBeInTheDocument();
    expect(await screen.findByText("邀请信息自动恢复失败：云端服务暂时不可用")).toBeInTheDocument();
    rerender(
      <QueryClientProvider client={client}>
        <AppServicesContext.Provider value={services}>
          <AccountPage snapshot={snapshot({ learning: { pending_count: 1 } })} />
        </AppServicesContext.Provider>
      </QueryClientProvider>,
    );
    expect(bridge.count("backend_post /api/account/refresh")).toBe(1);
    expect(services.refreshStatus).not.toHaveBeenCalled();
  });

  it("exports naming the file and its folder and deletes only with a 6-digit code and the exact phrase", async () => {
    const folder = "~/Downloads";
    bridge.set("backend_post /api/account/export", {
      ok: { message: "账号数据已导出", path: "/home/u/Downloads/Vosketra-account-export-20261217-101010.json", folder },
    });
    bridge.set("backend_post /api/account/delete", { ok: {} });
    const { services } = renderWithProviders(<AccountPage snapshot={withInvite} />);
    fireEvent.click(screen.getByRole("button", { name: "导出到下载目录" }));
    // The outcome stands beside the button that asked for it.
    const result = await screen.findByText("账号数据已导出：Vosketra-account-export-20261217-101010.json，保存在 ~/Downloads");
    expect(result.closest(".actions")?.contains(screen.getByRole("button", { name: "导出到下载目录" }))).toBe(true);

    const remove = screen.getByRole("button", { name: "永久注销账号" });
    fireEvent.change(screen.getByPlaceholderText("6位短信验证码"), { target: { value: "12a34567" } });
    expect(screen.getByPlaceholderText("6位短信验证码")).toHaveValue("123456");
    fireEvent.change(screen.getByPlaceholderText("输入“确认注销”"), { target: { value: "确认注销 " } });
    expect(remove).toBeDisabled();
    fireEvent.change(screen.getByPlaceholderText("输入“确认注销”"), { target: { value: "确认注销" } });
    expect(remove).toBeEnabled();
    fireEvent.click(remove);
    expect(await screen.findByText("注销申请已提交")).toBeInTheDocument();
    expect(posted("/api/account/delete")).toEqual([{ verification_code: "123456", reason: "用户通过客户端主动申请" }]);
    expect(services.refreshStatus).toHaveBeenCalled();
  });

  it("export and the deletion code share one call state", async () => {
    bridge.set("backend_post /api/account/deletion-code", { hold: true });
    renderWithProviders(<AccountPage snapshot={withInvite} />);
    fireEvent.click(screen.getByRole("button", { name: "发送注销验证码" }));
    await waitFor(() => expect(screen.getByRole("button", { name: "导出到下载目录" })).toBeDisabled());
    expect(screen.getByRole("button", { name: "发送注销验证码" })).toBeDisabled();
    bridge.release(bridge.held()[0].id, { ok: { message: "验证码已发送" } });
    expect(await screen.findByText("验证码已发送")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "导出到下载目录" })).toBeEnabled();
  });

  it("an administrator sees the note instead of the deletion controls and the affiliate rules", async () => {
    renderWithProviders(<AccountPage snapshot={adminSnapshot} />);
    expect(screen.getByText("管理员账号不能注销自己的账号。")).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "永久注销账号" })).toBeNull();
    expect(await screen.findByRole("button", { name: "分销协议" })).toBeInTheDocument();
  });
});
