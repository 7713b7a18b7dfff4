// The window as a Linux seller meets it, in Chromium with the stand-in bridge: errors in plain
// words, no other system named, the update card and its download page, the monitor page's
// segment length and log lines, the links out of the empty review centre and the notification
// centre, the end of a background re-render, and the diagnostics bundle named by its file.
import { afterEach, describe, expect, it } from "vitest";
import { idleSnapshot, signedOutSnapshot, snapshot } from "../src/testing/fixtures";
import { clipDetails, clipPage, clipPath } from "../src/testing/fixtures/main-road";
import type { FakeReply } from "../src/testing/fake-bridge";
import { openOnStatus, type OpenedApp } from "./support/harness";

let app: OpenedApp | null = null;
afterEach(async () => {
  await app?.close();
  app = null;
});

const installerUpdate = { update_available: true, latest_version: "2.5.0", update_action: "manual_setup", ota_supported: false };

const open = (status: unknown, extra: Record<string, FakeReply> = {}) =>
  openOnStatus(status, { "backend_get /api/legal": { ok: { documents: [], registration_required: [] } }, ...extra });

async function signIn(app: OpenedApp) {
  const { page } = app;
  await page.getByPlaceholder("中国大陆手机号").fill("13800000000");
  await page.getByPlaceholder("至少8位").fill("password1");
  await page.getByRole("button", { name: "登录并继续" }).click();
  return page.getByRole("alert");
}

describe("errors in words", () => {
  it.each([
    ["the backend is down", "无法连接本机生产服务，请稍候或重启 Vosketra", "无法连接本机生产服务，请稍候或重启 Vosketra"],
    ["an older shell's raw text", "无法连接本机生产服务：Couldn't connect to server（Failed to connect to 127.0.0.1 port 18765）", "无法连接本机生产服务"],
    ["the cloud is offline", "暂时无法连接云服务：Could not resolve host: api.ostrak.cn", "无法连接云服务，请检查网络后重试"],
    ["the gateway's plain text", "无法连接云服务，请检查网络后重试", "无法连接云服务，请检查网络后重试"],
  ])("sign-in shows a plain sentence when %s", async (_name, raw, shown) => {
    app = await open(signedOutSnapshot, { "backend_post /api/account/login": { error: raw } });
    const alert = await signIn(app);
    await alert.filter({ hasText: shown }).waitFor();
    const text = await alert.innerText();
    expect(text.trim()).toBe(shown);
    expect(text).not.toMatch(/port|127\.0\.0\.1|resolve|Couldn't/);
  });

  it.each([
    ["a time-out", "本机生产服务响应超时，请稍后重试"],
    ["a rate limit", "操作过于频繁，请稍后重试"],
    ["a wrong password", "手机号或密码不正确"],
  ])("colours %s as an error in the settings notice", async (_name, text) => {
    app = await open(idleSnapshot, { "backend_post /api/diagnostics/export": { error: text } });
    const { page } = app;
    await page.getByRole("button", { name: "设置" }).click();
    await page.getByRole("button", { name: "同步与系统" }).click();
    await page.getByRole("button", { name: "导出诊断包" }).click();
    const notice = page.locator(".save-bar .notice");
    await notice.filter({ hasText: text }).waitFor();
    expect((await notice.innerText()).trim()).toBe(text);
    expect(await notice.getAttribute("class")).toContain("notice-error");
  });

  it("names the diagnostics bundle by its file, not its folders", async () => {
    const bundle = "/home/seller/Videos/Vosketra/成品/诊断报告/Vosketra-support-20260302-100000.zip";
    app = await open(idleSnapshot, {
      "backend_post /api/diagnostics/export": { ok: { message: "诊断包已生成", path: bundle } },
      "backend_post /api/open-outputs": { ok: { message: "已打开" } },
    });
    const { page } = app;
    await page.getByRole("button", { name: "设置" }).click();
    await page.getByRole("button", { name: "同步与系统" }).click();
    await page.getByRole("button", { name: "导出诊断包" }).click();
    await page.getByText("诊断包已生成：Vosketra-support-20260302-100000.zip").waitFor();
    expect(await page.getByText("/home/seller", { exact: false }).count()).toBe(0);
  });
});

describe("this platform's words", () => {
  it("shows the update card on Linux and opens the download page, naming no Windows", async () => {
    app = await open(idleSnapshot, { open_client_update: { ok: null } });
    const { page, bridge } = app;
    await page.getByRole("button", { name: "设置" }).click();
    await page.getByRole("button", { name: "同步与系统" }).click();
    await page.getByText("自动适配系统当前的明暗模式").waitFor();
    await bridge.set("check_client_update", { ok: installerUpdate });
    await page.getByRole("button", { name: "检查更新" }).click();
    await page.getByText("发现新版本 v2.5.0，请在下载页获取安装包。").waitFor();
    await page.getByRole("button", { name: "打开下载页" }).click();
    await bridge.waitForCalls("open_client_update", 1);
    await page.getByRole("button", { name: "成片与字幕" }).click();
    await page.getByText("这里只显示这台电脑已经安装且渲染器可安全使用的字体。").waitFor();
    expect(await page.getByText(/Windows/).count()).toBe(0);
  });

  it("offers the download page in the update modal and the notice", async () => {
    app = await open(idleSnapshot, { check_client_update: { ok: installerUpdate }, open_client_update: { ok: null } });
    const { page, bridge } = app;
    const modal = page.getByRole("dialog", { name: "Vosketra 版本更新" });
    await modal.getByText("客户端会打开新版本的下载页；请在录制和成片任务结束后再安装。").waitFor();
    expect(await page.getByText(/Windows/).count()).toBe(0);
    await page.locator(".sidebar-foot").getByText("v2.4.1 · Linux").waitFor();
    await modal.getByRole("button", { name: "打开下载页" }).click();
    await bridge.waitForCalls("open_client_update", 1);
    await page.getByRole("button", { name: "通知中心，1 条未读" }).click();
    await page.getByRole("dialog", { name: "通知" }).getByText("新版本已通过公众发布清单检查，可在下载页获取安装包。").waitFor();
  });

  it("names the configured segment length and shows log lines in Beijing time without developer columns", async () => {
    app = await open(
      snapshot({
        recording: { active: false, count: 0, sessions: [], segment_seconds: 900 },
        monitor_log_tail: ["2026-03-02 10:00:05 | INFO | 收到停止信号：SIGTERM"],
        processing_log_tail: ["2026-03-02 10:01:00 | WARNING | 字幕识别较慢"],
      }),
    );
    const { page } = app;
    await page.getByRole("button", { name: "直播监控" }).click();
    await page.getByText("每个 15 分钟分段完成后会立即开始处理").waitFor();
    const monitorLog = await page.getByRole("log", { name: "直播监控" }).innerText();
    expect(monitorLog).toContain("03-02 10:00:05 收到停止信号");
    expect(monitorLog).not.toMatch(/INFO|SIGTERM|\|/);
    expect(await page.getByRole("log", { name: "成片处理" }).innerText()).toContain("03-02 10:01:00 字幕识别较慢");
    expect(await page.getByText(/30 分钟/).count()).toBe(0);
  });
});

describe("links to pages that exist", () => {
  it("leads from the empty review centre to the monitor page's task history", async () => {
    app = await open(snapshot({ sessions: [] }));
    const { page } = app;
    await page.getByRole("button", { name: "审核中心" }).click();
    await page.getByText("暂无可确认直播").waitFor();
    await page.getByRole("button", { name: "直播监控的最近处理任务" }).click();
    await page.getByRole("heading", { name: "最近处理任务" }).waitFor();
  });

  it("opens the clip a render notice is about and counts the notice read", async () => {
    const rendered = {
      key: "render_completed",
      event_id: "render_completed:1",
      level: "info",
      title: "成片渲染完成",
      detail: "clip_1 已生成，可在审核中心查看。",
      action: "打开审核中心查看成片",
      final_metadata: clipPath(1),
    };
    app = await open(snapshot({ alerts: [rendered] }), {
      "backend_get /api/review/list": { ok: clipPage(1, 1) },
      "backend_get /api/review/item": { ok: clipDetails() },
    });
    const { page, bridge } = app;
    await page.getByRole("button", { name: "通知中心，1 条未读" }).click();
    await page.getByRole("dialog", { name: "通知" }).getByRole("button", { name: "打开审核中心查看成片" }).click();
    expect(await page.getByRole("dialog", { name: "通知" }).count()).toBe(0);
    await page.getByRole("tab", { name: "成片验收", selected: true }).waitFor();
    await page.getByRole("dialog", { name: "成片预览与调整" }).getByText("字幕校对").waitFor();
    expect((await bridge.calls()).some((call) => call.command === "backend_get" && (call.args?.params as Record<string, string> | undefined)?.metadata === clipPath(1))).toBe(true);
    await page.getByRole("button", { name: "通知中心", exact: true }).waitFor();
  });

  it("draws an action that is a statement as text, not as a link", async () => {
    const quality = {
      key: "source_quality_below_target",
      event_id: "source_quality_below_target:1",
      level: "warning",
      title: "最近直播源画质低于目标",
      detail: "直播源分辨率低于1080P",
      action: "系统会保留真实源画质；放大到1080P不会增加原始细节",
    };
    app = await open(snapshot({ alerts: [quality] }));
    const { page } = app;
    await page.getByRole("button", { name: "通知中心，1 条未读" }).click();
    const centre = page.getByRole("dialog", { name: "通知" });
    await centre.getByText(quality.action).waitFor();
    expect(await centre.getByRole("button", { name: quality.action }).count()).toBe(0);
  });
});

describe("re-render", () => {
  it("ends with a visible notice once the background job is done", async () => {
    app = await open(snapshot({ sessions: [] }), {
      "backend_get /api/review/list": { ok: clipPage(1, 1) },
      "backend_get /api/review/item": { ok: clipDetails({ review: { status: "completed", requested_at_utc: "2026-03-01T08:00:00Z" } }) },
      backend_media_url: { ok: "http://127.0.0.1:9/api/media?path=c&token=t" },
      "backend_post /api/review/rerender": { hold: true },
    });
    const { page, bridge } = app;
    await page.getByRole("button", { name: "审核中心" }).click();
    await page.getByRole("tab", { name: /成片验收/ }).click();
    await page.getByText("成片 1", { exact: true }).click();
    await page.getByRole("button", { name: "按当前调整重新生成" }).click();
    const held = await bridge.waitForHeld("backend_post /api/review/rerender");
    await bridge.set("backend_get /api/review/item", {
      ok: clipDetails({ review: { status: "completed", requested_at_utc: "2026-03-02T02:00:00Z" } }),
    });
    await bridge.release(held, { ok: { message: "已开始在后台重新生成这一条，直播监控不会停止" } });
    await page.getByText("已开始在后台重新生成这一条，直播监控不会停止").waitFor();
    await page.locator(".toast-success").filter({ hasText: "成片已重新生成并通过质检" }).waitFor();
  });
});
