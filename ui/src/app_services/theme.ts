// Every window follows the theme chosen in the main window: the choice is kept in local storage, which all windows
// of the page's origin share, and each window applies it to its page and, through `set_theme`, to its own native
// window (the command acts on the window that calls it).

import "./theme.css";
import type { Transport } from "../transport";

export const THEME_KEY = "theme";

export function applyTheme(transport: Transport, theme: string) {
  document.documentElement.dataset.theme = theme;
  return transport.invoke("set_theme", { theme }).catch(() => undefined);
}

export function storedTheme(): string {
  try {
    return localStorage.getItem(THEME_KEY) ?? "dark";
  } catch {
    return "dark";
  }
}

// Applies the stored theme now and whenever another window changes it.
export function followTheme(transport: Transport) {
  void applyTheme(transport, storedTheme());
  window.addEventListener("storage", (event) => {
    if (event.key === THEME_KEY && event.newValue) void applyTheme(transport, event.newValue);
  });
}
