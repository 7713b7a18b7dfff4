import { useEffect, useState } from "react";
import { applyTheme, loadThemePreference, resolveTheme, type ThemePreference } from "./theme";

const DARK_QUERY = "(prefers-color-scheme: dark)";

function systemPrefersDark(): boolean {
  return typeof window.matchMedia === "function" && window.matchMedia(DARK_QUERY).matches;
}

/** The theme preference, applied to the root element and followed live while it is "system". */
export function useTheme(): [ThemePreference, (preference: ThemePreference) => void] {
  const [preference, setPreference] = useState<ThemePreference>(loadThemePreference);
  useEffect(() => {
    const apply = () => applyTheme(document.documentElement, preference, resolveTheme(preference, systemPrefersDark()));
    apply();
    if (preference !== "system" || typeof window.matchMedia !== "function") return;
    const media = window.matchMedia(DARK_QUERY);
    media.addEventListener("change", apply);
    return () => media.removeEventListener("change", apply);
  }, [preference]);
  return [preference, setPreference];
}
