// Every window follows the theme and text size chosen in the main window: the choice is kept in local storage, which all windows
// of the page's origin share, and each window applies it to its page and, through `set_theme`, to its own native
// window (the command acts on the window that calls it).

import { call } from "../commands";
import "./theme.css";
import type { Transport } from "../transport";

export const THEME_KEY = "theme";
export const TEXT_SIZE_KEY = "text_size";
const TEXT_PIXELS: Record<string, number> = { small: 13, default: 15, large: 17, larger: 19 };

// Sizes the root font; everything sized in em or rem follows.
export function applyTextSize(size: string) {
  document.documentElement.style.fontSize = `${TEXT_PIXELS[size] ?? TEXT_PIXELS.default}px`;
}

export function storedTextSize(): string {
  try {
    return localStorage.getItem(TEXT_SIZE_KEY) ?? "default";
  } catch {
    return "default";
  }
}

// "As the system" shows the light or dark theme as the desktop prefers (the browser's colour scheme, which the desktop
// window takes from the desktop), and changes with it.
const PREFERS_LIGHT = "(prefers-color-scheme: light)";
let chosen = "dark";
let following = false;

function shownTheme(theme: string, prefersLight: boolean): string {
  return theme === "system" ? (prefersLight ? "light" : "dark") : theme;
}

function showTheme() {
  const light = typeof matchMedia === "function" && matchMedia(PREFERS_LIGHT).matches;
  document.documentElement.dataset.theme = shownTheme(chosen, light);
}

export function applyTheme(transport: Transport, theme: string) {
  chosen = theme;
  showTheme();
  if (!following && typeof matchMedia === "function") {
    following = true;
    matchMedia(PREFERS_LIGHT).addEventListener("change", showTheme);
  }
  return call(transport, "set_theme", { theme }).catch(() => undefined);
}

export function storedTheme(): string {
  try {
    return localStorage.getItem(THEME_KEY) ?? "dark";
  } catch {
    return "dark";
  }
}

// Applies the stored theme and text size now and whenever another window changes them.
export function followTheme(transport: Transport) {
  void applyTheme(transport, storedTheme());
  applyTextSize(storedTextSize());
  window.addEventListener("storage", (event) => {
    if (event.key === THEME_KEY && event.newValue) void applyTheme(transport, event.newValue);
    if (event.key === TEXT_SIZE_KEY && event.newValue) applyTextSize(event.newValue);
  });
}
