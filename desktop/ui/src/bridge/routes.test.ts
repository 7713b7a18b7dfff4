// @vitest-environment node
// Every backend path the page may call is registered by the backend with the method the page
// uses, whichever source file registers it.
import { describe, expect, it } from "vitest";
import { backendRoutes } from "../testing/backend-routes";
import { GET_ROUTES, POST_ROUTES } from "./routes";

const routes = backendRoutes();

describe("the page's routes", () => {
  it.each([...Object.values(GET_ROUTES).map((path) => [path, "GET"]), ...Object.values(POST_ROUTES).map((path) => [path, "POST"])])(
    "%s is a %s route of the backend",
    (path, method) => {
      expect(routes.get(path), `${path} is not registered`).toBeDefined();
      expect(routes.get(path)!.method).toBe(method);
    },
  );

  it("reads routes from every file that registers them", () => {
    const files = new Set([...routes.values()].map((route) => route.file.split("/").at(-1)));
    expect([...files].sort()).toEqual(["api_dashboard_routes.cpp", "api_review_routes.cpp", "local_account_api.cpp", "local_commerce_api.cpp", "local_settings_api.cpp"]);
  });
});
