// Light, dark or the system's choice; stored in local storage and applied to the root element.
import { platformWords } from "../shared/platform-words";
import { readStorage, writeStorage } from "./storage";

export type ThemePreference = "light" | "dark" | "system";
export type ResolvedTheme = "light" | "dark";

export const THEME_STORAGE_KEY = "vosketra-theme-preference";

export function parseThemePreference(value: string | null): ThemePreference {
  return value === "light" || value === "dark" || value === "system" ? value : "system";
}

export const loadThemePreference = () => parseThemePreference(readStorage(THEME_STORAGE_KEY));

export function resolveTheme(preference: ThemePreference, systemPrefersDark: boolean): ResolvedTheme {
  if (preference === "system") return systemPrefersDark ? "dark" : "light";
  return preference;
}

export function applyTheme(root: HTMLElement, preference: ThemePreference, resolved: ResolvedTheme): void {
  root.dataset.theme = resolved;
  root.dataset.themePreference = preference;
  root.style.colorScheme = resolved;
  writeStorage(THEME_STORAGE_KEY, preference);
}

export function platformLabel(runtimeOs: string | null | undefined): string {
  return platformWords(runtimeOs).name ?? "本机客户端";
}
