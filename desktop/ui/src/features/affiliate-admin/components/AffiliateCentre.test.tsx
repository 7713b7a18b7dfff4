import { fireEvent, screen, waitFor } from "@testing-library/react";
import { QueryClientProvider } from "@tanstack/react-query";
import { beforeEach, describe, expect, it } from "vitest";
import { AppServicesContext } from "../../../shared/app-services";
import { installFakeBridge, type FakeBridge } from "../../../testing/fake-bridge";
import { adminSnapshot, snapshot } from "../../../testing/fixtures";
import { renderWithProviders } from "../../../testing/render-with-providers";
import { AffiliateCentre } from "./AffiliateCentre";

let bridge: FakeBridge;

const bucket = (amount_fen: number, orders: number) => ({ amount_fen, orders });

function affiliate(patch: Record<string, unknown> = {}) {
  return snapshot({
    account: {
      account: { user: { phone_masked: "138****0000" } },
      affiliate: {
        status: "approved",
        settlement_name: "晓雨工作室",
        pending: bucket(12345, 3),
        available: bucket(10000, 2),
        paid: bucket(50000, 7),
        clawback_pending: bucket(0, 0),
        minimum_payout_fen: 10000,
        payouts: [
          { payout_id: "p1", requested_at: "2026-12-01T02:03:00Z", amount_fen: 20000, status: "paid" },
          { payout_id: "p2", requested_at: "2026-12-02T02:03:00Z", amount_fen: 100, status: "weird" },
        ],
        automatic_payout: { enabled: true, ready: true },
        payout_account: {
          configured: true,
          masked_identity: "138****1111",
          masked_name: "*雨",
          frozen: false,
          verified_at: "2026-12-01T00:00:00Z",
        },
        ...patch,
      },
    },
  });
}

const posted = (path: string) =>
  bridge.calls.filter((call) => call.command === "backend_post" && call.args?.path === path).map((call) => call.args?.payload);

beforeEach(() => {
  bridge = installFakeBridge();
  bridge.set("backend_get /api/account/captcha", { ok: { captcha_token: "tok-1", captcha_image: "data:image/png;base64,AAAA" } });
});

describe("affiliate centre", () => {
  it("is unavailable to a user who is neither affiliate nor administrator", () => {
    renderWithProviders(<AffiliateCentre snapshot={snapshot()} />);
    expect(screen.getByText("分销中心暂不可用")).toBeInTheDocument();
    expect(screen.getByText("该入口仅对已审核通过的分销商账号开放")).toBeInTheDocument();
  });

  it("shows the affiliate's figures, bound account and recent payouts", () => {
    renderWithProviders(<AffiliateCentre snapshot={affiliate()} />);
    expect(screen.getByRole("navigation", { name: "分销中心分类" })).toBeInTheDocument();
    expect(screen.getByText("3 笔")).toBeInTheDocument();
    expect(screen.getByText("¥123.45 正在结算周期内")).toBeInTheDocument();
    expect(screen.getByText("¥100.00 已满足提现条件")).toBeInTheDocument();
    expect(screen.getByText("138****1111 · *雨")).toBeInTheDocument();
    expect(screen.getByText("已于 2026-12-01 08:00 通过当前账号手机号验证")).toBeInTheDocument();
    expect(screen.getByText("2026-12-01 10:03 · ¥200.00")).toBeInTheDocument();
    expect(screen.getByText("已到账")).toBeInTheDocument();
    expect(screen.getByText("处理中")).toBeInTheDocument();
    // Bound and not changing: no binding form.
    expect(screen.queryByText("绑定支付宝收款资料")).toBeNull();
    expect(bridge.count("backend_get /api/account/captcha")).toBe(0);
  });

  it("admin preview: every amount is zero, name and payout disabled, no binding form", () => {
    renderWithProviders(<AffiliateCentre snapshot={adminSnapshot} />);
    expect(screen.getByText("提现与收款管理（管理员测试预览）")).toBeInTheDocument();
    expect(screen.getByText(/当前为管理员测试预览；真实提现仍需使用已开通的分销身份。/)).toBeInTheDocument();
    expect(screen.getAllByText(/¥/).every((node) => /¥0\.00/.test(node.textContent ?? ""))).toBe(true);
    expect(screen.getByPlaceholderText("填写对外显示的分销商名称")).toBeDisabled();
    expect(screen.getByRole("button", { name: "支付宝自动提现服务配置中" })).toBeDisabled();
    expect(screen.queryByText("绑定支付宝收款资料")).toBeNull();
  });

  it.each([
    ["the minimum is met", {}, "申请支付宝自动提现", true],
    ["one fen below the minimum", { available: bucket(9999, 2) }, "申请支付宝自动提现", false],
    ["in the change protection", { payout_account: { configured: true, frozen: true, freeze_until: "2026-12-03T00:00:00Z" } }, "申请支付宝自动提现", false],
    ["no account bound", { payout_account: { configured: false } }, "请先绑定支付宝", false],
    ["automatic payout not ready", { automatic_payout: { enabled: true, ready: false } }, "支付宝自动提现服务配置中", false],
  ])("payout button when %s", (_case, patch, label, enabled) => {
    renderWithProviders(<AffiliateCentre snapshot={affiliate(patch)} />);
    const button = screen.getByRole("button", { name: label });
    if (enabled) expect(button).toBeEnabled();
    else expect(button).toBeDisabled();
  });

  it("a payout that fails in transport is sent once, never retried by itself", async () => {
    bridge.set("backend_post /api/account/affiliate/payout", { error: "请求超时" });
    renderWithProviders(<AffiliateCentre snapshot={affiliate()} />);
    fireEvent.click(screen.getByRole("button", { name: "申请支付宝自动提现" }));
    expect(await screen.findByText("请求超时，请稍后重试")).toBeInTheDocument();
    expect(posted("/api/account/affiliate/payout")).toHaveLength(1);
  });

  it("a payout retried after a failure carries the same key; success forgets it", async () => {
    bridge.once("backend_post /api/account/affiliate/payout", { error: "请求超时" });
    bridge.set("backend_post /api/account/affiliate/payout", { ok: {} });
    const { services } = renderWithProviders(<AffiliateCentre snapshot={affiliate()} />);
    const button = screen.getByRole("button", { name: "申请支付宝自动提现" });
    fireEvent.click(button);
    await waitFor(() => expect(button).toBeEnabled());
    expect(services.refreshStatus).not.toHaveBeenCalled();
    fireEvent.click(button);
    expect(await screen.findByText("提现已进入支付宝自动打款队列")).toBeInTheDocument();
    fireEvent.click(button);
    await waitFor(() => expect(posted("/api/account/affiliate/payout")).toHaveLength(3));
    const keys = posted("/api/account/affiliate/payout").map((payload) => String((payload as { idempotency_key?: string } | undefined)?.idempotency_key));
    expect(keys[0]).toMatch(/^affiliate-payout-/);
    expect(keys[1]).toBe(keys[0]);
    expect(keys[2]).not.toBe(keys[0]);
    expect(services.refreshStatus).toHaveBeenCalled();
  });

  it("saves the normalised own name; spaces alone or only spacing changes cannot be saved", async () => {
    bridge.set("backend_post /api/account/affiliate/profile", { ok: {} });
    const { services } = renderWithProviders(<AffiliateCentre snapshot={affiliate()} />);
    const field = screen.getByPlaceholderText("填写对外显示的分销商名称");
    const save = screen.getByRole("button", { name: "保存名称" });
    expect(save).toBeDisabled();
    fireEvent.change(field, { target: { value: "   " } });
    expect(save).toBeDisabled();
    fireEvent.change(field, { target: { value: "  晓雨工作室 " } });
    expect(save).toBeDisabled();
    fireEvent.change(field, { target: { value: "  晓雨   新工作室 " } });
    expect(save).toBeEnabled();
    fireEvent.click(save);
    expect(await screen.findByText("分销商名称已保存")).toBeInTheDocument();
    expect(posted("/api/account/affiliate/profile")).toEqual([{ settlement_name: "晓雨 新工作室" }]);
    expect(services.refreshStatus).toHaveBeenCalled();
  });

  it("drops an edit when the cloud's name changes meanwhile", () => {
    const { rerender, client, services } = renderWithProviders(<AffiliateCentre snapshot={affiliate()} />);
    fireEvent.change(screen.getByPlaceholderText("填写对外显示的分销商名称"), { target: { value: "草稿" } });
    rerender(
      <QueryClientProvider client={client}>
        <AppServicesContext.Provider value={services}>
          <AffiliateCentre snapshot={affiliate({ settlement_name: "云端新名" })} />
        </AppServicesContext.Provider>
      </QueryClientProvider>,
    );
    expect(screen.getByPlaceholderText("填写对外显示的分销商名称")).toHaveValue("云端新名");
  });

  it("binds an account: captcha, code with the development code, then the exact bind body", async () => {
    bridge.set("backend_post /api/account/affiliate/alipay/bind-code", { ok: { phone_masked: "138****0000", development_code: "123456" } });
    bridge.set("backend_post /api/account/affiliate/alipay/bind", { ok: {} });
    const { services } = renderWithProviders(<AffiliateCentre snapshot={affiliate({ payout_account: { configured: false } })} />);
    expect(screen.getByText("绑定支付宝收款资料")).toBeInTheDocument();
    expect(screen.getByText("验证码只发送到当前账号手机号 138****0000")).toBeInTheDocument();
    expect(await screen.findByAltText("图形验证码，点击刷新")).toBeInTheDocument();

    const send = screen.getByRole("button", { name: "发送验证码" });
    const captchaField = screen.getByPlaceholderText("输入图中4位字符");
    fireEvent.change(captchaField, { target: { value: "a-b1" } });
    expect(captchaField).toHaveValue("AB1");
    expect(send).toBeDisabled();
    fireEvent.change(captchaField, { target: { value: "ab1c9" } });
    expect(captchaField).toHaveValue("AB1C");
    expect(send).toBeEnabled();
    fireEvent.click(send);
    expect(await screen.findByText("验证码已发送到 138****0000；开发验证码 123456")).toBeInTheDocument();
    expect(posted("/api/account/affiliate/alipay/bind-code")).toEqual([{ captcha_token: "tok-1", captcha_answer: "AB1C" }]);
    expect(captchaField).toHaveValue("");
    await waitFor(() => expect(bridge.count("backend_get /api/account/captcha")).toBe(2));

    const bindButton = screen.getByRole("button", { name: "短信验证并保存" });
    fireEvent.change(screen.getByPlaceholderText("支付宝登录手机号或邮箱"), { target: { value: " pay@example.com " } });
    fireEvent.change(screen.getByPlaceholderText("必须与支付宝实名认证一致"), { target: { value: " 王晓雨 " } });
    fireEvent.change(screen.getByPlaceholderText("6位短信验证码"), { target: { value: "12a345" } });
    expect(bindButton).toBeDisabled();
    fireEvent.change(screen.getByPlaceholderText("6位短信验证码"), { target: { value: "1234567" } });
    expect(screen.getByPlaceholderText("6位短信验证码")).toHaveValue("123456");
    expect(bindButton).toBeEnabled();
    fireEvent.click(bindButton);
    expect(await screen.findByText("支付宝收款账号已绑定")).toBeInTheDocument();
    expect(posted("/api/account/affiliate/alipay/bind")).toEqual([
      { identity: "pay@example.com", identity_type: "ALIPAY_LOGON_ID", real_name: "王晓雨", verification_code: "123456" },
    ]);
    expect(screen.getByPlaceholderText("支付宝登录手机号或邮箱")).toHaveValue("");
    expect(services.refreshStatus).toHaveBeenCalled();
  });

  it("a failed code request shows the error and still renews the captcha", async () => {
    bridge.set("backend_post /api/account/affiliate/alipay/bind-code", { error: "图形验证码错误" });
    renderWithProviders(<AffiliateCentre snapshot={affiliate()} />);
    fireEvent.click(screen.getByRole("button", { name: "更换支付宝" }));
    expect(screen.getByText("更换支付宝收款资料")).toBeInTheDocument();
    expect(screen.getByText("为防止账号被盗后改绑提现，更换成功后 48 小时内暂停发起新提现。")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "取消更换" })).toBeInTheDocument();
    await screen.findByAltText("图形验证码，点击刷新");
    fireEvent.change(screen.getByPlaceholderText("输入图中4位字符"), { target: { value: "WXYZ" } });
    fireEvent.click(screen.getByRole("button", { name: "发送验证码" }));
    expect(await screen.findByRole("status")).toHaveTextContent("图形验证码错误");
    expect(screen.getByPlaceholderText("输入图中4位字符")).toHaveValue("");
    await waitFor(() => expect(bridge.count("backend_get /api/account/captcha")).toBe(2));
  });
});
