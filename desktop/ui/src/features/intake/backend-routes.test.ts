// @vitest-environment node
// The intake modals' requests against the backend's route table.
import { describe, expect, it } from "vitest";
import { POST_ROUTES } from "../../bridge/routes";
import { backendRoutes } from "../../testing/backend-routes";
import { intakeBody } from "./api/intake";

describe("intake routes", () => {
  const routes = backendRoutes();
  it.each([
    [POST_ROUTES.intakeReview, Object.keys(intakeBody("/s", { decision: "accepted", product_key: "", product_name: "x", processing_mode: "m" }))],
    [POST_ROUTES.intakeDelete, ["session", "operation_id"]],
  ])("%s is a POST route reading %j", (path, keys) => {
    const route = routes.get(path);
    expect(route?.method).toBe("POST");
    for (const key of keys) expect(route!.reads, `${path} does not read ${key}`).toContain(key);
  });
});
