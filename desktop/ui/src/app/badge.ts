// The review centre's two counts: sessions needing a product decision and clips awaiting one.
import type { StatusSnapshot } from "../bridge/status";
import { pendingClipCount, sessionsNeedingDecisionCount } from "../shared/snapshot";

export function reviewCounts(snapshot: StatusSnapshot): { products: number; clips: number; total: number } {
  const products = sessionsNeedingDecisionCount(snapshot);
  const clips = pendingClipCount(snapshot);
  return { products, clips, total: products + clips };
}
