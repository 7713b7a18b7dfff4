// Every backend path the page calls, declared once. No other path is sent.

export const GET_ROUTES = {
  sessionStatus: "/api/account/session-status",
  legal: "/api/legal",
  captcha: "/api/account/captcha",
  reviewItem: "/api/review/item",
  reviewList: "/api/review/list",
  adminOperations: "/api/account/admin/operations",
} as const;

export const POST_ROUTES = {
  serviceStart: "/api/service/start",
  serviceStop: "/api/service/stop",
  taskRetry: "/api/task/retry",
  intakeReview: "/api/session/intake-review",
  intakeDelete: "/api/session/intake-delete",
  sessionProduct: "/api/session/product",
  acceptanceSample: "/api/session/acceptance/sample",
  acceptanceComplete: "/api/session/acceptance/complete",
  reviewBatch: "/api/review/batch",
  reviewAccept: "/api/review/accept",
  reviewReject: "/api/review/reject",
  reviewRerender: "/api/review/rerender",
  openOutputs: "/api/open-outputs",
  openImports: "/api/open-imports",
  vocabularyAction: "/api/vocabulary/action",
  settingsAnchors: "/api/settings/anchors",
  settingsProductWatermarks: "/api/settings/product-watermarks",
  settingsVideoPreferences: "/api/settings/video-preferences",
  settingsProducts: "/api/settings/products",
  diagnosticsExport: "/api/diagnostics/export",
  accountCode: "/api/account/code",
  accountLogin: "/api/account/login",
  accountRegister: "/api/account/register",
  accountPasswordReset: "/api/account/password-reset",
  accountRefresh: "/api/account/refresh",
  accountLogout: "/api/account/logout",
  accountExport: "/api/account/export",
  accountDeletionCode: "/api/account/deletion-code",
  accountDelete: "/api/account/delete",
  affiliateProfile: "/api/account/affiliate/profile",
  affiliatePayout: "/api/account/affiliate/payout",
  affiliateAlipayBindCode: "/api/account/affiliate/alipay/bind-code",
  affiliateAlipayBind: "/api/account/affiliate/alipay/bind",
  adminAffiliatesPromote: "/api/account/admin/affiliates/promote",
  adminAffiliatesProfile: "/api/account/admin/affiliates/profile",
  adminAiBillsImport: "/api/account/admin/ai-bills/import",
} as const;

export type GetRoute = (typeof GET_ROUTES)[keyof typeof GET_ROUTES];
export type PostRoute = (typeof POST_ROUTES)[keyof typeof POST_ROUTES];
