// The gate's field filters and enabling rules, kept pure so a table of cases can check them.
import type { GateMode } from "../api/account";

export const digitsOnly = (value: string, max: number) => value.replace(/\D/g, "").slice(0, max);
export const lettersAndDigitsUpper = (value: string, max: number) =>
  value.replace(/[^0-9A-Za-z]/g, "").toUpperCase().slice(0, max);

export const filterPhone = (value: string) => digitsOnly(value, 11);
export const filterInviteCode = (value: string) => lettersAndDigitsUpper(value, 8);
export const filterCaptchaAnswer = (value: string) => lettersAndDigitsUpper(value, 4);
export const filterSmsCode = (value: string) => digitsOnly(value, 6);

export const validPhone = (phone: string) => /^1[3-9]\d{9}$/.test(phone.trim());
export const validPassword = (password: string) => password.length >= 8;
const sixDigits = (code: string) => /^\d{6}$/.test(code.trim());

export interface GateFields {
  mode: GateMode;
  phone: string;
  password: string;
  displayName: string;
  inviteCode: string;
  smsCode: string;
  captchaAnswer: string;
  consent: boolean;
}

export function canSubmit(fields: GateFields, registrationDocuments: number): boolean {
  if (!validPhone(fields.phone) || !validPassword(fields.password)) return false;
  if (fields.mode === "login") return true;
  if (!sixDigits(fields.smsCode)) return false;
  if (fields.mode === "reset") return true;
  return (
    fields.displayName.trim() !== "" &&
    fields.inviteCode.trim().length === 8 &&
    fields.consent &&
    registrationDocuments > 0
  );
}

export interface SendState {
  captchaToken: string;
  captchaBusy: boolean;
  countdown: number;
  sending: boolean;
}

export function canSendCode(fields: GateFields, state: SendState): boolean {
  return (
    fields.mode !== "login" &&
    validPhone(fields.phone) &&
    fields.captchaAnswer.trim().length === 4 &&
    state.captchaToken !== "" &&
    !state.captchaBusy &&
    state.countdown === 0 &&
    !state.sending
  );
}

/** The accepted-documents object the registration sends: every required key with its version. */
export function acceptedDocuments(required: { key: string; version: string }[]): Record<string, string> {
  return Object.fromEntries(required.map((entry) => [entry.key, entry.version]));
}
