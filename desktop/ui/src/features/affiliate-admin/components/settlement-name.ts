// Settlement names compare and travel in one form: trimmed, inner whitespace runs as one space.

export function normaliseName(value: string): string {
  return value.trim().replace(/\s+/g, " ");
}

export type NameVerdict = "ok" | "unchanged" | "empty";

export function nameVerdict(value: string, former: string): NameVerdict {
  const normalised = normaliseName(value);
  if (!normalised) return "empty";
  if (normalised === normaliseName(former)) return "unchanged";
  return "ok";
}

export const captchaAnswerInput = (value: string) => value.replace(/[^0-9a-z]/gi, "").slice(0, 4).toUpperCase();
export const smsCodeInput = (value: string) => value.replace(/\D/g, "").slice(0, 6);
