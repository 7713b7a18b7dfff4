// The rooms as the backend's own states say, in Chromium at the two window sizes: one line per
// room (recording, failing with the time it is tried again, held by another program), a headline
// that claims no monitoring while no room can record, a start beside held rooms answered with
// their obstacles, and a start followed until its last room is up.
import { afterEach, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { heldReason, RECORDING_FAILURE, roomsSnapshot, type RoomRow } from "../src/testing/fixtures/rooms";
import { keepShot, openOnStatus, pageNow, type OpenedApp, WINDOW_SIZES } from "./support/harness";

let app: OpenedApp | null = null;
afterEach(async () => {
  await app?.close();
  app = null;
});

const T0 = new Date("2026-03-02T10:00:00+08:00").getTime();
const A = "主播甲（房间 111111）";
const B = "主播乙（房间 222222）";
const heldA: RoomRow = { state: "lock_held", reason: heldReason("111111", 4242) };
const heldB: RoomRow = { state: "lock_held", reason: heldReason("222222", 4343) };

const lines = (page: Page, where: string) => page.locator(`${where} .room-lines li`).allInnerTexts();
const heroPill = (page: Page) => page.locator(".hero-side .pill").innerText();

// Runs in the page: room lines that stick out of their card or the window.
function overflowingLines(): string[] {
  return [...document.querySelectorAll<HTMLElement>(".room-lines li")].flatMap((line) => {
    const card = line.closest(".card")!.getBoundingClientRect();
    const box = line.getBoundingClientRect();
    return box.right > card.right + 0.5 || box.right > window.innerWidth ? [line.innerText] : [];
  });
}

describe.each(WINDOW_SIZES)("at $width×$height", (size) => {
  it("names the room that records and the one that fails, with the time it is tried again", async () => {
    const status = roomsSnapshot([{ state: "recording" }, { state: "recording_failing", reason: RECORDING_FAILURE, failures: 3, retry_at: "2026-03-02T10:01:15+08:00" }]);
    app = await openOnStatus(status, {}, { clockAt: T0 });
    const { page } = app;
    await page.setViewportSize(size);
    await page.getByText("正在录制 1 场直播").waitFor();
    expect(await lines(page, ".hero")).toEqual([`${A}正在录制`, `${B}无法录制：${RECORDING_FAILURE}，将于 10:01:15 自动重试`]);
    expect(await heroPill(page)).toBe("直播录制中");
    expect(await page.evaluate(overflowingLines)).toEqual([]);
    await keepShot(page, `rooms-failing-${size.width}x${size.height}`);
    await page.getByRole("button", { name: "直播监控" }).click();
    await page.locator(".control-strip h2").getByText("正在录制 1 场直播").waitFor();
    expect(await lines(page, ".control-strip")).toEqual([`${A}正在录制`, `${B}无法录制：${RECORDING_FAILURE}，将于 10:01:15 自动重试`]);
    await keepShot(page, `rooms-failing-monitor-${size.width}x${size.height}`);
  });

  it("answers a start beside rooms all held by another program with their obstacles", async () => {
    const allHeld = roomsSnapshot([heldA, heldB]);
    app = await openOnStatus(roomsSnapshot([{ state: "paused" }, { state: "paused" }], { paused: true }), {
      "backend_post /api/service/start": {
        ok: { message: "监控已启动；主播甲（111111）无法监控；主播乙（222222）无法监控", service: allHeld.service },
      },
    });
    const { page, bridge } = app;
    await page.setViewportSize(size);
    await page.getByText("自动监控已暂停").first().waitFor();
    await bridge.set("backend_status", { ok: allHeld });
    await page.getByRole("button", { name: "开始监控" }).click();
    const toast = page.locator(".toast");
    await toast.getByText(/^没有可以录制的直播间。/).waitFor();
    expect(await toast.getAttribute("class")).toContain("toast-error");
    expect(await toast.innerText()).not.toContain("监控已启动");
    await page.locator(".hero h2").getByText("当前没有可以录制的直播间").waitFor();
    expect(await heroPill(page)).toBe("无法录制");
    expect(await lines(page, ".hero")).toEqual([`${A}无法录制：${heldReason("111111", 4242)}`, `${B}无法录制：${heldReason("222222", 4343)}`]);
    expect(await page.locator('section[aria-label="成片处理流程"] .pill').innerText()).toBe("无法录制");
    expect(await page.evaluate(overflowingLines)).toEqual([]);
    await keepShot(page, `rooms-held-${size.width}x${size.height}`);
  });
});

describe("a start whose first snapshot shows one room not yet up", () => {
  it("is followed every second until that room records, and a held room's line goes with the status", async () => {
    app = await openOnStatus(roomsSnapshot([{ state: "paused" }, { state: "paused" }], { paused: true }), {
      "backend_post /api/service/start": { ok: { message: "监控已启动" } },
    }, { clockAt: T0 });
    const { page, bridge } = app;
    await page.setViewportSize(WINDOW_SIZES[0]);
    await page.getByText("自动监控已暂停").first().waitFor();
    // From here on the page's time moves only when the test moves it.
    await page.clock.pauseAt((await pageNow(page)) + 1000);
    await bridge.set("backend_status", { ok: roomsSnapshot([heldA, { state: "monitor_starting" }]) });
    await page.getByRole("button", { name: "开始监控" }).click();
    // The answer and the snapshot it asks for travel through the page's timers.
    await page.clock.runFor(200);
    await page.locator(".hero").getByText(`${B}监控正在启动`).waitFor();
    // The room comes up and records while the first room stays held: shown at the next second's poll.
    await bridge.set("backend_status", { ok: roomsSnapshot([heldA, { state: "recording" }]) });
    await page.clock.runFor(1500);
    await page.getByText("正在录制 1 场直播").waitFor();
    expect(await lines(page, ".hero")).toEqual([`${A}无法录制：${heldReason("111111", 4242)}`, `${B}正在录制`]);
    // The live ends, then the program holding the first room lets go: with no recording left, a
    // room held back is still asked after every 5 s, so its line goes within that.
    await bridge.set("backend_status", { ok: roomsSnapshot([heldA, { state: "offline" }]) });
    await page.clock.runFor(5000);
    await page.locator(".hero h2").getByText("正在监控 1 个直播间，1 个无法录制").waitFor();
    await bridge.set("backend_status", { ok: roomsSnapshot([{ state: "offline" }, { state: "offline" }]) });
    await page.clock.runFor(5000);
    await page.locator(".hero h2").getByText("系统正在持续监控直播").waitFor();
    expect(await lines(page, ".hero")).toEqual([`${A}未开播，开播后自动录制`, `${B}未开播，开播后自动录制`]);
    await keepShot(page, "rooms-start-followed");
  });
});

// The shell tells the page when a room's record changes: the page asks for the snapshot at once,
// whatever its poll's interval, and a poll that was already on its way when the room changed is
// followed by one more question.
describe("a room's change the shell announces", () => {
  const announce = (page: Page) => page.evaluate(() => window.dispatchEvent(new CustomEvent("vosketra:rooms-changed", { detail: {} })));

  it("reaches the headline, the pills, the pipeline card and the room lines without waiting for the poll", async () => {
    app = await openOnStatus(roomsSnapshot([{ state: "offline" }, { state: "offline" }]), {}, { clockAt: T0 });
    const { page, bridge } = app;
    await page.setViewportSize(WINDOW_SIZES[1]);
    await page.locator(".hero h2").getByText("系统正在持续监控直播").waitFor();
    // From here on the page's time moves only when the test moves it: its 30 s poll never comes.
    await page.clock.pauseAt((await pageNow(page)) + 1000);
    const asked = await bridge.count("backend_status");
    await bridge.set("backend_status", { ok: roomsSnapshot([{ state: "recording" }, { state: "recording_starting" }]) });
    await announce(page);
    await page.clock.runFor(200);
    await page.locator(".hero h2").getByText("正在录制 1 场直播").waitFor();
    expect(await bridge.count("backend_status")).toBe(asked + 1);
    expect(await heroPill(page)).toBe("直播录制中");
    expect(await page.locator('section[aria-label="成片处理流程"] .pill').innerText()).toBe("直播录制中");
    expect(await lines(page, ".hero")).toEqual([`${A}正在录制`, `${B}正在启动录制`]);
    await keepShot(page, "rooms-announced-1024x700");

    // The recording fails: its failing state, with the time it is tried again, shows the same way.
    await bridge.set("backend_status", {
      ok: roomsSnapshot([{ state: "recording_failing", reason: RECORDING_FAILURE, failures: 3, retry_at: "2026-03-02T10:01:15+08:00" }, { state: "offline" }]),
    });
    await announce(page);
    await page.clock.runFor(200);
    await page.locator(".hero h2").getByText("正在监控 1 个直播间，1 个无法录制").waitFor();
    expect(await lines(page, ".hero")).toEqual([`${A}无法录制：${RECORDING_FAILURE}，将于 10:01:15 自动重试`, `${B}未开播，开播后自动录制`]);
  });

  it("asks again after a poll that was on its way when the room changed", async () => {
    app = await openOnStatus(roomsSnapshot([{ state: "offline" }, { state: "offline" }]), {}, { clockAt: T0 });
    const { page, bridge } = app;
    await page.locator(".hero h2").getByText("系统正在持续监控直播").waitFor();
    await page.clock.pauseAt((await pageNow(page)) + 1000);
    // A poll goes out and is held: its answer predates the change announced while it is out.
    await bridge.set("backend_status", { hold: true });
    await page.getByRole("button", { name: "同步" }).click();
    const held = await bridge.waitForHeld("backend_status");
    await bridge.set("backend_status", { ok: roomsSnapshot([{ state: "recording" }, { state: "offline" }]) });
    await announce(page);
    await announce(page);
    await bridge.release(held, { ok: roomsSnapshot([{ state: "offline" }, { state: "offline" }]) });
    await page.clock.runFor(200);
    await page.locator(".hero h2").getByText("正在录制 1 场直播").waitFor();
    // Two announcements while one poll was out cost one question more, not two.
    await page.clock.runFor(500);
    const after = (await bridge.calls()).filter((call) => call.command === "backend_status" && call.id > held).length;
    expect(after).toBe(1);
  });
});
