// @vitest-environment node
import { describe, expect, it } from "vitest";
import {
  acceptedDocuments,
  canSendCode,
  canSubmit,
  filterCaptchaAnswer,
  filterInviteCode,
  filterPhone,
  filterSmsCode,
  validPhone,
  type GateFields,
} from "./gate-rules";

const login: GateFields = {
  mode: "login",
  phone: "13800000000",
  password: "secret88",
  displayName: "",
  inviteCode: "",
  smsCode: "",
  captchaAnswer: "",
  consent: false,
};
const register: GateFields = { ...login, mode: "register", displayName: "晓雨", inviteCode: "AB12CD34", smsCode: "123456", consent: true };
const reset: GateFields = { ...login, mode: "reset", smsCode: "123456" };

describe("field filters", () => {
  it.each([
    [filterPhone, "+86 138-0000-0000", "86138000000"],
    [filterPhone, "1380000000099", "13800000000"],
    [filterInviteCode, "ab-12cd34z", "AB12CD34"],
    [filterCaptchaAnswer, "a1 b2c", "A1B2"],
    [filterSmsCode, "12a3456 7", "123456"],
  ])("%o(%s) keeps %s", (filter, typed, kept) => {
    expect(filter(typed)).toBe(kept);
  });

  it("a pasted number with the country code fails the phone rule", () => {
    expect(validPhone(filterPhone("+86 138-0000-0000"))).toBe(false);
    expect(validPhone(" 13800000000 ")).toBe(true);
    expect(validPhone("12800000000")).toBe(false);
  });
});

describe("submit enabling", () => {
  it.each<[string, GateFields, number, boolean]>([
    ["login with phone and password", login, 0, true],
    ["a 7-character password in login", { ...login, password: "1234567" }, 0, false],
    ["a 7-character password in reset", { ...reset, password: "1234567" }, 0, false],
    ["a 7-character password in register", { ...register, password: "1234567" }, 1, false],
    ["8 spaces as a password", { ...login, password: "        " }, 0, true],
    ["reset with a 6-digit code", reset, 0, true],
    ["reset with a 5-digit code", { ...reset, smsCode: "12345" }, 0, false],
    ["register complete", register, 1, true],
    ["register without required documents", register, 0, false],
    ["register without consent", { ...register, consent: false }, 1, false],
    ["register with a blank name", { ...register, displayName: "  " }, 1, false],
    ["register with a 7-character invite code", { ...register, inviteCode: "AB12CD3" }, 1, false],
  ])("%s", (_name, fields, documents, expected) => {
    expect(canSubmit(fields, documents)).toBe(expected);
  });
});

describe("send-code enabling", () => {
  const ready = { captchaToken: "tok", captchaBusy: false, countdown: 0, sending: false };
  const fields = { ...register, captchaAnswer: "AB12" };
  it.each<[string, GateFields, typeof ready, boolean]>([
    ["ready", fields, ready, true],
    ["in login", { ...fields, mode: "login" }, ready, false],
    ["3-character captcha", { ...fields, captchaAnswer: "AB1" }, ready, false],
    ["no captcha token", fields, { ...ready, captchaToken: "" }, false],
    ["captcha being read", fields, { ...ready, captchaBusy: true }, false],
    ["countdown running", fields, { ...ready, countdown: 12 }, false],
    ["code request running", fields, { ...ready, sending: true }, false],
    ["invalid phone", { ...fields, phone: "1380000" }, ready, false],
  ])("%s", (_name, f, state, expected) => {
    expect(canSendCode(f, state)).toBe(expected);
  });
});

it("maps every required document to its version", () => {
  expect(acceptedDocuments([{ key: "terms", version: "2026.1" }, { key: "privacy", version: "2026.2" }])).toEqual({
    terms: "2026.1",
    privacy: "2026.2",
  });
});
