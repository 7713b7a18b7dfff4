// The sign-in gate, the first set-up and the settings page in Chromium with the stand-in bridge:
// the code countdown on the page's clock, the swap to the shell after sign-in, the save order of
// the first set-up with deferred replies, and a watermark saved when the page is left early.
import { afterEach, describe, expect, it } from "vitest";
import { firstSetupSnapshot, idleSnapshot, legalCatalogue, monitoringSnapshot, signedOutSnapshot, snapshot } from "../src/testing/fixtures";
import type { FakeReply } from "../src/testing/fake-bridge";
import { openOnStatus, pageNow, runUntil, type OpenedApp, type OpenOptions } from "./support/harness";

let app: OpenedApp | null = null;
afterEach(async () => {
  await app?.close();
  app = null;
});

const T0 = new Date("2026-03-02T02:00:00Z");
const CAPTCHA = { captcha_token: "cap-1", captcha_image: "data:image/gif;base64,R0lGODlhAQABAAAAACw=" };

function open(status: unknown, extra: Record<string, FakeReply> = {}, options: Omit<OpenOptions, "replies"> = {}) {
  return openOnStatus(
    status,
    {
      "backend_get /api/legal": { ok: { ...legalCatalogue, registration_required: [{ key: "terms", version: "2026.1" }] } },
      "backend_get /api/account/captcha": { ok: CAPTCHA },
      ...extra,
    },
    options,
  );
}

async function posted(app: OpenedApp, path: string) {
  return (await app.bridge.calls()).filter((call) => call.command === "backend_post" && call.args?.path === path).map((call) => call.args?.payload);
}

describe("sign-in gate", () => {
  it("counts the code down on the page clock, then signs in and gives way to the shell", async () => {
    app = await open(signedOutSnapshot, { "backend_post /api/account/code": { ok: { retry_after_seconds: 60, message: "验证码已发送" } } }, { clockAt: T0 });
    const { page, bridge } = app;
    await page.getByRole("button", { name: "立即注册" }).click();
    await page.getByPlaceholder("中国大陆手机号").fill("13800000000");
    await page.getByRole("img", { name: "图形验证码，点击刷新" }).waitFor();
    await page.getByPlaceholder("输入图中4位字符").fill("ab12");
    await page.getByRole("button", { name: "发送验证码" }).click();
    await page.getByText("验证码已发送").waitFor();
    const sentAt = await pageNow(page);
    // The installed clock also runs on by itself, so the shown seconds are read within bounds.
    const send = page.getByRole("button", { name: /^\d+s$/ });
    const shown = async () => Number((await send.innerText()).replace(/s$/, ""));
    expect(await shown()).toBeGreaterThan(40);
    await runUntil(page, sentAt + 30_000);
    await expect.poll(shown).toBeLessThanOrEqual(30);
    expect(await send.isDisabled()).toBe(true);
    await runUntil(page, sentAt + 61_000);
    await page.getByRole("button", { name: "发送验证码" }).waitFor();
    expect(await posted(app, "/api/account/code")).toEqual([{ phone: "13800000000", purpose: "register", captcha_token: "cap-1", captcha_answer: "AB12" }]);

    await page.getByRole("button", { name: "返回登录" }).first().click();
    expect(await page.getByPlaceholder("中国大陆手机号").inputValue()).toBe("13800000000");
    await page.getByPlaceholder("至少8位").fill("password1");
    await bridge.set("backend_post /api/account/login", { hold: true });
    await page.getByRole("button", { name: "登录并继续" }).click();
    const login = await bridge.waitForHeld("backend_post /api/account/login");
    expect(await page.getByRole("button", { name: "登录并继续" }).isDisabled()).toBe(true);
    await bridge.set("backend_status", { ok: idleSnapshot });
    await bridge.release(login, { ok: { message: "登录成功" } });
    await page.getByRole("navigation", { name: "主导航" }).waitFor();
    expect(await posted(app, "/api/account/login")).toEqual([{ phone: "13800000000", password: "password1" }]);
  });
});

describe("first set-up", () => {
  it("saves anchors, watermarks and preferences in order, starts monitoring and closes", async () => {
    const paths = ["/api/settings/anchors", "/api/settings/product-watermarks", "/api/settings/video-preferences", "/api/service/start"];
    app = await open(firstSetupSnapshot, Object.fromEntries(paths.map((path) => [`backend_post ${path}`, { hold: true } as FakeReply])));
    const { page, bridge } = app;
    const dialog = page.getByRole("dialog", { name: "完成首次设置" });
    await dialog.getByPlaceholder("主播 1").waitFor();
    await dialog.getByPlaceholder("例如 403928164520").fill("40392816abc");
    expect(await dialog.getByPlaceholder("例如 403928164520").inputValue()).toBe("40392816");
    await dialog.getByRole("button", { name: "完成首次设置" }).click();
    for (const path of paths) {
      const id = await bridge.waitForHeld(`backend_post ${path}`);
      const calls = (await bridge.calls()).filter((call) => call.command === "backend_post");
      expect(calls.at(-1)?.args?.path).toBe(path);
      if (path === paths.at(-1)) await bridge.set("backend_status", { ok: monitoringSnapshot });
      await bridge.release(id, { ok: {} });
    }
    await expect.poll(() => page.getByRole("dialog").count()).toBe(0);
    expect(await posted(app, "/api/settings/anchors")).toEqual([
      { anchors: [{ name: "晓雨直播间", room_id: "40392816", enabled: true, desired_products: [] }] },
    ]);
  });
});

describe("first set-up of a fresh account", () => {
  it("offers the placeholder as an empty row, says why it waits, and completes once the seller fills it in", async () => {
    const fresh = snapshot({
      account: { setup_completed: false },
      anchors: [{ id: "0", name: "请添加主播", room_id: "0", enabled: false, desired_products: [] }],
      anchor: { name: "请添加主播", room_id: "0" },
    });
    app = await open(fresh, {
      "backend_post /api/settings/anchors": { ok: { message: "已保存1位主播，监控任务正在更新" } },
      "backend_post /api/settings/product-watermarks": { ok: {} },
      "backend_post /api/settings/video-preferences": { ok: {} },
      "backend_post /api/service/start": { hold: true },
    });
    const { page, bridge } = app;
    const dialog = page.getByRole("dialog", { name: "完成首次设置" });
    const row = dialog.getByRole("group", { name: "主播 1" });
    await row.waitFor();
    expect(await row.getByRole("checkbox").isChecked()).toBe(true);
    expect(await dialog.getByPlaceholder("主播 1").inputValue()).toBe("");
    expect(await dialog.getByText("监听中", { exact: true }).count()).toBe(0);
    expect(await dialog.getByText(/主播设置已保存/).count()).toBe(0);
    const done = dialog.getByRole("button", { name: "完成首次设置" });
    expect(await done.isDisabled()).toBe(true);
    await dialog.getByText("请填写第 1 位主播的名称").waitFor();
    await dialog.getByPlaceholder("主播 1").fill("测试主播");
    await dialog.getByText("请填写第 1 位主播的抖音直播间 ID（数字）").waitFor();
    await dialog.getByPlaceholder("例如 403928164520").fill("9001");
    await done.click();
    const start = await bridge.waitForHeld("backend_post /api/service/start");
    expect(await dialog.getByText("监听中", { exact: true }).count()).toBe(0);
    await bridge.set("backend_status", { ok: monitoringSnapshot });
    await bridge.release(start, { ok: {} });
    await expect.poll(() => page.getByRole("dialog").count()).toBe(0);
    expect(await posted(app, "/api/settings/anchors")).toEqual([{ anchors: [{ name: "测试主播", room_id: "9001", enabled: true, desired_products: [] }] }]);
  });
});

describe("settings page", () => {
  it("saves a watermark typed just before leaving the page", async () => {
    app = await open(idleSnapshot, { "backend_post /api/settings/product-watermarks": { ok: { message: "ok" } } }, { clockAt: T0 });
    const { page, bridge } = app;
    await page.getByRole("navigation", { name: "主导航" }).getByRole("button", { name: "设置" }).click();
    await page.getByRole("navigation", { name: "设置分类" }).getByRole("button", { name: "产品水印" }).click();
    // Time stands still from here, so the 600 ms autosave cannot be what sends it.
    await page.clock.pauseAt((await pageNow(page)) + 5_000);
    await page.getByRole("textbox", { name: "面霜成片水印" }).fill("国妆特字");
    await page.getByText("产品水印将在输入停止后自动保存…").waitFor();
    expect(await bridge.count("backend_post /api/settings/product-watermarks")).toBe(0);
    await page.getByRole("navigation", { name: "主导航" }).getByRole("button", { name: "字幕词库" }).click();
    await bridge.waitForCalls("backend_post /api/settings/product-watermarks", 1);
    expect(await posted(app, "/api/settings/product-watermarks")).toEqual([{ watermarks: { serum: "", cream: "国妆特字" } }]);
  });
});
