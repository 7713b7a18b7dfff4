// Request ids for commission payouts, so a payout sent twice is paid once.

export function payoutRequestId(): string {
  const cryptoApi = globalThis.crypto;
  if (typeof cryptoApi?.randomUUID === "function") return `affiliate-payout-${cryptoApi.randomUUID()}`;
  if (typeof cryptoApi?.getRandomValues === "function") {
    const words = cryptoApi.getRandomValues(new Uint32Array(4));
    return `affiliate-payout-${Array.from(words, (word) => word.toString(16).padStart(8, "0")).join("")}`;
  }
  return `affiliate-payout-${Date.now()}-${Math.random().toString(36).slice(2)}`;
}
