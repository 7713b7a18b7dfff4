// @vitest-environment node
// The sign-in gate's and the account page's requests against the backend's route table.
import { describe, expect, it } from "vitest";
import { GET_ROUTES, POST_ROUTES } from "../../bridge/routes";
import { backendRoutes } from "../../testing/backend-routes";

const routes = backendRoutes();

const REQUESTS: [string, "GET" | "POST", string[]][] = [
  [GET_ROUTES.legal, "GET", []],
  [GET_ROUTES.captcha, "GET", []],
  [GET_ROUTES.sessionStatus, "GET", []],
  [POST_ROUTES.accountCode, "POST", ["phone", "purpose", "captcha_token", "captcha_answer"]],
  [POST_ROUTES.accountLogin, "POST", ["phone", "password"]],
  [POST_ROUTES.accountRegister, "POST", ["phone", "password", "display_name", "verification_code", "invite_code", "accepted_documents"]],
  [POST_ROUTES.accountPasswordReset, "POST", ["phone", "verification_code", "new_password"]],
  [POST_ROUTES.accountLogout, "POST", []],
  [POST_ROUTES.accountExport, "POST", []],
  [POST_ROUTES.accountDeletionCode, "POST", []],
  [POST_ROUTES.accountDelete, "POST", ["verification_code", "reason"]],
];

describe("account routes", () => {
  it.each(REQUESTS)("%s is a %s route reading %j", (path, method, keys) => {
    expect(routes.get(path)?.method).toBe(method);
    for (const key of keys) expect(routes.get(path)!.reads, `${path} does not read ${key}`).toContain(key);
  });
});
