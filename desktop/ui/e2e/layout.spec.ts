// The window at the two sizes sellers meet it (1320×860 and 1024×700): on every screen no
// button's label wraps onto a second line, and every control can be brought into view without
// anything (a save bar, a footer) lying over it.
import { afterEach, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { firstSetupSnapshot, noUpdate, runtime, snapshot } from "../src/testing/fixtures";
import { clipDetails, clipPage, intakeReview, sampledSession } from "../src/testing/fixtures/main-road";
import type { FakeReply } from "../src/testing/fake-bridge";
import { keepShot, openApp, type OpenedApp, WINDOW_SIZES } from "./support/harness";

let app: OpenedApp | null = null;
afterEach(async () => {
  await app?.close();
  app = null;
});


// Runs in the page: what is wrong with the topmost dialog, else the page's content.
function layoutProblems(): string[] {
  const dialogs = [...document.querySelectorAll<HTMLElement>("[role=dialog]")];
  const scope = dialogs.at(-1) ?? document.querySelector<HTMLElement>("main.content") ?? document.body;
  const problems: string[] = [];
  const shown = (element: Element) => {
    const box = element.getBoundingClientRect();
    return box.width > 0 && box.height > 0 && getComputedStyle(element).visibility !== "hidden";
  };
  for (const button of scope.querySelectorAll("button")) {
    if (!shown(button)) continue;
    for (const node of button.childNodes) {
      if (node.nodeType !== Node.TEXT_NODE || !node.textContent?.trim()) continue;
      const range = document.createRange();
      range.selectNodeContents(node);
      const lines = new Set([...range.getClientRects()].map((rect) => Math.round(rect.top)));
      if (lines.size > 1) problems.push(`label wraps: ${button.textContent?.trim()}`);
    }
  }
  for (const control of scope.querySelectorAll<HTMLElement>("button, input, select, textarea")) {
    if (!shown(control) || control.closest("[hidden]")) continue;
    control.scrollIntoView({ block: "nearest", inline: "nearest" });
    const box = control.getBoundingClientRect();
    const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
    if (!hit || !(control === hit || control.contains(hit))) {
      const label = control.getAttribute("aria-label") || control.textContent?.trim() || control.getAttribute("placeholder") || control.tagName;
      problems.push(`covered: ${label} (under ${hit?.className || hit?.tagName || "nothing"})`);
    }
  }
  return problems;
}

const check = (page: Page) => page.evaluate(layoutProblems);

const BASE: Record<string, FakeReply> = {
  backend_runtime: { ok: runtime },
  check_client_update: { ok: noUpdate },
  "backend_get /api/account/session-status": { ok: { active: true } },
  backend_media_url: { error: "测试不加载视频" },
  "backend_get /api/review/list": { ok: clipPage(1, 30) },
  "backend_get /api/review/item": { ok: clipDetails() },
};

/** A colour text ("#b63343", "rgb(182, 51, 67)", …) as its red, green and blue channels. */
const channels = (text: string): number[] => {
  const hex = /^#([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(text.trim());
  if (hex) return hex.slice(1).map((part) => parseInt(part, 16));
  const rgb = /^rgba?\((\d+),\s*(\d+),\s*(\d+)/.exec(text.trim());
  if (!rgb) throw new Error(`not a colour: ${text}`);
  return rgb.slice(1).map(Number);
};

const themeColour = async (page: Page, property: string) =>
  channels(await page.evaluate((name) => getComputedStyle(document.documentElement).getPropertyValue(name), property));

const borderColour = async (page: Page, selector: string) =>
  channels(await page.locator(selector).first().evaluate((item) => getComputedStyle(item).borderLeftColor));

async function open(size: { width: number; height: number }, status: unknown) {
  app = await openApp({ replies: { ...BASE, backend_status: { ok: status } } });
  await app.page.setViewportSize(size);
  return app.page;
}

const nav = (page: Page, name: string | RegExp) => page.getByRole("navigation", { name: "主导航" }).getByRole("button", { name }).click();

describe.each(WINDOW_SIZES)("at $width×$height", (size) => {
  it("the first set-up, section by section", async () => {
    const page = await open(size, firstSetupSnapshot);
    const dialog = page.getByRole("dialog", { name: "完成首次设置" });
    for (const section of ["成片与字幕", "主播与产品", "产品水印", "存储与导入"]) {
      await dialog.getByRole("navigation", { name: "设置分类" }).getByRole("button", { name: section }).click();
      expect(await check(page), section).toEqual([]);
    }
  });

  it("the settings page, section by section", async () => {
    const page = await open(size, snapshot());
    await nav(page, "设置");
    for (const section of ["成片与字幕", "主播与产品", "产品水印", "存储与导入", "同步与系统"]) {
      await page.getByRole("navigation", { name: "设置分类" }).getByRole("button", { name: section }).click();
      expect(await check(page), section).toEqual([]);
    }
  });

  it("the review centre's product table, sampling modal, clip grid and clip modal", async () => {
    const sessions = [sampledSession("2026-03-02_20-00-00", { product_name: "保湿面霜" }), sampledSession("2026-03-01_20-00-00", { product_name: "需要调整的礼盒" })];
    const page = await open(size, snapshot({ sessions }));
    await nav(page, /审核中心/);
    await page.getByText("直播产品确认").waitFor();
    expect(await check(page), "products").toEqual([]);
    await page.getByRole("button", { name: "查看并确认3条样片" }).first().click();
    await page.getByRole("dialog", { name: "整场预览样片检查" }).getByText("视频暂时无法播放").waitFor();
    expect(await check(page), "sampling").toEqual([]);
    await page.keyboard.press("Escape");
    await page.getByRole("tab", { name: /成片验收/ }).click();
    await page.getByText("第 1 / 2 页 · 共 30 条").waitFor();
    expect(await check(page), "clips").toEqual([]);
    await page.getByRole("button", { name: /成片 2\b/ }).click();
    await page.getByRole("dialog", { name: "成片预览与调整" }).getByText("视频暂时无法播放").waitFor();
    expect(await check(page), "clip modal").toEqual([]);
  });

  it("the product table fits: no sideways scroll, its last column in view", async () => {
    const sessions = [
      sampledSession("2026-03-02_20-00-00", { product_name: "保湿面霜", segment_count: 12 }),
      sampledSession("2026-03-01_20-00-00", { product_name: "需要调整的礼盒装精华液套组" }),
      // A product of the seller's own shows its name in a text field.
      sampledSession("2026-02-28_20-00-00", { product_key: "custom:蓝色连衣裙", product_name: "蓝色连衣裙", product_manual_confirmed: true }),
    ];
    const page = await open(size, snapshot({ sessions, products_catalog: [{ key: "gift", name: "年货礼盒装精华液套组（大）" }] }));
    await nav(page, /审核中心/);
    await page.getByText("直播产品确认").waitFor();
    await keepShot(page, `product-table-${size.width}x${size.height}`);
    const fit = await page.evaluate(() => {
      const overflow = (element: Element | null) => (element ? element.scrollWidth - element.clientWidth : -1);
      const card = document.querySelector(".product-table")!.getBoundingClientRect();
      const last = [...document.querySelectorAll(".product-table th")].at(-1)!;
      const box = last.getBoundingClientRect();
      return {
        card: overflow(document.querySelector(".product-table")),
        content: overflow(document.querySelector("main.content")),
        lastColumn: last.textContent,
        lastInCard: box.left >= card.left && box.right <= card.right + 0.5 && box.right <= window.innerWidth,
      };
    });
    expect(fit).toEqual({ card: 0, content: 0, lastColumn: "分段", lastInCard: true });
  });

  it("the dashboard and the monitor page while the monitors come back, one room held by another program", async () => {
    const starting = snapshot({
      service: {
        monitor_running: false,
        paused: false,
        unavailable_rooms: [{ room_id: "700000001", anchor_name: "晓雨直播间", reason: "直播间锁文件被另一个程序占用（flock，pid 48213），该直播间暂不录制" }],
      },
    });
    app = await openApp({
      replies: { ...BASE, backend_status: { ok: snapshot({ service: { monitor_running: true } }) }, backend_alive: { ok: { alive: true, restarting: false, revives: true, error: null } } },
    });
    const page = app.page;
    await page.setViewportSize(size);
    await page.getByText("系统正在持续监控直播").waitFor();
    // The shell revives the backend; it answers again while its monitors still start.
    await app.bridge.set("backend_alive", { ok: { alive: false, restarting: true, revives: true, error: null } });
    await page.getByText("正在重新启动生产服务").first().waitFor();
    await app.bridge.set("backend_status", { ok: starting });
    await app.bridge.set("backend_alive", { ok: { alive: true, restarting: false, revives: true, error: null } });
    await page.getByText("正在恢复自动监控").waitFor();
    await page.locator(".hero .room-lines li").waitFor();
    await keepShot(page, `comeback-dashboard-${size.width}x${size.height}`);
    expect(await check(page), "dashboard").toEqual([]);
    await nav(page, "直播监控");
    await page.getByText("自动监控正在恢复").waitFor();
    expect(await check(page), "monitor").toEqual([]);
    await keepShot(page, `comeback-monitor-${size.width}x${size.height}`);
  });

  it("the pipeline card with the processing alert, during a restart, and a refused start", async () => {
    const blocked = {
      key: "processing_unavailable",
      level: "error",
      title: "录播处理暂时无法进行",
      detail: "录制照常进行，但不会生成确认样片和成片。原因：以下处理锁被不属于本程序监控的进程占用，系统没有结束这些进程，请确认后手动处理：processing.lock（pid=4242）",
      action: "按原因处理后，处理会自动恢复",
    };
    const refused = "以下监控锁被不属于本程序监控的进程占用，系统没有结束这些进程，请确认后手动处理：monitor_700000001.lock（pid=4242）";
    app = await openApp({
      replies: {
        ...BASE,
        backend_status: { ok: snapshot({ service: { monitor_running: true }, alerts: [blocked] }) },
        backend_alive: { ok: { alive: true, restarting: false, revives: true, error: null } },
      },
    });
    const page = app.page;
    await page.setViewportSize(size);
    await page.locator(".pipeline-alert.level-error").getByText("录播处理暂时无法进行").waitFor();
    // Both places mark the error level in the theme's red: compared as colours, not as texts.
    expect(await borderColour(page, ".pipeline-alert.level-error")).toEqual(await themeColour(page, "--red"));
    expect(await page.getByText("当前没有待处理分段，系统正在等待主播开播").count()).toBe(0);
    expect(await check(page), "processing alert").toEqual([]);
    await keepShot(page, `processing-alert-${size.width}x${size.height}`);
    await page.getByRole("button", { name: /通知中心/ }).click();
    await page.locator(".notification.level-error").getByText("录播处理暂时无法进行").waitFor();
    expect(await borderColour(page, ".notification.level-error")).toEqual(await themeColour(page, "--red"));
    expect(await borderColour(page, ".notification.level-error")).not.toEqual(await themeColour(page, "--blue"));
    await keepShot(page, `processing-alert-bell-${size.width}x${size.height}`);
    await page.getByRole("button", { name: "关闭" }).click();

    await app.bridge.set("backend_alive", { ok: { alive: false, restarting: true, revives: true, error: null } });
    await page.locator(".connection-banner").getByText("生产后台已停止，正在重新启动").waitFor();
    await page.getByText("生产后台正在重新启动，恢复后继续显示录制与处理进度").waitFor();
    expect(await check(page), "restarting").toEqual([]);
    await keepShot(page, `restarting-dashboard-${size.width}x${size.height}`);

    await app.bridge.set("backend_status", { ok: snapshot({ service: { monitor_running: false, paused: true } }) });
    await app.bridge.set("backend_alive", { ok: { alive: true, restarting: false, revives: true, error: null } });
    await app.bridge.set("backend_post /api/service/start", { error: refused });
    await page.getByText("自动监控已暂停").waitFor();
    await page.locator(".hero").getByRole("button", { name: "开始监控" }).click();
    await page.locator(".toast-error").getByText(refused).waitFor();
    // Refused by the backend on screen: nothing went away, nothing to read again.
    expect(await page.locator(".sidebar-foot").textContent()).toContain("生产服务已连接");
    expect(await check(page), "refused start").toEqual([]);
    await keepShot(page, `refused-start-${size.width}x${size.height}`);
  });

  it("the intake modal moved on to the next recording", async () => {
    const next = intakeReview("/media/recordings/小林直播间/2026-03-01/2026-03-01_22-00-00", { anchor_name: "小林直播间" });
    const page = await open(size, snapshot({ recording_reviews: [intakeReview(), next] }));
    app!.bridge.set("backend_post /api/session/intake-review", { ok: {} });
    const dialog = page.getByRole("dialog", { name: "录播内容确认" });
    await dialog.getByRole("button", { name: "这场直播我不需要" }).click();
    await page.getByRole("dialog", { name: "删除录播确认" }).getByRole("button", { name: "保留录播" }).click();
    await dialog.getByText("已切换到下一场：", { exact: false }).waitFor();
    await dialog.getByText("视频暂时无法播放").waitFor();
    await keepShot(page, `intake-moved-on-${size.width}x${size.height}`);
    await expect.poll(() => dialog.getByRole("button", { name: "这场直播我不需要" }).isDisabled()).toBe(false);
    expect(await check(page), "intake moved on").toEqual([]);
  });

  it("a clip card's title wraps only between words", async () => {
    const labelled = clipPage(1, 3);
    labelled.items = labelled.items.map((item, index) => ({ ...item, clip_label: `12月14日 20:15 场 · 第${index + 3}段 · 片段${index + 1}` }));
    app = await openApp({ replies: { ...BASE, "backend_get /api/review/list": { ok: labelled }, backend_status: { ok: snapshot() } } });
    await app.page.setViewportSize(size);
    await nav(app.page, /审核中心/);
    await app.page.getByRole("tab", { name: /成片验收/ }).click();
    await app.page.getByText("片段1", { exact: false }).first().waitFor();
    const broken = await app.page.evaluate(() => {
      const words: string[] = [];
      for (const title of document.querySelectorAll(".clip-open strong")) {
        const node = title.firstChild!;
        const text = node.textContent ?? "";
        for (const match of text.matchAll(/\S+/g)) {
          const range = document.createRange();
          range.setStart(node, match.index!);
          range.setEnd(node, match.index! + match[0].length);
          const lines = new Set([...range.getClientRects()].map((rect) => Math.round(rect.top)));
          if (lines.size > 1) words.push(match[0]);
        }
      }
      return words;
    });
    expect(broken).toEqual([]);
  });

  it("the intake modal, the dashboard and the monitor page", async () => {
    const page = await open(size, snapshot({ recording_reviews: [intakeReview()] }));
    await page.getByRole("dialog", { name: "录播内容确认" }).getByText("视频暂时无法播放").waitFor();
    expect(await check(page), "intake").toEqual([]);
    await app!.close();
    const dashboard = await open(size, snapshot({ sessions: [sampledSession("2026-03-02_20-00-00")] }));
    await dashboard.getByText("最近直播会话").waitFor();
    expect(await check(dashboard), "dashboard").toEqual([]);
    await nav(dashboard, "直播监控");
    await dashboard.getByText("当前处理进度").waitFor();
    expect(await check(dashboard), "monitor").toEqual([]);
  });
});
