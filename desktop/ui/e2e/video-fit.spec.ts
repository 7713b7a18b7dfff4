// A live filmed upright gives portrait samples and clips. In the intake, sampling and clip
// modals such a video is bounded by the window: at both window sizes sellers meet, the video and
// the buttons that decide on it are in view together.
import { afterEach, describe, expect, inject, it } from "vitest";
import type { Locator, Page } from "playwright-core";
import { noUpdate, runtime, snapshot } from "../src/testing/fixtures";
import { clipDetails, clipPage, intakeReview, sampledSession } from "../src/testing/fixtures/main-road";
import { openApp, type OpenedApp } from "./support/harness";

let app: OpenedApp | null = null;
afterEach(async () => {
  await app?.close();
  app = null;
});

const SIZES = [
  { width: 1024, height: 700 },
  { width: 1320, height: 860 },
];

interface Modal {
  name: string;
  status: unknown;
  /** Opens the modal and gives it. */
  reach: (page: Page) => Promise<Locator>;
  decisions: string[];
}

const modals: Modal[] = [
  {
    name: "intake",
    status: snapshot({ recording_reviews: [intakeReview()] }),
    reach: async (page) => page.getByRole("dialog", { name: "录播内容确认" }),
    decisions: ["这场直播我不需要", "确认产品并开始字幕识别"],
  },
  {
    name: "sampling",
    status: snapshot({ sessions: [sampledSession("2026-03-02_20-00-00")] }),
    reach: async (page) => {
      await page.getByRole("navigation", { name: "主导航" }).getByRole("button", { name: /审核中心/ }).click();
      await page.getByRole("button", { name: "查看并确认3条样片" }).click();
      return page.getByRole("dialog", { name: "整场预览样片检查" });
    },
    decisions: ["需要调整", "这条通过"],
  },
  {
    name: "clip",
    status: snapshot({ review_summary: { pending: 1 } }),
    reach: async (page) => {
      await page.getByRole("button", { name: /待验收成片/ }).click();
      await page.getByRole("button", { name: /成片 1\b/ }).click();
      return page.getByRole("dialog", { name: "成片预览与调整" });
    },
    decisions: ["淘汰", "确认保留"],
  },
];

// Runs in the page: the boxes of the dialog, its video and its decision buttons.
function boxes([dialogSelector, names]: [string, string[]]) {
  const dialog = document.querySelector<HTMLElement>(dialogSelector)!;
  const box = (element: Element) => {
    const rect = element.getBoundingClientRect();
    return { top: rect.top, bottom: rect.bottom, height: rect.height };
  };
  const buttons = [...dialog.querySelectorAll("button")].filter((button) => names.includes(button.textContent?.trim() ?? ""));
  return { dialog: box(dialog), video: box(dialog.querySelector("video")!), buttons: buttons.map(box), window: window.innerHeight };
}

describe.each(SIZES)("at $width×$height", (size) => {
  it.each(modals)("the $name modal shows a portrait video and its decisions together", async (modal) => {
    app = await openApp({
      replies: {
        backend_status: { ok: modal.status },
        backend_runtime: { ok: runtime },
        check_client_update: { ok: noUpdate },
        "backend_get /api/account/session-status": { ok: { active: true } },
        backend_media_url: { ok: inject("portraitMediaUrl") },
        "backend_get /api/review/list": { ok: clipPage(1, 1) },
        "backend_get /api/review/item": { ok: clipDetails() },
      },
    });
    await app.page.setViewportSize(size);
    const dialog = await modal.reach(app.page);
    const video = dialog.locator("video");
    await expect.poll(() => video.evaluate((element: HTMLVideoElement) => element.readyState), { timeout: 20_000 }).toBeGreaterThanOrEqual(1);
    // The seller scrolls down to the decisions; the video must still be in view.
    await dialog.getByRole("button", { name: modal.decisions.at(-1)! }).scrollIntoViewIfNeeded();
    const seen = await app.page.evaluate(boxes, [`[role=dialog][aria-label="${await dialog.getAttribute("aria-label")}"]`, modal.decisions] as [string, string[]]);
    expect(seen.buttons).toHaveLength(modal.decisions.length);
    const top = Math.max(0, seen.dialog.top);
    const bottom = Math.min(seen.window, seen.dialog.bottom);
    for (const shown of [seen.video, ...seen.buttons]) {
      expect(shown.top, JSON.stringify(seen)).toBeGreaterThanOrEqual(top - 0.5);
      expect(shown.bottom, JSON.stringify(seen)).toBeLessThanOrEqual(bottom + 0.5);
    }
    // Bounded, not shrunk out of use.
    expect(seen.video.height).toBeGreaterThan(size.height * 0.4);
  });
});
