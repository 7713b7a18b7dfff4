// The affiliate centre's Alipay binding and payout, and the operations screen's bill import with
// generated files, in Chromium with the stand-in bridge.
import { afterEach, describe, expect, it } from "vitest";
import { legalCatalogue, noUpdate, runtime, snapshot } from "../src/testing/fixtures";
import type { FakeReply } from "../src/testing/fake-bridge";
import { openApp, type OpenedApp } from "./support/harness";

let app: OpenedApp | null = null;
afterEach(async () => {
  await app?.close();
  app = null;
});

const CAPTCHA = { captcha_token: "cap-1", captcha_image: "data:image/gif;base64,R0lGODlhAQABAAAAACw=" };

function open(status: unknown, extra: Record<string, FakeReply> = {}) {
  return openApp({
    replies: {
      backend_status: { ok: status },
      backend_runtime: { ok: runtime },
      check_client_update: { ok: noUpdate },
      "backend_get /api/account/session-status": { ok: { active: true } },
      "backend_get /api/legal": { ok: legalCatalogue },
      "backend_get /api/account/captcha": { ok: CAPTCHA },
      ...extra,
    },
  });
}

async function posted(app: OpenedApp, path: string) {
  return (await app.bridge.calls()).filter((call) => call.command === "backend_post" && call.args?.path === path).map((call) => call.args?.payload);
}

const affiliate = snapshot({
  account: {
    account: { user: { phone_masked: "138****0000" } },
    affiliate: {
      status: "approved",
      settlement_name: "晓雨工作室",
      available: { amount_fen: 20000, orders: 2 },
      minimum_payout_fen: 10000,
      automatic_payout: { enabled: true, ready: true },
      payout_account: { configured: false },
      payouts: [],
    },
  },
});

describe("affiliate centre", () => {
  it("binds the Alipay account with the exact bodies", async () => {
    app = await open(affiliate, {
      "backend_post /api/account/affiliate/alipay/bind-code": { ok: { phone_masked: "138****0000" } },
      "backend_post /api/account/affiliate/alipay/bind": { ok: { message: "支付宝收款账号已绑定" } },
    });
    const { page } = app;
    await page.getByRole("navigation", { name: "主导航" }).getByRole("button", { name: "分销中心" }).click();
    await page.getByText("绑定支付宝收款资料").waitFor();
    expect(await page.getByRole("button", { name: "请先绑定支付宝" }).isDisabled()).toBe(true);
    await page.getByRole("img", { name: "图形验证码，点击刷新" }).waitFor();
    await page.getByPlaceholder("输入图中4位字符").fill("xy9z");
    await page.getByRole("button", { name: "发送验证码" }).click();
    await page.getByText("验证码已发送到当前账号手机号 138****0000").waitFor();
    await page.getByPlaceholder("支付宝登录手机号或邮箱").fill(" pay@example.com ");
    await page.getByPlaceholder("必须与支付宝实名认证一致").fill("王晓雨");
    await page.getByPlaceholder("6位短信验证码").fill("654321");
    await page.getByRole("button", { name: "短信验证并保存" }).click();
    await page.getByText("支付宝收款账号已绑定").waitFor();
    expect(await posted(app, "/api/account/affiliate/alipay/bind-code")).toEqual([{ captcha_token: "cap-1", captcha_answer: "XY9Z" }]);
    expect(await posted(app, "/api/account/affiliate/alipay/bind")).toEqual([
      { identity: "pay@example.com", identity_type: "ALIPAY_LOGON_ID", real_name: "王晓雨", verification_code: "654321" },
    ]);
  });
});

describe("operations screen", () => {
  it("imports generated CSV and JSON bills through the file field", async () => {
    app = await open(snapshot({ account: { account: { user: { is_admin: true } } } }), {
      "backend_get /api/account/admin/operations": { ok: { users: { active: 3 }, ai_cost: {}, recent_audit_events: [] } },
      "backend_post /api/account/admin/ai-bills/import": { ok: { imported: 10, reconciled: 2 } },
    });
    const { page } = app;
    await page.getByRole("navigation", { name: "主导航" }).getByRole("button", { name: "运营与统计" }).click();
    await page.getByRole("button", { name: "模型与账单" }).click();
    await page.getByLabel("供应商").selectOption("doubao");
    await page.getByLabel("账期").fill("2026-11");
    const csv = ["line_id,amount,model", ...Array.from({ length: 120 }, (_, i) => `L${i},0.01,doubao-pro`)].join("\n");
    const input = page.getByLabel("选择 CSV / JSON");
    await input.setInputFiles({ name: "bill.csv", mimeType: "text/csv", buffer: Buffer.from(csv) });
    await page.getByText("已读取 120 行，新增 30 行，按上游请求号对账 6 行").waitFor();
    const sent = (await posted(app, "/api/account/admin/ai-bills/import")) as { provider: string; billing_period: string; lines: unknown[] }[];
    expect(sent.map((payload) => [payload.provider, payload.billing_period, payload.lines.length])).toEqual([
      ["doubao", "2026-11", 50],
      ["doubao", "2026-11", 50],
      ["doubao", "2026-11", 20],
    ]);
    const json = JSON.stringify([{ line_id: "J1", amount: "1.5" }]);
    await input.setInputFiles({ name: "bill.json", mimeType: "application/json", buffer: Buffer.from(json) });
    await page.getByText("已读取 1 行，新增 10 行，按上游请求号对账 2 行").waitFor();
    await input.setInputFiles({ name: "big.csv", mimeType: "text/csv", buffer: Buffer.alloc(8 * 1024 * 1024 + 1, 0x20) });
    await page.getByText("账单文件不能超过 8MB").waitFor();
    expect(await app.bridge.count("backend_post /api/account/admin/ai-bills/import")).toBe(4);
  });
});
