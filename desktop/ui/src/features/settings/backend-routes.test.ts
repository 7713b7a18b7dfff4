// @vitest-environment node
// The settings and vocabulary screens' requests against the backend's route table.
import { describe, expect, it } from "vitest";
import { POST_ROUTES } from "../../bridge/routes";
import { backendRoutes } from "../../testing/backend-routes";

const routes = backendRoutes();

const REQUESTS: [string, string[]][] = [
  [POST_ROUTES.settingsAnchors, ["anchors"]],
  [POST_ROUTES.settingsProductWatermarks, ["watermarks"]],
  [POST_ROUTES.settingsVideoPreferences, ["mode", "subtitle_font", "subtitle_font_size"]],
  [POST_ROUTES.settingsProducts, ["action", "name", "key"]],
  [POST_ROUTES.vocabularyAction, ["action", "wrong", "correct"]],
  [POST_ROUTES.accountRefresh, []],
  [POST_ROUTES.openImports, []],
  [POST_ROUTES.diagnosticsExport, []],
];

describe("settings routes", () => {
  it.each(REQUESTS)("%s is a POST route reading %j", (path, keys) => {
    expect(routes.get(path)?.method).toBe("POST");
    for (const key of keys) expect(routes.get(path)!.reads, `${path} does not read ${key}`).toContain(key);
  });
});
