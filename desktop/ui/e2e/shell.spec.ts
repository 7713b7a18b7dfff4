// The app shell in Chromium: polling cadence, navigation, the superseded sign-in, the modal
// stack, the update modal, the notification centre, the theme and the page's font.
import { afterEach, describe, expect, it } from "vitest";
import {
  adminSnapshot,
  alerts,
  firstSetupSnapshot,
  idleSnapshot,
  monitoringSnapshot,
  otaUpdate,
  pendingIntakeReview,
  recordingSnapshot,
  signedOutSnapshot,
  snapshot,
  storeUpdate,
} from "../src/testing/fixtures";
import { lastCallAt, openOnStatus, runUntil, type OpenedApp } from "./support/harness";

let app: OpenedApp | null = null;
afterEach(async () => {
  await app?.close();
  app = null;
});

const T0 = new Date("2026-03-02T02:00:00Z");

const open = openOnStatus;

describe("status cadence", () => {
  it.each([
    ["monitoring", monitoringSnapshot, 30_000],
    ["recording", recordingSnapshot, 5_000],
    ["idle", idleSnapshot, 60_000],
  ])("polls every interval while %s", async (_name, status, interval) => {
    app = await open(status, {}, { clockAt: T0 });
    const { page, bridge } = app;
    await page.getByText("生产服务已连接").waitFor();
    const first = await bridge.count("backend_status");
    const answeredAt = await lastCallAt(bridge, "backend_status");
    const margin = Math.min(1000, interval / 10);
    await runUntil(page, answeredAt + interval - margin);
    expect(await bridge.count("backend_status")).toBe(first);
    await runUntil(page, answeredAt + interval + margin);
    await bridge.waitForCalls("backend_status", first + 1);
    await runUntil(page, answeredAt + 2 * interval + margin);
    await bridge.waitForCalls("backend_status", first + 2);
  });

  it("fetches at once on 同步 and disables it while the fetch runs", async () => {
    app = await open(idleSnapshot);
    const { page, bridge } = app;
    await page.getByText("生产服务已连接").waitFor();
    await bridge.set("backend_status", { hold: true });
    const sync = page.getByRole("button", { name: "同步" });
    await sync.click();
    const held = await bridge.waitForHeld("backend_status");
    expect(await sync.isDisabled()).toBe(true);
    await bridge.release(held, { ok: monitoringSnapshot });
    await expect.poll(() => sync.isDisabled()).toBe(false);
  });

  it("leaves 同步 still and usable while a background poll runs", async () => {
    app = await open(monitoringSnapshot, {}, { clockAt: T0 });
    const { page, bridge } = app;
    await page.getByText("生产服务已连接").waitFor();
    await bridge.set("backend_status", { hold: true });
    await runUntil(page, (await lastCallAt(bridge, "backend_status")) + 31_000);
    const held = await bridge.waitForHeld("backend_status");
    const sync = page.getByRole("button", { name: "同步" });
    expect(await sync.isDisabled()).toBe(false);
    expect(await page.locator(".spinning").count()).toBe(0);
    await bridge.release(held, { ok: monitoringSnapshot });
  });

  it("keeps the last snapshot on screen, marked as not current, when a later poll fails", async () => {
    app = await open(idleSnapshot);
    const { page, bridge } = app;
    await page.getByText("生产服务已连接").waitFor();
    await bridge.set("backend_status", { error: "connection refused" });
    await page.getByRole("button", { name: "同步" }).click();
    await bridge.waitForCalls("backend_status", 2);
    await expect.poll(() => page.getByRole("button", { name: "同步" }).isDisabled()).toBe(false);
    await page.locator(".sidebar-foot").getByText("生产服务状态未更新").waitFor();
    expect(await page.getByText("生产服务已连接").count()).toBe(0);
    expect(await page.getByText("120.5 GB").isVisible()).toBe(true);
  });
});

describe("navigation", () => {
  it("shows administrators every entry and titles the page", async () => {
    app = await open(adminSnapshot);
    const { page } = app;
    const nav = page.getByRole("navigation", { name: "主导航" });
    await nav.getByRole("button", { name: "运营与统计" }).click();
    await page.getByRole("heading", { level: 1, name: "运营与统计" }).waitFor();
    await page.getByText("查看运营概览、模型成本和管理员操作审计").waitFor();
  });

  it("hides the affiliate centre from other users", async () => {
    app = await open(idleSnapshot);
    const nav = app.page.getByRole("navigation", { name: "主导航" });
    await nav.getByRole("button", { name: "设置" }).waitFor();
    expect(await nav.getByRole("button", { name: "分销中心" }).count()).toBe(0);
  });

  it("badges the review centre and draws its two tabs", async () => {
    const status = snapshot({
      sessions: [{ session: "/a", product_manual_confirmed: false, acceptance: { sampling: { sample_count: 3 } } }],
      review_summary: { pending: 4 },
    });
    app = await open(status);
    const { page } = app;
    const entry = page.getByRole("navigation").getByRole("button", { name: /审核中心/ });
    await expect.poll(() => entry.textContent()).toBe("审核中心5");
    await entry.click();
    const products = page.getByRole("tab", { name: /产品与抽样/ });
    const clips = page.getByRole("tab", { name: /成片验收/ });
    await expect.poll(() => products.textContent()).toBe("产品与抽样1");
    expect(await clips.textContent()).toBe("成片验收4");
    await clips.click();
    await expect.poll(() => clips.getAttribute("aria-selected")).toBe("true");
  });
});

describe("superseded sign-in", () => {
  it("refetches the status and shows the sign-in gate with the default notice", async () => {
    app = await open(idleSnapshot, {}, { clockAt: T0 });
    const { page, bridge } = app;
    await page.getByText("生产服务已连接").waitFor();
    await bridge.waitForCalls("backend_get /api/account/session-status", 1);
    await bridge.set("backend_get /api/account/session-status", { ok: { active: false, reason: "superseded_login", message: "" } });
    await bridge.set("backend_status", { ok: signedOutSnapshot });
    await page.clock.runFor(30_500);
    await page.getByRole("alert").filter({ hasText: "账号已在其他设备登录" }).waitFor();
    expect(await page.getByRole("navigation").count()).toBe(0);
  });
});

describe("modal stack", () => {
  it("shows only the first-setup modal during first setup, also after skipping it", async () => {
    const status = snapshot({ ...firstSetupSnapshot, recording_reviews: [pendingIntakeReview] });
    app = await open(status, { check_client_update: { ok: otaUpdate } });
    const { page } = app;
    await page.getByRole("dialog", { name: "完成首次设置" }).waitFor();
    expect(await page.getByRole("dialog").count()).toBe(1);
    await page.getByRole("button", { name: "暂时跳过，先查看客户端" }).click();
    await expect.poll(() => page.getByRole("dialog").count()).toBe(0);
    await page.getByRole("button", { name: "同步" }).click();
    await expect.poll(() => page.getByRole("button", { name: "同步" }).isDisabled()).toBe(false);
    expect(await page.getByRole("dialog").count()).toBe(0);
  });

  it("stacks the intake modal above the update modal", async () => {
    const status = snapshot({ recording_reviews: [pendingIntakeReview] });
    app = await open(status, { check_client_update: { ok: otaUpdate } });
    const { page } = app;
    await page.getByRole("dialog", { name: "Vosketra 版本更新" }).waitFor();
    await page.getByRole("dialog", { name: "录播内容确认" }).waitFor();
    const topmost = await page.evaluate(() => {
      const element = document.elementFromPoint(window.innerWidth / 2, window.innerHeight / 2);
      return element?.closest('[role="dialog"]')?.getAttribute("aria-label") ?? element?.className;
    });
    expect(topmost).toBe("录播内容确认");
  });
});

describe("update", () => {
  it("updates through the Store and keeps the notice in the centre", async () => {
    app = await open(idleSnapshot, { check_client_update: { ok: storeUpdate }, open_client_update: { ok: null } });
    const { page, bridge } = app;
    const modal = page.getByRole("dialog", { name: "Vosketra 版本更新" });
    await modal.getByText("发现 v2.5.0").waitFor();
    await modal.getByRole("button", { name: "在 Microsoft Store 更新" }).click();
    await bridge.waitForCalls("open_client_update", 1);
    await expect.poll(() => modal.count()).toBe(0);
    expect(await bridge.count("install_client_update")).toBe(0);
    await page.getByRole("button", { name: "通知中心，1 条未读" }).click();
    await page.getByRole("dialog", { name: "通知" }).getByText("Vosketra v2.5.0 可以更新").waitFor();
  });

  it("installs in place when supported and shows a failure as a toast", async () => {
    app = await open(idleSnapshot, { check_client_update: { ok: otaUpdate }, install_client_update: { error: "update refused: backend busy (HTTP 409)" } });
    const { page, bridge } = app;
    await page.getByRole("dialog", { name: "Vosketra 版本更新" }).getByRole("button", { name: "安全升级" }).click();
    await bridge.waitForCalls("install_client_update", 1);
    await page.getByRole("alert").filter({ hasText: "操作失败，请稍后重试" }).waitFor();
    expect(await page.getByRole("dialog", { name: "Vosketra 版本更新" }).count()).toBe(1);
  });
});

describe("notification centre", () => {
  it("marks entries read and remembers them per user", async () => {
    app = await open(snapshot({ alerts }));
    const { page } = app;
    await page.getByRole("button", { name: "通知中心，2 条未读" }).click();
    const centre = page.getByRole("dialog", { name: "通知" });
    await centre.getByRole("button", { name: "标记已读" }).first().click();
    await page.getByRole("button", { name: "通知中心，1 条未读" }).waitFor();
    await centre.getByRole("button", { name: "全部已读" }).click();
    await page.getByRole("button", { name: "通知中心", exact: true }).waitFor();
    expect(await centre.getByRole("button", { name: "全部已读" }).isDisabled()).toBe(true);
    const stored = await page.evaluate(() => window.localStorage.getItem("vosketra-read-notifications-v2:user-1"));
    expect(JSON.parse(stored ?? "[]")).toEqual(["disk-low", "evt-42"]);
    await page.reload();
    await page.getByRole("button", { name: "通知中心", exact: true }).waitFor();
  });

  it("disables the bell while there is nothing to show", async () => {
    app = await open(idleSnapshot);
    const bell = app.page.getByRole("button", { name: "通知中心", exact: true });
    await bell.waitFor();
    expect(await bell.isDisabled()).toBe(true);
    expect(await bell.getAttribute("title")).toBe("暂无通知");
  });
});

describe("look", () => {
  it("follows the stored theme and renders in the page's own Noto Sans SC", async () => {
    app = await open(idleSnapshot, {}, { storage: { "vosketra-theme-preference": "light" }, colorScheme: "dark" });
    const { page } = app;
    await page.getByText("生产服务已连接").waitFor();
    const look = await page.evaluate(async () => {
      await document.fonts.ready;
      return {
        theme: document.documentElement.dataset.theme,
        preference: document.documentElement.dataset.themePreference,
        family: getComputedStyle(document.body).fontFamily.split(",")[0].trim(),
        loaded: document.fonts.check('14px "Noto Sans SC"', "工作台"),
        lang: document.documentElement.lang,
        title: document.title,
      };
    });
    expect(look).toEqual({ theme: "light", preference: "light", family: '"Noto Sans SC"', loaded: true, lang: "zh-CN", title: "Vosketra" });
  });

  it("follows the system colour scheme while the preference is system", async () => {
    app = await open(idleSnapshot, {}, { colorScheme: "light" });
    const { page } = app;
    await page.getByText("生产服务已连接").waitFor();
    expect(await page.evaluate(() => document.documentElement.dataset.theme)).toBe("light");
    await page.emulateMedia({ colorScheme: "dark" });
    await expect.poll(() => page.evaluate(() => document.documentElement.dataset.theme)).toBe("dark");
  });
});
