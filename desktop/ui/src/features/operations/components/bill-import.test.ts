// @vitest-environment node
import { describe, expect, it, vi } from "vitest";
import { toBridgeError } from "../../../bridge/errors";
import { importBill, MAX_BILL_BYTES } from "./bill-import";

const csv = (rows: number) => ["line_id,amount,model", ...Array.from({ length: rows }, (_, i) => `L${i},0.01,m`)].join("\n");
const file = (text: string, name = "bill.csv") => new File([text], name, { type: "text/csv" });

function steps(fail?: number) {
  let call = 0;
  const post = vi.fn(async (payload: Record<string, unknown>) => {
    call += 1;
    if (call === fail) throw new Error("云端服务暂时不可用");
    return { imported: (payload.lines as unknown[]).length, reconciled: 1 };
  });
  return { post, progress: vi.fn() };
}

describe("bill import", () => {
  it("sends 120 lines as 50, 50 and 20 in file order with the same provider and period", async () => {
    const run = steps();
    const outcome = await importBill(file(csv(120)), "deepseek", "2026-11", run);
    expect(run.post.mock.calls.map(([payload]) => (payload.lines as unknown[]).length)).toEqual([50, 50, 20]);
    expect(run.post.mock.calls.every(([payload]) => payload.provider === "deepseek" && payload.billing_period === "2026-11")).toBe(true);
    expect((run.post.mock.calls[1][0].lines as { line_id: string }[])[0].line_id).toBe("L50");
    expect(run.progress).toHaveBeenCalledWith("已解析 120 行，正在导入官方账单…");
    expect(outcome).toEqual({ received: 120, imported: 120, reconciled: 3 });
  });

  it("refuses 10,001 lines before any call", async () => {
    const run = steps();
    await expect(importBill(file(csv(10_001)), "deepseek", "2026-11", run)).rejects.toThrow("账单明细必须为 1 至 10000 行");
    expect(run.post).not.toHaveBeenCalled();
  });

  it("stops at a failing third slice of five; the first two stay sent", async () => {
    const run = steps(3);
    await expect(importBill(file(csv(250)), "doubao", "2026-11", run)).rejects.toThrow("云端服务暂时不可用");
    expect(run.post).toHaveBeenCalledTimes(3);
  });

  it("passes on a failure the bridge already mapped: the same error, its raw cause, logged once", async () => {
    const log = vi.spyOn(console, "error").mockImplementation(() => {});
    const raw = new Error("tcp connect error: Connection refused (os error 111)");
    const mapped = toBridgeError(raw);
    const run = { post: vi.fn(async () => Promise.reject(mapped)), progress: vi.fn() };
    const failure = await importBill(file(csv(1)), "deepseek", "2026-11", run).catch((error: unknown) => error);
    expect(failure).toBe(mapped);
    expect((failure as Error).cause).toBe(raw);
    expect(log).toHaveBeenCalledTimes(1);
    log.mockRestore();
  });

  it("accepts exactly 8 MiB and refuses one byte more, before reading", async () => {
    const head = csv(1);
    const exact = file(head + " ".repeat(MAX_BILL_BYTES - head.length));
    expect(exact.size).toBe(MAX_BILL_BYTES);
    await expect(importBill(exact, "volcengine", "2026-11", steps())).resolves.toMatchObject({ received: 1 });
    const run = steps();
    await expect(importBill(file(head + " ".repeat(MAX_BILL_BYTES - head.length + 1)), "volcengine", "2026-11", run)).rejects.toThrow(
      "账单文件不能超过 8MB",
    );
    expect(run.post).not.toHaveBeenCalled();
  }, 60_000);

  it("reads a JSON bill", async () => {
    const run = steps();
    const json = JSON.stringify([{ line_id: "J1", amount: "1.5", model: "doubao-pro" }]);
    await expect(importBill(file(json, "bill.json"), "doubao", "2026-11", run)).resolves.toMatchObject({ received: 1, imported: 1 });
  });
});
