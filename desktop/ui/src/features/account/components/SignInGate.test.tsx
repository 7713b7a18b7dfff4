import { fireEvent, screen, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { installFakeBridge, type FakeBridge } from "../../../testing/fake-bridge";
import { legalCatalogue } from "../../../testing/fixtures";
import { renderWithProviders } from "../../../testing/render-with-providers";
import { SignInGate } from "./SignInGate";

const catalogue = { ...legalCatalogue, registration_required: [{ key: "terms", version: "2026.1" }, { key: "privacy", version: "2026.2" }] };
let bridge: FakeBridge;

beforeEach(() => {
  bridge = installFakeBridge();
  bridge.set("backend_get /api/legal", { ok: catalogue });
  bridge.set("backend_get /api/account/captcha", { ok: { captcha_token: "cap-1", captcha_image: "data:image/png;base64,AA==" } });
});

const type = (placeholder: string, value: string) => fireEvent.change(screen.getByPlaceholderText(placeholder), { target: { value } });
const posted = (path: string) =>
  bridge.calls.filter((call) => call.command === "backend_post" && call.args?.path === path).map((call) => call.args?.payload);

function renderGate(notice: string | null = null) {
  return renderWithProviders(<SignInGate platformLabel="Linux" initialNotice={notice} />);
}

describe("sign-in gate", () => {
  it("signs in with the trimmed phone and the password as typed, then refreshes the status", async () => {
    bridge.set("backend_post /api/account/login", { ok: { message: "ok" } });
    const { services } = renderGate();
    expect(screen.getByText("Vosketra Client · Linux")).toBeInTheDocument();
    const submit = screen.getByRole("button", { name: "登录并继续" });
    type("中国大陆手机号", "13800000000");
    type("至少8位", " pass wd ");
    expect(submit).toBeEnabled();
    fireEvent.click(submit);
    await waitFor(() => expect(services.refreshStatus).toHaveBeenCalled());
    expect(posted("/api/account/login")).toEqual([{ phone: "13800000000", password: " pass wd " }]);
    expect(screen.getByPlaceholderText("至少8位")).toHaveValue("");
  });

  it("shows the mapped credential error and keeps the fields", async () => {
    bridge.set("backend_post /api/account/login", { error: "手机号或密码不正确" });
    renderGate();
    type("中国大陆手机号", "13800000000");
    type("至少8位", "password1");
    fireEvent.click(screen.getByRole("button", { name: "登录并继续" }));
    expect(await screen.findByRole("alert")).toHaveTextContent("手机号或密码不正确");
    expect(screen.getByPlaceholderText("至少8位")).toHaveValue("password1");
  });

  it("registers with the exact body after a code request that fills the development code", async () => {
    bridge.set("backend_post /api/account/code", { ok: { retry_after_seconds: 30, development_code: "654321" } });
    bridge.set("backend_post /api/account/register", { ok: {} });
    renderGate();
    fireEvent.click(screen.getByRole("button", { name: "立即注册" }));
    expect(screen.getByText("创建 Vosketra 账号")).toBeInTheDocument();
    type("团队或个人名称", "  晓雨团队 ");
    type("请输入8位邀请码", "ab-12cd34x");
    expect(screen.getByPlaceholderText("请输入8位邀请码")).toHaveValue("AB12CD34");
    type("中国大陆手机号", "13800000000");
    await screen.findByRole("img", { name: "图形验证码，点击刷新" });
    type("输入图中4位字符", "x7k2");
    fireEvent.click(screen.getByRole("button", { name: "发送验证码" }));
    expect(await screen.findByText("开发环境验证码已自动填入")).toBeInTheDocument();
    expect(posted("/api/account/code")).toEqual([{ phone: "13800000000", purpose: "register", captcha_token: "cap-1", captcha_answer: "X7K2" }]);
    expect(screen.getByPlaceholderText("6位验证码")).toHaveValue("654321");
    expect(screen.getByRole("button", { name: /^(30|2\d)s$/ })).toBeDisabled();
    // The captcha is good for one request: a new one is read and the answer cleared.
    await waitFor(() => expect(bridge.count("backend_get /api/account/captcha")).toBe(2));
    expect(screen.getByPlaceholderText("输入图中4位字符")).toHaveValue("");

    type("至少8位", "password1");
    const submit = screen.getByRole("button", { name: "验证并创建账号" });
    expect(submit).toBeDisabled();
    expect(screen.getByRole("button", { name: "《用户协议》" })).toBeInTheDocument();
    expect(screen.queryByRole("button", { name: "《分销协议》" })).toBeNull();
    fireEvent.click(screen.getByRole("checkbox", { name: "我已阅读并同意" }));
    fireEvent.click(submit);
    expect(await screen.findByText("账号创建成功，正在进入工作台")).toBeInTheDocument();
    expect(posted("/api/account/register")).toEqual([
      {
        phone: "13800000000",
        password: "password1",
        display_name: "晓雨团队",
        verification_code: "654321",
        invite_code: "AB12CD34",
        accepted_documents: { terms: "2026.1", privacy: "2026.2" },
      },
    ]);
  });

  it("changing mode resets the countdown and code but keeps the phone", async () => {
    bridge.set("backend_post /api/account/code", { ok: { message: "已发送" } });
    renderGate();
    fireEvent.click(screen.getByRole("button", { name: "立即注册" }));
    type("中国大陆手机号", "13800000000");
    await screen.findByRole("img", { name: "图形验证码，点击刷新" });
    type("输入图中4位字符", "ABCD");
    type("6位验证码", "111");
    fireEvent.click(screen.getByRole("button", { name: "发送验证码" }));
    expect(await screen.findByRole("button", { name: /^\d+s$/ })).toBeDisabled();
    expect(screen.getByText("已发送")).toBeInTheDocument();
    fireEvent.click(screen.getAllByRole("button", { name: "返回登录" })[0]);
    fireEvent.click(screen.getByRole("button", { name: "立即注册" }));
    expect(screen.getByPlaceholderText("中国大陆手机号")).toHaveValue("13800000000");
    expect(screen.getByPlaceholderText("6位验证码")).toHaveValue("");
    expect(screen.queryByText("已发送")).toBeNull();
    expect(screen.getByRole("button", { name: "发送验证码" })).toBeInTheDocument();
  });

  it("a successful reset lands in sign-in with the phone kept and the password empty", async () => {
    bridge.set("backend_post /api/account/password-reset", { ok: { message: "ok" } });
    renderGate();
    fireEvent.click(screen.getByRole("button", { name: "忘记密码？" }));
    expect(screen.getByText("通过短信验证码设置一个新密码")).toBeInTheDocument();
    type("中国大陆手机号", "13900000000");
    type("6位验证码", "123456");
    type("至少8位", "newpass99");
    fireEvent.click(screen.getByRole("button", { name: "确认重置密码" }));
    expect(await screen.findByText("密码已重置，请使用新密码登录")).toBeInTheDocument();
    expect(posted("/api/account/password-reset")).toEqual([{ phone: "13900000000", verification_code: "123456", new_password: "newpass99" }]);
    expect(screen.getByText("登录 Vosketra")).toBeInTheDocument();
    expect(screen.getByPlaceholderText("中国大陆手机号")).toHaveValue("13900000000");
    expect(screen.getByPlaceholderText("至少8位")).toHaveValue("");
  });

  it("a failed code request shows the error and loads a new captcha", async () => {
    bridge.set("backend_post /api/account/code", { error: "图形验证码错误" });
    renderGate();
    fireEvent.click(screen.getByRole("button", { name: "忘记密码？" }));
    type("中国大陆手机号", "13800000000");
    await screen.findByRole("img", { name: "图形验证码，点击刷新" });
    type("输入图中4位字符", "ABCD");
    fireEvent.click(screen.getByRole("button", { name: "发送验证码" }));
    expect(await screen.findByRole("alert")).toHaveTextContent("图形验证码错误");
    expect(posted("/api/account/code")[0]).toMatchObject({ purpose: "reset_password" });
    await waitFor(() => expect(bridge.count("backend_get /api/account/captcha")).toBe(2));
  });

  it("an unreadable captcha leaves the refresh icon and the send button disabled", async () => {
    bridge.set("backend_get /api/account/captcha", { error: "network down" });
    renderGate();
    fireEvent.click(screen.getByRole("button", { name: "忘记密码？" }));
    type("中国大陆手机号", "13800000000");
    type("输入图中4位字符", "ABCD");
    await waitFor(() => expect(bridge.count("backend_get /api/account/captcha")).toBe(1));
    expect(screen.queryByRole("img", { name: "图形验证码，点击刷新" })).toBeNull();
    expect(screen.getByRole("button", { name: "发送验证码" })).toBeDisabled();
  });

  it("shows a superseded sign-in notice until the first mode change", () => {
    renderGate("您的账号已在其他设备登录");
    expect(screen.getByRole("alert")).toHaveTextContent("您的账号已在其他设备登录");
    fireEvent.click(screen.getByRole("button", { name: "立即注册" }));
    expect(screen.queryByRole("alert")).toBeNull();
  });
});
