// Importing a provider bill: size check, parse, then slices of 50 lines sent one after another.
import { toBridgeError } from "../../../bridge/errors";
import type { JsonObject } from "../../../bridge/status";
import { parseBill } from "../../../shared/bill-parser";

export const MAX_BILL_BYTES = 8 * 1024 * 1024;
export const SLICE_LINES = 50;

export interface ImportOutcome {
  received: number;
  imported: number;
  reconciled: number;
}

export interface BillImportSteps {
  post: (payload: JsonObject) => Promise<{ imported?: unknown; reconciled?: unknown } | null>;
  progress: (text: string) => void;
}

function readText(file: Blob): Promise<string> {
  if (typeof file.text === "function") return file.text();
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result ?? ""));
    reader.onerror = () => reject(new Error("账单文件读取失败"));
    reader.readAsText(file);
  });
}

/** Resolves with the sums over every slice; rejects with the text to show. */
export async function importBill(file: File, provider: string, period: string, steps: BillImportSteps): Promise<ImportOutcome> {
  try {
    if (file.size > MAX_BILL_BYTES) throw new Error("账单文件不能超过 8MB");
    const lines = parseBill(await readText(file), file.name, provider, period);
    steps.progress(`已解析 ${lines.length} 行，正在导入官方账单…`);
    let imported = 0;
    let reconciled = 0;
    // Slices already sent stay imported when a later one fails; nothing is rolled back.
    for (let start = 0; start < lines.length; start += SLICE_LINES) {
      const slice = lines.slice(start, start + SLICE_LINES);
      const reply = await steps.post({ provider, billing_period: period, lines: slice });
      imported += Number(reply?.imported ?? 0) || 0;
      reconciled += Number(reply?.reconciled ?? 0) || 0;
    }
    return { received: lines.length, imported, reconciled };
  } catch (error) {
    throw toBridgeError(error);
  }
}
