// @vitest-environment node
import { describe, expect, it } from "vitest";
import type { StatusSnapshot } from "../../../bridge/status";
import {
  anchorsProblem,
  anchorsValid,
  clampFontSize,
  confirmationCount,
  createChain,
  normaliseProductName,
  previewFontFamily,
  previewFontSize,
  previewFontWeight,
  roomDigits,
  seedAnchors,
  setupAnchors,
  syncSuccessText,
  vocabularyItems,
  type AnchorEntry,
} from "./settings-rules";

const anchor = (patch: Partial<AnchorEntry> = {}): AnchorEntry => ({
  clientId: "a",
  name: "晓雨",
  room_id: "123",
  enabled: true,
  desired_products: [],
  ...patch,
});

describe("font size", () => {
  it.each([
    ["200", 96],
    ["", 32],
    ["abc", 32],
    ["10", 32],
    ["48", 48],
    ["47.6", 48],
  ])("%s becomes %i within 32..96", (typed, size) => {
    expect(clampFontSize(typed, 32, 96)).toBe(size);
  });
});

describe("subtitle preview", () => {
  it.each([
    ["auto", '"Noto Sans SC", DengXian, "Microsoft YaHei UI", "Microsoft YaHei", sans-serif', 800],
    ["unknown", '"Noto Sans SC", DengXian, "Microsoft YaHei UI", "Microsoft YaHei", sans-serif', 700],
    ["vosket_sans", '"Noto Sans SC", DengXian, "Microsoft YaHei UI", sans-serif', 700],
    ["dengxian_bold", 'DengXian, "Microsoft YaHei UI", sans-serif', 800],
    ["microsoft_yahei_ui_bold", '"Microsoft YaHei UI", "Microsoft YaHei", sans-serif', 800],
    ["microsoft_yahei", '"Microsoft YaHei", sans-serif', 700],
    ["simsun", "SimSun, serif", 700],
    ["fangsong", "FangSong, serif", 700],
  ])("%s", (id, family, weight) => {
    expect(previewFontFamily(id)).toBe(family);
    expect(previewFontWeight(id)).toBe(weight);
  });

  it("scales the size with a floor of 11 pixels", () => {
    expect(previewFontSize(32)).toBe(11);
    expect(previewFontSize(60)).toBe(13);
    expect(previewFontSize(96)).toBe(21);
  });
});

describe("anchors", () => {
  it("seeds from the list, else the single anchor as one enabled entry", () => {
    expect(seedAnchors({ anchors: [{ id: "x", name: "A", room_id: "1", enabled: false, desired_products: ["p"] }] } as unknown as StatusSnapshot)).toEqual([
      { clientId: "x", name: "A", room_id: "1", enabled: false, desired_products: ["p"] },
    ]);
    expect(seedAnchors({ anchor: { name: "B", room_id: "2" } } as unknown as StatusSnapshot)).toEqual([
      { clientId: "anchor", name: "B", room_id: "2", enabled: true, desired_products: [] },
    ]);
  });

  it.each<[string, AnchorEntry[], boolean]>([
    ["one enabled anchor", [anchor()], true],
    ["empty list", [], false],
    ["blank name", [anchor({ name: "  " })], false],
    ["empty room", [anchor({ room_id: "" })], false],
    ["none enabled", [anchor({ enabled: false })], false],
    ["one of two enabled", [anchor({ enabled: false }), anchor({ clientId: "b" })], true],
  ])("%s", (_name, list, valid) => {
    expect(anchorsValid(list)).toBe(valid);
  });

  it.each<[string, AnchorEntry[], string | null]>([
    ["nothing wrong", [anchor()], null],
    ["no anchor", [], "请至少添加一位主播"],
    ["second name blank", [anchor(), anchor({ clientId: "b", name: " ", room_id: "2" })], "请填写第 2 位主播的名称"],
    ["room empty", [anchor({ room_id: "" })], "请填写第 1 位主播的抖音直播间 ID（数字）"],
    ["none listening", [anchor({ enabled: false })], "请至少开启一位主播的监听"],
  ])("the save waits with a reason: %s", (_name, list, problem) => {
    expect(anchorsProblem(list)).toBe(problem);
  });

  it.each<[string, AnchorEntry[], AnchorEntry[], boolean]>([
    [
      "the placeholder becomes an empty, listening row",
      [anchor({ clientId: "0", name: "请添加主播", room_id: "0", enabled: false })],
      [{ clientId: "new-0-0", name: "", room_id: "", enabled: true, desired_products: [] }],
      true,
    ],
    ["no anchor at all gives one empty row", [], [{ clientId: "new-0-0", name: "", room_id: "", enabled: true, desired_products: [] }], true],
    ["real anchors stay", [anchor()], [anchor()], false],
    [
      "a placeholder beside a real anchor leaves the real one",
      [anchor({ clientId: "0", name: "请添加主播", room_id: "0", enabled: false }), anchor()],
      [anchor()],
      true,
    ],
  ])("first set-up: %s", (_name, seeded, expected, offered) => {
    expect(setupAnchors(seeded)).toEqual({ anchors: expected, offered });
  });

  it("room numbers keep only digits", () => {
    expect(roomDigits("40a39-28 x")).toBe("403928");
  });
});

it("product names are trimmed with inner whitespace collapsed", () => {
  expect(normaliseProductName("  蓝色 \t  连衣裙  ")).toBe("蓝色 连衣裙");
  expect(normaliseProductName("   ")).toBe("");
});

describe("vocabulary", () => {
  const items = [
    { wrong: "a", correct: "A", status: "pending", confirmations: 3 },
    { wrong: "b", correct: "B", status: "learned", count: 2 },
    { wrong: "c", correct: "C", status: "approved" },
    { wrong: "d", correct: "D", status: "dismissed" },
  ];
  it.each([
    ["pending", ["a"]],
    ["learned", ["b", "c"]],
    ["all", ["a", "b", "c", "d"]],
  ] as const)("%s lists %j", (filter, wrongs) => {
    expect(vocabularyItems(items, filter).map((item) => item.wrong)).toEqual(wrongs);
  });
  it("counts confirmations, then count, then 1", () => {
    expect(items.map(confirmationCount)).toEqual([3, 2, 1, 1]);
  });
});

it.each([
  [{ config_sync: { action: "uploaded", compatibility_omitted_fields: ["video_preferences"] } }, "产品、主播、水印与词库已同步；成片模式和字幕样式暂保存在本机"],
  [{ config_sync: { action: "downloaded" } }, "云端配置已同步到本机"],
  [{ config_sync: { action: "unchanged" } }, "本机配置与云端已保持一致"],
  [null, "本机配置与云端已保持一致"],
])("sync reply %j reads %s", (reply, text) => {
  expect(syncSuccessText(reply)).toBe(text);
});

it("a chain runs tasks one after another, also after a failure", async () => {
  const chain = createChain();
  const order: string[] = [];
  let releaseFirst!: () => void;
  const first = chain.run(() => new Promise<void>((_resolve, reject) => (releaseFirst = () => (order.push("first"), reject(new Error("x"))))));
  const second = chain.run(async () => void order.push("second"));
  await Promise.resolve();
  expect(order).toEqual([]);
  releaseFirst();
  await expect(first).rejects.toThrow("x");
  await second;
  expect(order).toEqual(["first", "second"]);
});
