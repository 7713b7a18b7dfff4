// @vitest-environment node
// The affiliate centre's, affiliate management's and operations screen's requests against the
// backend's route table. The bill import hands its whole body on, so no key is named for it.
import { describe, expect, it } from "vitest";
import { GET_ROUTES, POST_ROUTES } from "../../bridge/routes";
import { backendRoutes } from "../../testing/backend-routes";

const routes = backendRoutes();

const REQUESTS: [string, "GET" | "POST", string[]][] = [
  [GET_ROUTES.adminOperations, "GET", ["limit", "start_at", "end_at"]],
  [POST_ROUTES.affiliateProfile, "POST", ["settlement_name"]],
  [POST_ROUTES.affiliateAlipayBindCode, "POST", ["captcha_token", "captcha_answer"]],
  [POST_ROUTES.affiliateAlipayBind, "POST", ["identity", "identity_type", "real_name", "verification_code"]],
  [POST_ROUTES.affiliatePayout, "POST", ["idempotency_key"]],
  [POST_ROUTES.adminAffiliatesPromote, "POST", ["identifier", "settlement_name"]],
  [POST_ROUTES.adminAffiliatesProfile, "POST", ["user_id", "settlement_name"]],
  [POST_ROUTES.adminAiBillsImport, "POST", []],
];

describe("affiliate and administrator routes", () => {
  it.each(REQUESTS)("%s is a %s route reading %j", (path, method, keys) => {
    expect(routes.get(path)?.method).toBe(method);
    for (const key of keys) expect(routes.get(path)!.reads, `${path} does not read ${key}`).toContain(key);
  });
});
