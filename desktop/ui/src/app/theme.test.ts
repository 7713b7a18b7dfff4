import { describe, expect, it } from "vitest";
import { applyTheme, loadThemePreference, parseThemePreference, platformLabel, resolveTheme, THEME_STORAGE_KEY } from "./theme";

describe("theme", () => {
  it.each([
    ["light", "light"],
    ["dark", "dark"],
    ["system", "system"],
    ["blue", "system"],
    [null, "system"],
  ])("reads %j as %s", (stored, preference) => {
    expect(parseThemePreference(stored)).toBe(preference);
  });

  it("resolves the system preference", () => {
    expect(resolveTheme("system", true)).toBe("dark");
    expect(resolveTheme("system", false)).toBe("light");
    expect(resolveTheme("light", true)).toBe("light");
  });

  it("applies to the root element and stores the preference", () => {
    const root = document.createElement("html");
    applyTheme(root, "system", "dark");
    expect(root.dataset.theme).toBe("dark");
    expect(root.dataset.themePreference).toBe("system");
    expect(root.style.colorScheme).toBe("dark");
    expect(window.localStorage.getItem(THEME_STORAGE_KEY)).toBe("system");
    window.localStorage.setItem(THEME_STORAGE_KEY, "light");
    expect(loadThemePreference()).toBe("light");
  });

  it("labels the platform", () => {
    expect(platformLabel("windows")).toBe("Windows");
    expect(platformLabel("linux")).toBe("Linux");
    expect(platformLabel(undefined)).toBe("本机客户端");
  });
});
