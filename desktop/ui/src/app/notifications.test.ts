import { beforeEach, describe, expect, it } from "vitest";
import { alerts, idleSnapshot, noUpdate, otaUpdate, snapshot, storeUpdate, installerUpdate } from "../testing/fixtures";
import { addReadIds, alertReadId, alertTarget, bellLabel, loadReadIds, notificationList, parseReadIds, readIdsStorageKey, unreadCount, updateNotice } from "./notifications";

beforeEach(() => window.localStorage.clear());

describe("read ids", () => {
  it("keys the read set by the signed-in user", () => {
    expect(readIdsStorageKey(idleSnapshot)).toBe("vosketra-read-notifications-v2:user-1");
    expect(readIdsStorageKey(snapshot({ account: { account: { user: { id: "  7 " } } } }))).toBe("vosketra-read-notifications-v2:7");
    expect(readIdsStorageKey(snapshot({ account: { account: { user: null as never } } }))).toBe("vosketra-read-notifications-v2:anonymous");
    expect(readIdsStorageKey(undefined)).toBe("vosketra-read-notifications-v2:anonymous");
  });

  it.each([
    [null, []],
    ["not json", []],
    ['{"a":1}', []],
    ['["a", 2, null, "b"]', ["a", "b"]],
  ])("reads %j", (stored, ids) => {
    expect(parseReadIds(stored)).toEqual(ids);
  });

  it("stores the 200 most recently added of 250", () => {
    const key = "vosketra-read-notifications-v2:u";
    let ids: string[] = [];
    for (let i = 0; i < 250; i++) ids = addReadIds(ids, [`n${i}`], key);
    expect(ids).toHaveLength(250);
    const stored = loadReadIds(key);
    expect(stored).toHaveLength(200);
    expect(stored[0]).toBe("n50");
    expect(stored[199]).toBe("n249");
  });

  it("adds an id once", () => {
    expect(addReadIds(["a"], ["a", "b", "b"], "k")).toEqual(["a", "b"]);
  });
});

describe("notification list", () => {
  it("puts the update notice before the alerts", () => {
    const list = notificationList(otaUpdate, snapshot({ alerts }));
    expect(list.map(alertReadId)).toEqual(["client-update:2.5.0", "disk-low", "evt-42"]);
    expect(list[0]).toMatchObject({ level: "info", title: "Vosketra v2.5.0 可以更新" });
  });

  it("adds nothing without an available update", () => {
    expect(updateNotice(noUpdate)).toBeNull();
    expect(updateNotice(undefined)).toBeNull();
  });

  it.each([
    [storeUpdate, "新版本由 Microsoft Store 托管、签名并安装。", "在 Microsoft Store 完成更新前，本提醒会一直保留。"],
    [otaUpdate, "新版本已通过签名更新清单检查，可在客户端内安全升级。", "安装前会检查录播、排队和成片任务；繁忙时拒绝升级。"],
    [installerUpdate, "新版本已通过公众发布清单检查，可下载完整 Windows 安装包。", "安装前会检查录播、排队和成片任务；繁忙时拒绝升级。"],
  ])("words the notice for each update route", (check, detail, action) => {
    expect(updateNotice(check, "windows")).toMatchObject({ detail, action });
  });

  it("names no Windows installer on another system", () => {
    expect(updateNotice(installerUpdate, "linux")?.detail).toBe("新版本已通过公众发布清单检查，可在下载页获取安装包。");
  });

  it.each([
    ["monitor_stopped", { page: "live" }],
    ["processing_failed", { page: "live" }],
    ["disk_space", { page: "settings" }],
    ["render_completed", { page: "review", reviewTab: "clips" }],
    ["client-update:2.5.0", null],
    ["source_quality_below_target", null],
    ["encoder_fallback", null],
    ["something_new", null],
  ])("sends the action of %s to its page", (key, target) => {
    expect(alertTarget({ key, level: "info", title: "t", detail: "d", action: "a" })).toEqual(target);
  });

  it("opens the very clip a render notice is about", () => {
    const alert = { key: "render_completed", level: "info", title: "t", detail: "d", action: "a", final_metadata: "/r/s/final/clip_001_final.json" };
    expect(alertTarget(alert)).toEqual({ page: "review", reviewTab: "clips", clip: "/r/s/final/clip_001_final.json" });
  });

  it("counts unread entries and labels the bell", () => {
    const list = notificationList(otaUpdate, snapshot({ alerts }));
    expect(unreadCount(list, new Set(["evt-42"]))).toBe(2);
    expect(bellLabel(2)).toBe("通知中心，2 条未读");
    expect(bellLabel(0)).toBe("通知中心");
  });
});
