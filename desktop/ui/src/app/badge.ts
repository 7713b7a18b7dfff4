// The review centre's two counts: sessions needing a product decision and clips awaiting one.
import type { StatusSnapshot } from "../bridge/status";
import { needsProductDecision } from "../shared/snapshot";

const DECIDED = ["accepted", "completed", "rejected"];

export function reviewCounts(snapshot: StatusSnapshot): { products: number; clips: number; total: number } {
  const sessions = Array.isArray(snapshot.sessions) ? snapshot.sessions : [];
  const products = sessions.filter((session) => session && needsProductDecision(session)).length;
  const pending = snapshot.review_summary?.pending;
  const clips =
    typeof pending === "number"
      ? pending
      : (Array.isArray(snapshot.review_items) ? snapshot.review_items : []).filter(
          (item) => !DECIDED.includes(String(item?.review_status ?? "")),
        ).length;
  return { products, clips, total: products + clips };
}
