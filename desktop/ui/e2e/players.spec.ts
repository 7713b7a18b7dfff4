// Every player of the page (intake sample, session samples, clip modal) plays a real H.264/AAC
// clip from its media address, and says in words why when the address or the video fails.
import { afterEach, describe, expect, inject, it } from "vitest";
import type { Locator, Page } from "playwright-core";
import { noUpdate, runtime, snapshot } from "../src/testing/fixtures";
import { clipDetails, clipPage, intakeReview, sampledSession } from "../src/testing/fixtures/main-road";
import type { FakeReply } from "../src/testing/fake-bridge";
import { openApp, type OpenedApp } from "./support/harness";

let app: OpenedApp | null = null;
afterEach(async () => {
  await app?.close();
  app = null;
});

interface Player {
  name: string;
  status: unknown;
  extra: Record<string, FakeReply>;
  /** Opens the player and gives the dialog it plays in. */
  reach: (page: Page) => Promise<Locator>;
}

const players: Player[] = [
  {
    name: "intake sample",
    status: snapshot({ recording_reviews: [intakeReview()] }),
    extra: {},
    reach: async (page) => page.getByRole("dialog", { name: "录播内容确认" }),
  },
  {
    name: "session sample",
    status: snapshot({ sessions: [sampledSession("2026-03-02_20-00-00")] }),
    extra: {},
    reach: async (page) => {
      await page.getByRole("navigation", { name: "主导航" }).getByRole("button", { name: /审核中心/ }).click();
      await page.getByRole("button", { name: "查看并确认3条样片" }).click();
      return page.getByRole("dialog", { name: "整场预览样片检查" });
    },
  },
  {
    name: "clip modal",
    status: snapshot({ review_summary: { pending: 1 } }),
    extra: { "backend_get /api/review/list": { ok: clipPage(1, 1) }, "backend_get /api/review/item": { ok: clipDetails() } },
    reach: async (page) => {
      await page.getByRole("button", { name: /待验收成片/ }).click();
      await page.getByRole("button", { name: /成片 1\b/ }).click();
      return page.getByRole("dialog", { name: "成片预览与调整" });
    },
  },
];

function open(player: Player, media: FakeReply) {
  return openApp({
    replies: {
      backend_status: { ok: player.status },
      backend_runtime: { ok: runtime },
      check_client_update: { ok: noUpdate },
      "backend_get /api/account/session-status": { ok: { active: true } },
      backend_media_url: media,
      ...player.extra,
    },
  });
}

describe.each(players)("the $name player", (player) => {
  it("plays the clip from its address", async () => {
    app = await open(player, { ok: inject("mediaUrl") });
    const dialog = await player.reach(app.page);
    const video = dialog.locator("video");
    await expect.poll(() => video.evaluate((element: HTMLVideoElement) => element.readyState), { timeout: 20_000 }).toBeGreaterThanOrEqual(2);
    await expect.poll(() => video.evaluate((element: HTMLVideoElement) => element.currentTime), { timeout: 20_000 }).toBeGreaterThan(0.5);
  });

  it("says why when the address cannot be had", async () => {
    app = await open(player, { error: "路径不在工作区内" });
    const dialog = await player.reach(app.page);
    const notice = dialog.getByRole("alert").filter({ hasText: "视频暂时无法播放" });
    await notice.getByText(/无法取得本机视频地址：路径不在工作区内/).waitFor();
    expect(await dialog.locator("video").count()).toBe(0);
  });

  it("says why when the video itself fails", async () => {
    // Nothing listens on the discard port: the element reports that it cannot load the source.
    app = await open(player, { ok: "http://127.0.0.1:9/api/media?path=gone.mp4" });
    const dialog = await player.reach(app.page);
    const notice = dialog.getByRole("alert").filter({ hasText: "视频暂时无法播放" });
    await notice.getByText(/视频文件无法读取，可能已被移动或删除/).waitFor();
    expect(await dialog.locator("video").count()).toBe(0);
  });
});
