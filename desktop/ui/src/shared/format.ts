// Small formatters shared by the screens.

/** Bits per second as "2.50 Mbps" or "800 Kbps"; "—" when there is nothing sensible to show. */
export function formatBitrate(value: unknown): string {
  const number = typeof value === "number" ? value : typeof value === "string" && value.trim() ? Number(value) : NaN;
  if (!Number.isFinite(number) || number <= 0) return "—";
  if (number >= 1_000_000) return `${(number / 1_000_000).toFixed(2)} Mbps`;
  return `${Math.round(number / 1000)} Kbps`;
}

export type MessageTone = "error" | "success" | "info";

// Time-outs, rate limits and a wrong password are failures too, though their texts name none.
const ERROR_WORDS = ["失败", "错误", "异常", "不支持", "无法", "拒绝", "超时", "过于频繁", "不正确"];
const SUCCESS_WORDS = ["已保存", "已同步", "已更新", "成功", "保持一致", "完成"];

/** The tone a backend message should be shown in. */
export function messageTone(message: string): MessageTone {
  if (ERROR_WORDS.some((word) => message.includes(word))) return "error";
  if (SUCCESS_WORDS.some((word) => message.includes(word))) return "success";
  return "info";
}

/** The last component of a path, whichever slash it uses: a file is named, its folders stay private. */
export function fileNameOf(path: unknown): string {
  const parts = (typeof path === "string" ? path : "").split(/[\\/]/);
  return parts[parts.length - 1] ?? "";
}

/** Money that travels as whole fen, shown as yuan. */
export function formatFen(fen: number): string {
  return `¥${(fen / 100).toFixed(2)}`;
}
