import { useSyncExternalStore } from "react";
import { readStored, THEME_KEY, writeStored } from "./storage";
import type { ThemeChoice } from "./types";

export const THEME_EVENT = "qm-theme";

// Stands in for the stored choice while storage refuses writes, so that a later
// colour-scheme change does not fall back to dark against the saved settings.
let unstoredTheme: ThemeChoice | null = null;

export function readTheme(): ThemeChoice {
  // An older stored choice must not win over the one storage just refused.
  if (unstoredTheme !== null) return unstoredTheme;
  const stored = readStored(THEME_KEY);
  if (stored === "dark" || stored === "light" || stored === "system") return stored;
  return "dark";
}

/** The `theme` address parameter, when it forces one of the two modes. */
function forcedMode(): "light" | "dark" | null {
  try {
    const forced = new URLSearchParams(window.location.search).get("theme");
    return forced === "light" || forced === "dark" ? forced : null;
  } catch {
    return null;
  }
}

function systemPrefersDark(): boolean {
  try {
    return window.matchMedia("(prefers-color-scheme: dark)").matches;
  } catch {
    return true;
  }
}

/** Same rule as the page's first-paint script: dark unless light is asked for. */
export function isDarkMode(mode: string): boolean {
  if (mode === "light") return false;
  if (mode === "system") return systemPrefersDark();
  return true;
}

export function applyTheme(theme: ThemeChoice = "dark"): void {
  const mode = forcedMode() ?? theme;
  document.documentElement.classList.toggle("dark", isDarkMode(mode));
  unstoredTheme = writeStored(THEME_KEY, theme) ? null : theme;
  window.dispatchEvent(new Event(THEME_EVENT));
}

function subscribeTheme(onChange: () => void): () => void {
  window.addEventListener(THEME_EVENT, onChange);
  return () => window.removeEventListener(THEME_EVENT, onChange);
}

function shownMode(): "dark" | "light" {
  return document.documentElement.classList.contains("dark") ? "dark" : "light";
}

export function useThemeMode(): "dark" | "light" {
  return useSyncExternalStore(subscribeTheme, shownMode, () => "dark");
}
