// @vitest-environment node
import { afterEach, describe, expect, it, vi } from "vitest";
import { payoutRequestId } from "./payout";

afterEach(() => vi.unstubAllGlobals());

describe("payoutRequestId", () => {
  it("uses a random UUID when the web view has one", () => {
    expect(payoutRequestId()).toMatch(/^affiliate-payout-[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/);
  });

  it("falls back to 32 hex digits from four random words", () => {
    vi.stubGlobal("crypto", { getRandomValues: (array: Uint32Array) => array.fill(0xab) });
    expect(payoutRequestId()).toBe(`affiliate-payout-${"000000ab".repeat(4)}`);
  });

  it("falls back to the time and a random suffix", () => {
    vi.stubGlobal("crypto", undefined);
    expect(payoutRequestId()).toMatch(/^affiliate-payout-\d+-[0-9a-z]+$/);
  });
});
