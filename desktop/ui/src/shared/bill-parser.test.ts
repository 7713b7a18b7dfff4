// @vitest-environment node
import { describe, expect, it } from "vitest";
import { shownErrorText } from "../bridge/errors";
import { fnv1a, parseBill, readCsvRows } from "./bill-parser";

const parse = (text: string, name = "bill.csv") => parseBill(text, name, "deepseek-chat", "2026-02");
const failure = (text: string, name = "bill.csv", period = "2026-02") => {
  try {
    parseBill(text, name, "deepseek-chat", period);
  } catch (error) {
    return (error as Error).message;
  }
  return null;
};

describe("CSV reading", () => {
  it("keeps quoted commas, doubled quotes and line ends, and drops blank rows", () => {
    expect(readCsvRows('a,b\r\n"x, y","say ""hi""\nthere"\n\n , \n1,2')).toEqual([
      ["a", "b"],
      ["x, y", 'say "hi"\nthere'],
      ["1", "2"],
    ]);
  });
});

describe("parseBill", () => {
  it("finds columns through their normalised names", () => {
    const [line] = parse("\uFEFFBill_Detail_ID,Actual_Cost (CNY),Model,Request-ID,Currency,Billed At\nL1,0.42,qwen-max,req-9,rmb,2026/02/03 10:05");
    expect(line).toEqual({
      line_id: "L1",
      billed_at: "2026-02-03T10:05+08:00",
      model: "qwen-max",
      currency: "CNY",
      actual_cost_cny: 0.42,
      upstream_request_id: "req-9",
      usage: {},
    });
  });

  it("copies usage columns whose names normalise to the usage keys", () => {
    const [line] = parse("amount,Prompt Tokens,completion-tokens,用量\n1,120,30,5");
    expect(line.usage).toEqual({ prompt_tokens: "120", completion_tokens: "30", 用量: "5" });
  });

  it("keeps usage values as they came in JSON", () => {
    const [line] = parse(JSON.stringify([{ amount: 2, prompt_tokens: 10, output_tokens: 0 }]), "bill.json");
    expect(line.usage).toEqual({ prompt_tokens: 10, output_tokens: 0 });
  });

  it("does not find an amount headed with a unit in parentheses", () => {
    expect(failure("应付金额（元）\n1")).toBe("账单缺少“应付金额/实付金额/amount”列");
  });

  it.each([
    ["(12.50)", -12.5],
    ["¥1,234.50", 1234.5],
    ["￥ 3", 3],
  ])("reads the amount %s", (amount, value) => {
    expect(parse(`amount\n"${amount}"`)[0].actual_cost_cny).toBe(value);
  });

  it("prefers the first alias with a value", () => {
    expect(parse("cost,应付金额\n5,")[0].actual_cost_cny).toBe(5);
    expect(parse("cost,应付金额\n5,7")[0].actual_cost_cny).toBe(7);
  });

  it.each([
    ["", "2026-02-01T00:00:00+08:00"],
    ["2026-02-05", "2026-02-05T00:00:00+08:00"],
    ["2026/02/05 08:30:15", "2026-02-05T08:30:15+08:00"],
    ["2026-02-05T08:30:00Z", "2026-02-05T08:30:00Z"],
  ])("reads billed-at %j", (value, iso) => {
    expect(parse(`amount,date\n1,${value}`)[0].billed_at).toBe(iso);
  });

  it("uses the given model when a line names none", () => {
    expect(parse("amount\n1")[0].model).toBe("deepseek-chat");
  });

  it("gives a line without id a stable id from its content, whatever the column order", () => {
    const [a] = parse("amount,model\n1,m");
    const [b] = parse("model,amount\nm,1");
    expect(a.line_id).toMatch(/^import-2026-02-1-[0-9a-f]{1,8}$/);
    expect(a.line_id).toBe(b.line_id);
    expect(a.line_id).toBe(`import-2026-02-1-${fnv1a(JSON.stringify([["amount", "1"], ["model", "m"]]))}`);
  });

  it("hashes with FNV-1a over UTF-16 units", () => {
    expect(fnv1a("")).toBe("811c9dc5");
    expect(fnv1a("a")).toBe("e40c292c");
  });

  // Characters, not UTF-16 units: a cut inside a surrogate pair would leave half a character.
  it.each([
    ["a plain line id", "x".repeat(250), "x".repeat(200)],
    ["a line id with a surrogate pair across the limit", `${"x".repeat(199)}😀yz`, `${"x".repeat(199)}😀`],
  ])("cuts %s to 200 characters", (_name, id, kept) => {
    expect(parse(`line_id,amount\n${id},1`)[0].line_id).toBe(kept);
  });

  it("accepts an object with lines and skips non-object elements", () => {
    const lines = parseBill(JSON.stringify({ lines: [{ amount: 1 }, null, [1], 3, { amount: 2 }] }), "x.txt", "m", "2026-02");
    expect(lines.map((line) => line.actual_cost_cny)).toEqual([1, 2]);
  });

  it.each([
    ["bad period", "amount\n1", "bill.csv", "2026-2", "请选择正确账期"],
    ["blank file", "  \n ", "bill.csv", "2026-02", "账单文件为空"],
    ["empty lines", '{"lines": []}', "bill.json", "2026-02", "账单明细必须为 1 至 10000 行"],
    ["bare number in .json", "42", "BILL.JSON", "2026-02", "JSON 账单必须是明细数组或包含 lines 数组"],
    ["unclosed quote", 'amount\n"1', "bill.csv", "2026-02", "CSV 引号没有正确闭合"],
    ["header only", "amount\n", "bill.csv", "2026-02", "账单 CSV 没有明细行"],
    ["usd", "amount,currency\n1,usd", "bill.csv", "2026-02", "当前只支持已经按人民币结算的官方账单"],
    ["bad amount", "amount\nabc", "bill.csv", "2026-02", "账单中存在无法识别的金额"],
    ["bad date", "amount,date\n1,yesterday", "bill.csv", "2026-02", "账单中存在无法识别的日期：yesterday"],
  ])("fails on %s", (_name, text, name, period, message) => {
    expect(failure(text, name, period)).toBe(message);
  });

  it("fails with the JSON parser's own text", () => {
    expect(failure("[{", "bill.json")).toMatch(/JSON/);
  });

  it.each([
    ["accepts exactly 10000 rows", 10_000, null],
    ["refuses 10001 rows", 10_001, "账单明细必须为 1 至 10000 行"],
  ])("%s", (_name, rows, message) => {
    expect(failure(JSON.stringify(Array.from({ length: rows }, () => ({ amount: 1 }))), "bill.json")).toBe(message);
  });

  it("reaches the user through the error-text mapping", () => {
    expect(shownErrorText("账单缺少“应付金额/实付金额/amount”列")).toBe("操作失败，请稍后重试");
    expect(shownErrorText("账单中存在无法识别的日期：2026/13/01")).toBe("操作失败，请稍后重试");
    expect(shownErrorText("账单中存在无法识别的日期：2026-13-01 10:00")).toBe("操作失败，请稍后重试");
    for (const text of ["请选择正确账期", "账单文件为空", "账单明细必须为 1 至 10000 行", "当前只支持已经按人民币结算的官方账单", "账单中存在无法识别的金额"]) {
      expect(shownErrorText(text)).toBe(text);
    }
    expect(shownErrorText("JSON 账单必须是明细数组或包含 lines 数组")).toBe("JSON 账单必须是明细数组或包含 lines 数组");
    expect(shownErrorText("CSV 引号没有正确闭合")).toBe("CSV 引号没有正确闭合");
    expect(shownErrorText("账单 CSV 没有明细行")).toBe("账单 CSV 没有明细行");
  });
});
