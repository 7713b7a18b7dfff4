// @vitest-environment node
import { describe, expect, it } from "vitest";
import { adminSnapshot, affiliateSnapshot, idleSnapshot } from "../testing/fixtures";
import { pageTitle, shownPage, visibleEntries } from "./pages";

const labels = (value: Parameters<typeof visibleEntries>[0]) => visibleEntries(value).map((entry) => entry.label);

describe("navigation", () => {
  it("shows each user the entries they may use, in order", () => {
    expect(labels(idleSnapshot)).toEqual(["工作台", "直播监控", "审核中心", "字幕词库", "账户", "设置"]);
    expect(labels(affiliateSnapshot)).toEqual(["工作台", "直播监控", "审核中心", "字幕词库", "分销中心", "账户", "设置"]);
    expect(labels(adminSnapshot)).toEqual(["工作台", "直播监控", "审核中心", "字幕词库", "分销中心", "分销管理", "运营与统计", "账户", "设置"]);
  });

  it.each([
    ["affiliate", idleSnapshot, "overview"],
    ["affiliate", affiliateSnapshot, "affiliate"],
    ["affiliates", affiliateSnapshot, "overview"],
    ["operations", adminSnapshot, "operations"],
    ["operations", undefined, "overview"],
    ["settings", idleSnapshot, "settings"],
  ] as const)("page %s falls back where not allowed", (page, value, shown) => {
    expect(shownPage(page, value)).toBe(shown);
  });

  it("titles pages by their label", () => {
    expect(pageTitle("review")).toEqual({ title: "审核中心", subtitle: "确认直播产品并验收最终成片" });
    expect(pageTitle("nowhere" as never).title).toBe("工作台");
  });
});
