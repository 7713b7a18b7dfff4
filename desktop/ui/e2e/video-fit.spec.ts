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

// The backend's own two modes, whose long descriptions make the tallest choice panel.
const realModes = {
  mode: "fast",
  modes: [
    { id: "fast", label: "快速模式", description: "从单个录播分段中快速生成连续成片，适合批量处理和尽快出片；可能错过其他时间段的更强素材。" },
    { id: "quality", label: "高质量模式", description: "跨多个录播分段寻找钩子、卖点、演示、权益和行动引导，生成非连续混剪和两个不同开头；处理时间更长。" },
  ],
};

const modals: Modal[] = [
  {
    name: "intake",
    // A reconnect waits behind another recording: every note the modal can show is shown.
    status: snapshot({
      video_preferences: realModes,
      recording_reviews: [
        intakeReview(undefined, { reconnect_of: { gap_seconds: 8, session_label: "3月1日 19:40 场" } }),
        intakeReview(`${intakeReview().session}-b`),
      ],
    }),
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

// Runs in the page: the boxes of the dialog, its video and its decision buttons, and whether
// each button is what a click at its centre reaches (nothing drawn over it).
function boxes([dialogSelector, names]: [string, string[]]) {
  const dialog = document.querySelector<HTMLElement>(dialogSelector)!;
  const box = (element: Element) => {
    const rect = element.getBoundingClientRect();
    return { top: rect.top, bottom: rect.bottom, height: rect.height };
  };
  const buttons = [...dialog.querySelectorAll("button")].filter((button) => names.includes(button.textContent?.trim() ?? ""));
  const reachable = buttons.map((button) => {
    const rect = button.getBoundingClientRect();
    const hit = document.elementFromPoint(rect.left + rect.width / 2, rect.top + rect.height / 2);
    return hit !== null && button.contains(hit);
  });
  return { dialog: box(dialog), video: box(dialog.querySelector("video")!), buttons: buttons.map(box), reachable, window: window.innerHeight };
}

// Scrolls every scrolling part of the dialog to its end, as a seller reading the choices would.
function scrollToEnd(dialogSelector: string) {
  const dialog = document.querySelector<HTMLElement>(dialogSelector)!;
  for (const element of [dialog, ...dialog.querySelectorAll<HTMLElement>("*")]) {
    if (element.scrollHeight > element.clientHeight) element.scrollTop = element.scrollHeight;
  }
}

type Seen = ReturnType<typeof boxes>;

function expectTogether(seen: Seen, decisions: string[], size: { height: number }) {
  expect(seen.buttons).toHaveLength(decisions.length);
  const top = Math.max(0, seen.dialog.top);
  const bottom = Math.min(seen.window, seen.dialog.bottom);
  for (const shown of [seen.video, ...seen.buttons]) {
    expect(shown.top, JSON.stringify(seen)).toBeGreaterThanOrEqual(top - 0.5);
    expect(shown.bottom, JSON.stringify(seen)).toBeLessThanOrEqual(bottom + 0.5);
  }
  expect(seen.reachable, JSON.stringify(seen)).not.toContain(false);
  // Bounded, not shrunk out of use.
  expect(seen.video.height).toBeGreaterThan(size.height * 0.4);
}

describe.each(SIZES)("at $width×$height", (size) => {
  it.each(modals)("the $name modal shows a portrait video and its decisions together, opened and scrolled", async (modal) => {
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
    const selector = `[role=dialog][aria-label="${await dialog.getAttribute("aria-label")}"]`;
    // As it opens, without a scroll.
    expectTogether(await app.page.evaluate(boxes, [selector, modal.decisions] as [string, string[]]), modal.decisions, size);
    // And after the seller scrolled through everything it holds.
    await app.page.evaluate(scrollToEnd, selector);
    expectTogether(await app.page.evaluate(boxes, [selector, modal.decisions] as [string, string[]]), modal.decisions, size);
  });
});
