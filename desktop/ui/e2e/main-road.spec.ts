// The main road in Chromium: a new recording through the intake modal, then a final clip through
// the review centre, with the exact bodies the page sends and the busy states on held replies.
import { afterEach, describe, expect, inject, it } from "vitest";
import { monitoringSnapshot, noUpdate, runtime, snapshot } from "../src/testing/fixtures";
import { clipDetails, clipItem, clipPage, clipPath, intakeReview, sampledSession } from "../src/testing/fixtures/main-road";
import type { FakeReply } from "../src/testing/fake-bridge";
import { lastCallAt, openApp, runUntil, type OpenedApp } from "./support/harness";

let app: OpenedApp | null = null;
afterEach(async () => {
  await app?.close();
  app = null;
});

const MEDIA = inject("mediaUrl");

function open(status: unknown, extra: Record<string, FakeReply> = {}, clockAt?: Date) {
  return openApp({
    replies: {
      backend_status: { ok: status },
      backend_runtime: { ok: runtime },
      check_client_update: { ok: noUpdate },
      "backend_get /api/account/session-status": { ok: { active: true } },
      backend_media_url: { ok: MEDIA },
      ...extra,
    },
    clockAt,
  });
}

const payloads = async (app: OpenedApp, path: string) =>
  (await app.bridge.calls()).filter((call) => call.args?.path === path).map((call) => call.args?.payload ?? call.args?.params);

describe("intake", () => {
  it("confirms a custom product, moves on to the next recording at once, then drops and keeps it", async () => {
    const first = intakeReview();
    const second = intakeReview("/media/recordings/晓雨直播间/2026-03-01/2026-03-01_22-00-00");
    app = await open(snapshot({ recording_reviews: [first, second] }), {
      "backend_post /api/session/intake-review": { hold: true },
    });
    const { page, bridge } = app;
    const dialog = page.getByRole("dialog", { name: "录播内容确认" });
    await dialog.getByText(/3月1日 20:00 场。录播分段完成后/).waitFor();
    expect(await dialog.locator("video").getAttribute("src")).toBe(MEDIA);
    await dialog.getByRole("combobox", { name: "本场直播产品" }).selectOption({ label: "自定义产品…" });
    await dialog.getByRole("textbox", { name: "本场自定义产品名称" }).fill("  晚霜   礼盒 ");
    await dialog.getByRole("button", { name: "确认产品并开始字幕识别" }).click();
    const held = await bridge.waitForHeld("backend_post /api/session/intake-review");
    expect(await dialog.getByRole("button", { name: "正在建立处理任务…" }).isDisabled()).toBe(true);
    expect(await dialog.getByRole("button", { name: "这场直播我不需要" }).isDisabled()).toBe(true);
    expect((await payloads(app, "/api/session/intake-review"))[0]).toEqual({
      session: first.session,
      decision: "accepted",
      product_key: "",
      product_name: "晚霜 礼盒",
      processing_mode: "standard",
    });
    const statusReads = await bridge.count("backend_status");
    await bridge.set("backend_status", { hold: true });
    await bridge.release(held, { ok: { message: "ok" } });
    // The second review is up before the status has been read again.
    await dialog.getByText(/3月1日 22:00 场。录播分段完成后/).waitFor();
    await bridge.waitForCalls("backend_status", statusReads + 1);

    await bridge.set("backend_post /api/session/intake-review", { ok: {} });
    await dialog.getByRole("button", { name: "这场直播我不需要" }).click();
    const retention = page.getByRole("dialog", { name: "删除录播确认" });
    await retention.getByText(/3月1日 22:00 场 已停止后续字幕与成片处理/).waitFor();
    expect(await page.getByRole("dialog", { name: "录播内容确认" }).count()).toBe(0);
    expect((await payloads(app, "/api/session/intake-review"))[1]).toEqual({ session: second.session, decision: "rejected" });
    await retention.getByRole("button", { name: "保留录播" }).click();
    await expect.poll(() => page.getByRole("dialog").count()).toBe(0);
    expect(await bridge.count("backend_post /api/session/intake-delete")).toBe(0);
  });
});

// After a decision the modal moves on to the next recording: it says which one, and its
// decisions take no click for about a second, so a click meant for the one before (a second
// press, a press as the next one appears) never decides it.
describe("intake moving on", () => {
  it("names the next recording and ignores a click in its first second", async () => {
    const first = intakeReview();
    const second = intakeReview("/media/recordings/小林直播间/2026-03-01/2026-03-01_22-00-00", { anchor_name: "小林直播间" });
    app = await open(snapshot({ recording_reviews: [first, second] }), { "backend_post /api/session/intake-review": { ok: {} } });
    const { page } = app;
    const dialog = page.getByRole("dialog", { name: "录播内容确认" });
    await dialog.getByText(/3月1日 20:00 场。录播分段完成后/).waitFor();
    expect(await dialog.locator(".intake-moved-on").count()).toBe(0);
    // A press lands on "这场直播我不需要" in the very moment the next recording appears.
    const pressedAsItAppeared = page.evaluate(
      () =>
        new Promise<boolean>((resolve) => {
          const observer = new MutationObserver(() => {
            if (!document.querySelector(".intake-moved-on")) return;
            observer.disconnect();
            const reject = [...document.querySelectorAll<HTMLButtonElement>("[role=dialog] button")].find((button) => button.textContent === "这场直播我不需要");
            reject?.click();
            resolve(Boolean(reject));
          });
          observer.observe(document.body, { subtree: true, childList: true });
        }),
    );
    await dialog.getByRole("button", { name: "这场直播我不需要" }).click();
    await page.getByRole("dialog", { name: "删除录播确认" }).getByRole("button", { name: "保留录播" }).click();
    expect(await pressedAsItAppeared).toBe(true);
    const notice = dialog.locator(".intake-moved-on");
    expect(await notice.textContent()).toBe("已切换到下一场：小林直播间 · 3月1日 22:00 场");
    // The press did nothing; after about a second the decisions count again.
    const reject = dialog.getByRole("button", { name: "这场直播我不需要" });
    await expect.poll(() => reject.isDisabled()).toBe(false);
    expect(await payloads(app, "/api/session/intake-review")).toEqual([{ session: first.session, decision: "rejected" }]);
    await reject.click();
    await expect.poll(async () => (await payloads(app!, "/api/session/intake-review")).length).toBe(2);
    expect((await payloads(app, "/api/session/intake-review"))[1]).toEqual({ session: second.session, decision: "rejected" });
  });
});

describe("intake queue", () => {
  it("keeps the recording it shows when a newer one arrives, says how many wait, and switches only when asked", async () => {
    const shown = intakeReview();
    const newer = intakeReview("/media/recordings/晓雨直播间/2026-03-01/2026-03-01_22-00-00", {
      reconnect_of: { session: shown.session, session_label: "3月1日 20:00 场", gap_seconds: 8 },
    });
    app = await open(snapshot({ service: { monitor_running: true }, recording_reviews: [shown] }), {}, new Date("2026-03-01T12:41:00Z"));
    const { page, bridge } = app;
    const dialog = page.getByRole("dialog", { name: "录播内容确认" });
    await dialog.getByText(/3月1日 20:00 场。录播分段完成后/).waitFor();
    expect(await dialog.getByText(/场待确认/).count()).toBe(0);
    // The newer recording comes first in the list the next poll reads.
    await bridge.set("backend_status", { ok: snapshot({ service: { monitor_running: true }, recording_reviews: [newer, shown] }) });
    const reads = await bridge.count("backend_status");
    await page.clock.runFor(30_000);
    await bridge.waitForCalls("backend_status", reads + 1);
    await dialog.getByText("还有 1 场待确认").waitFor();
    expect(await dialog.getByText(/3月1日 20:00 场。录播分段完成后/).count()).toBe(1);
    expect(await dialog.locator("video").getAttribute("src")).toBe(MEDIA);
    await dialog.getByRole("button", { name: "先确认下一场" }).click();
    await dialog.getByText(/3月1日 22:00 场。录播分段完成后/).waitFor();
    await dialog.getByText("这是同一场直播断线 8 秒后重连录下的新一段（接续 3月1日 20:00 场），需要单独确认。").waitFor();
    await dialog.getByText("还有 1 场待确认").waitFor();
  });
});

describe("intake sample regeneration", () => {
  it("says the samples are being made, reads the status every 2 s, and shows them once new", async () => {
    const failed = intakeReview(undefined, { status: "error", error: "样片编码失败", samples: [], updated_at: "2026-03-01T20:40:00+08:00" });
    app = await open(
      snapshot({ service: { monitor_running: true }, recording_reviews: [failed] }),
      { "backend_post /api/session/intake-review": { ok: { message: "正在重新生成头中尾确认样片，完成后会自动显示" } } },
      new Date("2026-03-01T12:41:00Z"),
    );
    const { page, bridge } = app;
    const dialog = page.getByRole("dialog", { name: "录播内容确认" });
    await dialog.getByText("样片编码失败").waitFor();
    await dialog.getByRole("button", { name: "重新生成样片" }).click();
    await dialog.getByText("正在重新生成样片…").waitFor();
    expect(await dialog.getByText("样片编码失败").count()).toBe(0);
    expect(await dialog.getByRole("alert").count()).toBe(0);
    const reads = await bridge.count("backend_status");
    await page.clock.runFor(2_000);
    await bridge.waitForCalls("backend_status", reads + 1);
    await bridge.set("backend_status", { ok: snapshot({ service: { monitor_running: true }, recording_reviews: [intakeReview()] }) });
    await page.clock.runFor(2_000);
    await expect.poll(() => dialog.getByRole("tab").count()).toBe(3);
    expect(await dialog.getByText("正在重新生成样片…").count()).toBe(0);
    expect(await payloads(app, "/api/session/intake-review")).toEqual([{ session: failed.session, decision: "retry" }]);
  });
});

describe("review centre", () => {
  it("opens the clip grid from the dashboard, plays a clip and keeps it", async () => {
    const status = snapshot({ sessions: [sampledSession("2026-03-02_20-00-00")], review_summary: { pending: 30 } });
    app = await open(status, {
      "backend_get /api/review/list": { ok: clipPage(1, 30) },
      "backend_get /api/review/item": { ok: clipDetails() },
      "backend_post /api/review/accept": { hold: true },
    });
    const { page, bridge } = app;
    await page.getByRole("button", { name: /待验收成片/ }).click();
    await page.getByText("第 1 / 2 页 · 共 30 条").waitFor();
    expect((await payloads(app, "/api/review/list"))[0]).toEqual({ page: "1", page_size: "24", filter: "pending", guidance: "all", sort: "newest" });
    // Only the open clip asks for a video address; the grid itself loads no media.
    expect(await bridge.count("backend_media_url")).toBe(0);
    await page.getByRole("button", { name: /成片 2\b/ }).click();
    const modal = page.getByRole("dialog", { name: "成片预览与调整" });
    await expect.poll(() => modal.locator("video").getAttribute("src")).toBe(MEDIA);
    const lists = await bridge.count("backend_get /api/review/list");
    await modal.getByRole("button", { name: "确认保留" }).click();
    const held = await bridge.waitForHeld("backend_post /api/review/accept");
    expect(await modal.getByRole("button", { name: "淘汰" }).isDisabled()).toBe(true);
    expect((await payloads(app, "/api/review/accept"))[0]).toEqual({ final_metadata: clipPath(2) });
    await bridge.release(held, { ok: { message: "已确认保留这条成片" } });
    await expect.poll(() => modal.count()).toBe(0);
    await bridge.waitForCalls("backend_get /api/review/list", lists + 1);
  });
});

describe("clip tab", () => {
  const LIST = "backend_get /api/review/list";
  /** The snapshot while `count` clips wait, the newest made `count` minutes after 21:30. */
  const waiting = (count: number) =>
    snapshot({
      review_summary: { all: count, pending: count },
      review_items: Array.from({ length: count }, (_, index) => clipItem(count - index, { modified_at: `2026-03-01T21:3${count - index}:00+08:00` })),
    });

  async function openClipTab(status: unknown) {
    app = await open(status, { [LIST]: { ok: clipPage(1, 1) } }, new Date("2026-03-02T02:00:00Z"));
    const { page } = app;
    await page.getByRole("navigation", { name: "主导航" }).getByRole("button", { name: /审核中心/ }).click();
    await page.getByRole("tab", { name: /成片验收/ }).click();
    await page.getByRole("button", { name: /成片 1\b/ }).waitFor();
    return app;
  }

  it("shows a clip that became ready at the next status poll, header, grid and badge agreeing", async () => {
    const { page, bridge } = await openClipTab(waiting(1));
    await bridge.set("backend_status", { ok: waiting(2) });
    await bridge.set(LIST, { ok: clipPage(1, 2) });
    await runUntil(page, (await lastCallAt(bridge, "backend_status")) + 61_000);
    await page.getByRole("button", { name: /成片 2\b/ }).waitFor();
    expect(await page.getByRole("heading", { level: 2, name: /条成片等待确认/ }).textContent()).toBe("2 条成片等待确认");
    expect(await page.getByRole("tab", { name: /成片验收/ }).textContent()).toBe("成片验收2");
    expect(await page.getByRole("tab", { name: /成片验收/ }).getAttribute("aria-selected")).toBe("true");
  });

  it("reads the list again on 同步 also where the snapshot's figures stay", async () => {
    const { page, bridge } = await openClipTab(waiting(1));
    await bridge.set(LIST, { ok: clipPage(1, 2) });
    await page.getByRole("button", { name: "同步" }).click();
    await page.getByRole("button", { name: /成片 2\b/ }).waitFor();
    expect(await page.getByText("第 1 / 1 页 · 共 2 条").count()).toBe(1);
  });
});

describe("dashboard and product confirmation", () => {
  it("starts monitoring through the shared runner, disabled while it runs, then reads the status again", async () => {
    app = await open(snapshot({ tasks: [{ id: 1, status: "failed", source: "/media/recordings/a/part-001.mp4", error: "" }] }), {
      "backend_post /api/service/start": { hold: true },
    });
    const { page, bridge } = app;
    await page.getByText("自动监控已暂停").waitFor();
    await page.getByRole("button", { name: "开始监控" }).click();
    const held = await bridge.waitForHeld("backend_post /api/service/start");
    expect((await payloads(app, "/api/service/start"))[0]).toEqual({});
    // From the press on it says the start is under way, until the snapshot shows it.
    expect(await page.getByRole("button", { name: "正在启动…" }).isDisabled()).toBe(true);
    expect(await page.locator(".hero h2").textContent()).toBe("正在启动监控…");
    const reads = await bridge.count("backend_status");
    await bridge.set("backend_status", { ok: monitoringSnapshot });
    await bridge.release(held, { ok: {} });
    await page.getByText("操作完成").waitFor();
    await bridge.waitForCalls("backend_status", reads + 1);
    await page.getByText("系统正在持续监控直播").waitFor();
    await page.getByRole("navigation", { name: "主导航" }).getByRole("button", { name: "直播监控" }).click();
    await page.getByRole("button", { name: "暂停监控" }).waitFor();
  });

  it("opens a session's samples from the product table and passes one", async () => {
    const session = sampledSession("2026-03-02_20-00-00");
    app = await open(snapshot({ sessions: [session] }), { "backend_post /api/session/acceptance/sample": { ok: {} } });
    const { page } = app;
    await page.getByRole("navigation", { name: "主导航" }).getByRole("button", { name: /审核中心/ }).click();
    await page.getByRole("button", { name: "查看并确认3条样片" }).click();
    const modal = page.getByRole("dialog", { name: "整场预览样片检查" });
    await expect.poll(() => modal.locator("video").getAttribute("src")).toBe(MEDIA);
    await modal.getByRole("button", { name: "这条通过" }).click();
    await expect.poll(() => modal.getByRole("tab", { name: /第2段/ }).getAttribute("aria-selected")).toBe("true");
    expect((await payloads(app, "/api/session/acceptance/sample"))[0]).toEqual({
      session: session.session,
      final_metadata: `${session.session}/final/sample-1.json`,
      decision: "passed",
    });
    await page.keyboard.press("Escape");
    await expect.poll(() => modal.count()).toBe(0);
  });
});
