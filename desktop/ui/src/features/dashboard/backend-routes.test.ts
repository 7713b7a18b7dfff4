// @vitest-environment node
// The dashboard's and the monitor page's requests against the backend's route table.
import { describe, expect, it } from "vitest";
import { POST_ROUTES } from "../../bridge/routes";
import { backendRoutes } from "../../testing/backend-routes";

describe("dashboard routes", () => {
  const routes = backendRoutes();
  it.each([
    [POST_ROUTES.serviceStart, []],
    [POST_ROUTES.serviceStop, []],
    [POST_ROUTES.taskRetry, ["source"]],
  ])("%s is a POST route reading %j", (path, keys) => {
    const route = routes.get(path);
    expect(route?.method).toBe("POST");
    for (const key of keys) expect(route!.reads).toContain(key);
  });
});
