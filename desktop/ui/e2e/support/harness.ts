// Opens the built page in Chromium with the stand-in bridge installed before the page's scripts.
import { mkdirSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium, type Browser, type BrowserContext, type Page } from "playwright-core";
import { inject } from "vitest";
import type { FakeCall, FakeReply } from "../../src/testing/fake-bridge";
import { noUpdate, runtime } from "../../src/testing/fixtures";

const SCRIPT = readFileSync(join(dirname(fileURLToPath(import.meta.url)), "..", "..", "src", "testing", "fake-bridge-script.js"), "utf8");

/** The two sizes sellers meet the window at. */
export const WINDOW_SIZES = [
  { width: 1320, height: 860 },
  { width: 1024, height: 700 },
];

let browser: Browser | null = null;

async function connectedBrowser(): Promise<Browser> {
  if (!browser || !browser.isConnected()) browser = await chromium.connect(inject("wsEndpoint"));
  return browser;
}

/** Drives the page's stand-in bridge from the test. */
export class PageBridge {
  constructor(private readonly page: Page) {}

  set(key: string, reply: FakeReply) {
    return this.page.evaluate(([k, r]) => window.__fakeBridge!.set(k, r), [key, reply] as const);
  }

  once(key: string, reply: FakeReply) {
    return this.page.evaluate(([k, r]) => window.__fakeBridge!.once(k, r), [key, reply] as const);
  }

  release(id: number, reply: FakeReply) {
    return this.page.evaluate(([i, r]) => window.__fakeBridge!.release(i, r), [id, reply] as const);
  }

  calls(): Promise<FakeCall[]> {
    return this.page.evaluate(() => JSON.parse(JSON.stringify(window.__fakeBridge!.calls)));
  }

  count(key: string): Promise<number> {
    return this.page.evaluate((k) => window.__fakeBridge!.count(k), key);
  }

  /** Waits until `key` has been called at least `times` times in all. */
  async waitForCalls(key: string, times: number): Promise<void> {
    await this.page.waitForFunction(([k, n]) => window.__fakeBridge!.count(k) >= n, [key, times] as const, { timeout: 20_000 });
  }

  /** Waits for a held call of `key` and gives its id. */
  async waitForHeld(key: string): Promise<number> {
    const handle = await this.page.waitForFunction(
      (k) => {
        const held = window.__fakeBridge!.held().find((call) => call.command === k || `${call.command} ${String(call.args?.path ?? "")}` === k);
        return held ? held.id : null;
      },
      key,
      { timeout: 20_000 },
    );
    return (await handle.jsonValue()) as number;
  }
}

export interface OpenOptions {
  /** Replies in place before the page's scripts run. */
  replies?: Record<string, FakeReply>;
  /** Install page.clock at this time before loading (fake timers for cadence and time-outs). */
  clockAt?: Date | number;
  storage?: Record<string, string>;
  colorScheme?: "light" | "dark";
}

export interface OpenedApp {
  page: Page;
  bridge: PageBridge;
  context: BrowserContext;
  close: () => Promise<void>;
}

export async function openApp(options: OpenOptions = {}): Promise<OpenedApp> {
  const context = await (await connectedBrowser()).newContext({
    viewport: { width: 1280, height: 800 },
    colorScheme: options.colorScheme ?? "dark",
    locale: "zh-CN",
    timezoneId: "Asia/Shanghai",
  });
  const page = await context.newPage();
  page.setDefaultTimeout(20_000);
  await page.addInitScript({ content: SCRIPT });
  await page.addInitScript(
    ([replies, storage]) => {
      for (const [key, reply] of Object.entries(replies)) window.__fakeBridge!.set(key, reply);
      for (const [key, value] of Object.entries(storage)) window.localStorage.setItem(key, value);
    },
    [options.replies ?? {}, options.storage ?? {}] as const,
  );
  if (options.clockAt !== undefined) await page.clock.install({ time: options.clockAt });
  await page.goto(inject("baseUrl"), { waitUntil: "domcontentloaded" });
  return { page, bridge: new PageBridge(page), context, close: () => context.close() };
}

/**
 * Opens the page on the snapshot `status` with the answers a running shell gives besides it
 * (the runtime record, no update, an active session), `extra` taking their place where given.
 */
export function openOnStatus(status: unknown, extra: Record<string, FakeReply> = {}, options: Omit<OpenOptions, "replies"> = {}) {
  return openApp({
    ...options,
    replies: {
      backend_status: { ok: status },
      backend_runtime: { ok: runtime },
      check_client_update: { ok: noUpdate },
      "backend_get /api/account/session-status": { ok: { active: true } },
      ...extra,
    },
  });
}

/** The page's own clock (fake once page.clock is installed). */
export function pageNow(page: Page): Promise<number> {
  return page.evaluate(() => Date.now());
}

/**
 * Advances the page's clock to `time` on its own scale. An installed clock still runs on by
 * itself between steps, so specs aim at instants measured on it instead of adding up durations.
 */
export async function runUntil(page: Page, time: number): Promise<void> {
  const now = await pageNow(page);
  if (time > now) await page.clock.runFor(time - now);
}

async function callTimes(bridge: PageBridge, key: string): Promise<number[]> {
  const calls = await bridge.calls();
  const matching = calls.filter((call) => call.command === key || `${call.command} ${String(call.args?.path ?? "")}` === key);
  if (matching.length === 0) throw new Error(`no call of ${key}`);
  return matching.map((call) => call.at);
}

/** When (on the page's clock) the first call of `key` was made. */
export const firstCallAt = async (bridge: PageBridge, key: string) => (await callTimes(bridge, key))[0];

/** When (on the page's clock) the last call of `key` was made. */
export const lastCallAt = async (bridge: PageBridge, key: string) => (await callTimes(bridge, key)).at(-1)!;

/**
 * Keeps a picture of the page as `<name>.png` in the folder VOSKETRA_E2E_SHOTS names, for a person
 * to look at; without it, nothing.
 */
export async function keepShot(page: Page, name: string): Promise<void> {
  const folder = process.env.VOSKETRA_E2E_SHOTS;
  if (!folder) return;
  mkdirSync(folder, { recursive: true });
  await page.screenshot({ path: join(folder, `${name}.png`) });
}
