// @vitest-environment node
import { describe, expect, it } from "vitest";
import type { SessionRecord } from "../bridge/status";
import { adminSnapshot, affiliateSnapshot, idleSnapshot, snapshot } from "../testing/fixtures";
import {
  unavailableRoomLine,
  unavailableRooms,
  intakeTurn,
  isAdministrator,
  isAffiliateFeatureUser,
  needsProductDecision,
  nextWaitingSession,
  productConfirmationEligible,
  recordingSessions,
  stageStep,
  withResolvedSession,
} from "./snapshot";

const session = (patch: Partial<SessionRecord>): SessionRecord => ({ session: "/s", ...patch });

describe("recordingSessions", () => {
  it("takes recording.sessions when the snapshot has recording", () => {
    const value = snapshot({ recording: { sessions: [session({ status: "idle" })] }, sessions: [session({ status: "recording" })] });
    expect(recordingSessions(value)).toHaveLength(1);
    expect(recordingSessions(value)[0].status).toBe("idle");
  });

  it("falls back to the sessions in an active status, any case", () => {
    const value = snapshot({ sessions: [session({ status: "Recording" }), session({ status: "stopped" }), session({ status: "RECONNECTING" })] });
    delete (value as Record<string, unknown>).recording;
    expect(recordingSessions(value)).toHaveLength(2);
  });
});

// Every stage the processing queue and the progress estimate report: preparing a segment lights
// no step, least of all "成片渲染" (3).
describe("stageStep", () => {
  it.each([
    ["preparing", null],
    ["post_process", null],
    ["waiting", null],
    ["recovery_waiting", null],
    ["retry_requested", null],
    ["reanalyze_requested", null],
    ["processing", null],
    ["transcription", 1],
    ["correction", 1],
    ["analysis", 2],
    ["filtered_product", 2],
    ["render_waiting", 3],
    ["cutting", 3],
    ["rendering", 3],
    ["quality_control", 3],
    ["opening_review", 3],
    ["publishing", 3],
    ["cleanup", 3],
    ["a stage this page does not know", null],
    ["constructor", null],
    [undefined, null],
  ])("%s → %s", (stage, step) => {
    expect(stageStep(stage)).toBe(step);
  });
});

describe("product confirmation", () => {
  it.each([
    ["flag true", { product_confirmation: { eligible: true } }, true],
    ["flag false beats samples", { product_confirmation: { eligible: false }, sampling: { sample_count: 3 } }, false],
    ["samples without the flag", { sampling: { sample_count: 3 } }, true],
    ["nothing", {}, false],
  ])("eligible: %s", (_name, acceptance, eligible) => {
    expect(productConfirmationEligible(session({ acceptance }))).toBe(eligible);
  });

  it.each([
    ["unconfirmed", false, 0, true],
    ["confirmed", true, 0, false],
    ["confirmed with pending samples", true, 2, true],
  ])("needs a decision: %s", (_name, product_manual_confirmed, pending, needed) => {
    const record = session({ product_manual_confirmed, acceptance: { sampling: { sample_count: 3, pending } } });
    expect(needsProductDecision(record)).toBe(needed);
  });

  it("never asks for an ineligible session", () => {
    expect(needsProductDecision(session({ product_manual_confirmed: false, acceptance: { product_confirmation: { eligible: false } } }))).toBe(false);
  });
});

describe("intake queue", () => {
  const reviews = [{ session: "a" }, { session: "b" }, { session: "c" }];
  it.each([
    ["the first unresolved one when none is held", new Set<string>(), null, false, "a", 2],
    ["the held one while it waits, also behind a newer one", new Set<string>(), "b", false, "b", 2],
    ["the next once the held one is resolved", new Set(["b"]), "b", false, "a", 1],
    ["the first when the held one left the list", new Set<string>(), "gone", false, "a", 2],
    ["the last one alone", new Set(["a", "b"]), "a", false, "c", 0],
    ["nothing when all are resolved", new Set(["a", "b", "c"]), "a", false, null, 0],
    ["nothing while a delete prompt is open", new Set<string>(), "a", true, null, 0],
  ])("shows %s", (_, resolved, held, deleting, shown, waiting) => {
    const turn = intakeTurn(reviews, resolved, held, deleting);
    expect(turn.shown?.session ?? null).toBe(shown);
    expect(turn.waiting).toBe(waiting);
  });

  it("switches to the next waiting review, round the end, never to a resolved one", () => {
    expect(nextWaitingSession(reviews, new Set(), "a")).toBe("b");
    expect(nextWaitingSession(reviews, new Set(["b"]), "a")).toBe("c");
    expect(nextWaitingSession(reviews, new Set(), "c")).toBe("a");
    expect(nextWaitingSession(reviews, new Set(["b", "c"]), "a")).toBeNull();
  });

  it("resolves into a new set", () => {
    const before = new Set(["a"]);
    const after = withResolvedSession(before, "b");
    expect([...after]).toEqual(["a", "b"]);
    expect(before.has("b")).toBe(false);
  });
});

describe("visibility", () => {
  it.each([
    ["ordinary user", idleSnapshot, false, false],
    ["approved affiliate", affiliateSnapshot, true, false],
    ["administrator", adminSnapshot, true, true],
    ["pending affiliate", snapshot({ account: { affiliate: { status: "pending" } } }), false, false],
  ])("%s", (_name, value, affiliate, admin) => {
    expect(isAffiliateFeatureUser(value)).toBe(affiliate);
    expect(isAdministrator(value)).toBe(admin);
  });
});

describe("unavailable rooms", () => {
  const withRooms = (rooms: unknown[]) => snapshot({ service: { monitor_running: false, unavailable_rooms: rooms as never } });
  it.each([
    ["named anchor and room", { room_id: "700000001", anchor_name: "晓雨直播间", reason: "锁被占用" }, ["晓雨直播间（房间 700000001）无法监控：锁被占用"]],
    // A room whose anchor has no name still shows, by its room.
    ["an anchor without a name", { room_id: "700000002", anchor_name: "", reason: "直播监控连续失败，将于 10:05 再试" }, ["房间 700000002无法监控：直播监控连续失败，将于 10:05 再试"]],
    ["a numeric room id and no name at all", { room_id: 700000003, reason: "" }, ["房间 700000003无法监控：原因未知，请在设置中导出诊断包"]],
    ["neither room nor anchor", { room_id: "", anchor_name: "", reason: "锁被占用" }, []],
  ])("%s", (_name, room, lines) => {
    expect(unavailableRooms(withRooms([room])).map(unavailableRoomLine)).toEqual(lines);
  });
});
