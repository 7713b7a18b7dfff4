// Label tables: the product's values on the left, the Chinese the user reads on the right.

const lookup = (table: Record<string, string>, fallback?: string) => (value: string) =>
  Object.prototype.hasOwnProperty.call(table, value) ? table[value] : (fallback ?? value);

export const STATUS_LABELS: Record<string, string> = {
  waiting: "等待",
  queued: "等待",
  processing: "处理中",
  rendering: "成片渲染",
  transcription: "字幕识别",
  correction: "字幕纠错",
  analysis: "内容分析",
  completed: "完成",
  failed: "失败",
  no_clips: "无合格片段",
};
export const statusLabel = lookup(STATUS_LABELS);

export const MODEL_PURPOSE_LABELS: Record<string, string> = {
  transcription: "转字幕",
  correction: "字幕纠错",
  analysis: "卖点分析",
  review: "候选复核",
  opening_review: "前5秒商业复核",
};
export const modelPurposeLabel = lookup(MODEL_PURPOSE_LABELS);

export interface GuidanceDimension {
  key: string;
  label: string;
  /** Higher is worse. */
  risk: boolean;
}

export const GUIDANCE_DIMENSIONS: GuidanceDimension[] = [
  { key: "content_quality", label: "内容质量", risk: false },
  { key: "opening_hook", label: "前5秒钩子", risk: false },
  { key: "product_consistency", label: "商品一致性", risk: false },
  { key: "evidence_completeness", label: "证据完整性", risk: false },
  { key: "audiovisual_quality", label: "视听质量", risk: false },
  { key: "coherence", label: "连贯性", risk: false },
  { key: "duplicate_score", label: "重复度", risk: true },
  { key: "compliance_risk", label: "合规风险", risk: true },
];

export const CLIP_ROLES: { key: string; label: string }[] = [
  { key: "hook", label: "开场钩子" },
  { key: "problem", label: "用户痛点" },
  { key: "benefit", label: "核心利益" },
  { key: "proof", label: "效果证据" },
  { key: "demo", label: "商品演示" },
  { key: "objection", label: "异议处理" },
  { key: "offer", label: "价格权益" },
  { key: "CTA", label: "行动引导" },
];

export const PAYOUT_STATUS_LABELS: Record<string, string> = {
  pending: "等待自动打款",
  processing: "正在打款",
  provider_unknown: "支付宝处理中",
  query_pending: "正在核验结果",
  paid: "已到账",
  failed: "打款失败",
  manual_review: "人工核对中",
  refunded: "已退回",
};
export const payoutStatusLabel = lookup(PAYOUT_STATUS_LABELS, "处理中");
