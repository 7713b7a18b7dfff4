// @vitest-environment node
// The review centre's requests against the backend's route table: each path is registered with
// the method the page uses, and each key the page sends is one the handler reads.
import { describe, expect, it } from "vitest";
import { GET_ROUTES, POST_ROUTES } from "../../bridge/routes";
import { backendRoutes } from "../../testing/backend-routes";
import { clipDetails, multiRanges } from "../../testing/fixtures/main-road";
import { rerenderBody } from "./model";

const routes = backendRoutes();

const multi = clipDetails({ multi_source: true, source_ranges: multiRanges });

const REQUESTS: [string, "GET" | "POST", string[]][] = [
  [GET_ROUTES.reviewList, "GET", ["page", "page_size", "filter", "guidance", "sort"]],
  [GET_ROUTES.reviewItem, "GET", ["metadata"]],
  [POST_ROUTES.sessionProduct, "POST", ["session", "product_key", "product_name"]],
  [POST_ROUTES.acceptanceSample, "POST", ["session", "final_metadata", "decision"]],
  [POST_ROUTES.acceptanceComplete, "POST", ["session"]],
  [POST_ROUTES.openOutputs, "POST", []],
  [POST_ROUTES.reviewBatch, "POST", ["action", "final_metadata"]],
  [POST_ROUTES.reviewRerender, "POST", Object.keys(rerenderBody("/m.json", multi, "字幕", "0", "0", null))],
  [POST_ROUTES.reviewReject, "POST", ["final_metadata"]],
  [POST_ROUTES.reviewAccept, "POST", ["final_metadata"]],
];

describe("review routes", () => {
  it.each(REQUESTS)("%s is a %s route reading %j", (path, method, keys) => {
    const route = routes.get(path);
    expect(route, `${path} is not registered`).toBeDefined();
    expect(route!.method).toBe(method);
    for (const key of keys) expect(route!.reads, `${path} does not read ${key}`).toContain(key);
  });
});
