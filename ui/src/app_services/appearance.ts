// Choices of this machine's window that live in the page's local storage (shared by every window of the origin):
// the theme, the text size and keeping the machine awake while an answer streams. Each is a store, so the Settings
// window and the views that act on a choice see the same value.

import { createStore } from "../store";
import { applyTextSize, applyTheme, storedTextSize, storedTheme, TEXT_SIZE_KEY, THEME_KEY } from "./theme";
import type { Transport } from "../transport";

export const THEMES = ["dark", "light", "parchment", "system"] as const;
export const TEXT_SIZES: readonly [string, string][] = [
  ["small", "Small"],
  ["default", "Default"],
  ["large", "Large"],
  ["larger", "Larger"],
];

function stored(key: string, fallback: string): string {
  try {
    return localStorage.getItem(key) ?? fallback;
  } catch {
    return fallback;
  }
}

function keep(key: string, value: string) {
  try {
    localStorage.setItem(key, value);
  } catch {
    // storage refused: the choice lasts for this page only
  }
}

export const theme = createStore(storedTheme());
export const textSize = createStore(storedTextSize());
export const keepAwake = createStore(stored("prevent_sleep", "true") === "true");

// Keeps each choice when it changes and applies theme and text size to this page (and the theme to its window).
export function followAppearance(transport: Transport) {
  const stops = [
    theme.subscribe((value) => {
      keep(THEME_KEY, value);
      void applyTheme(transport, value);
    }),
    textSize.subscribe((value) => {
      keep(TEXT_SIZE_KEY, value);
      applyTextSize(value);
    }),
    keepAwake.subscribe((value) => keep("prevent_sleep", String(value))),
  ];
  return () => stops.forEach((stop) => stop());
}
