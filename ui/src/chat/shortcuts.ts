// Keyboard shortcuts of the main window, the sheet that lists them, and the desktop menus' accelerators for the same
// actions. In the desktop the menus take their keys before the page; in a browser the page acts on the keys the
// browser lets through.

import { useEffect, useRef } from "preact/hooks";

export type Shortcut =
  | "newChat"
  | "search"
  | "settings"
  | "toggleSidebar"
  | "shortcuts"
  | "stop"
  | "focusComposer"
  | "previousBranch"
  | "nextBranch";

export const SHORTCUTS: readonly [string, string][] = [
  ["Ctrl+N", "New chat"],
  ["Ctrl+K", "Search chats"],
  ["Ctrl+B", "Show or hide the sidebar"],
  ["Ctrl+,", "Settings"],
  ["Ctrl+/", "This list of shortcuts"],
  ["Ctrl+= / Ctrl+- / Ctrl+0", "Zoom in, out, back to normal (desktop window)"],
  ["Enter", "Send (Shift+Enter: new line)"],
  ["Escape", "Stop the running answer; close a dialog"],
  ["Alt+[ / Alt+]", "Previous / next branch of the last answer"],
  ["Alt+M", "Focus the message box"],
];

type Keys = Pick<KeyboardEvent, "key" | "code" | "altKey" | "ctrlKey" | "metaKey" | "shiftKey">;

export function shortcutFor(event: Keys): Shortcut | null {
  if (event.ctrlKey || event.metaKey) {
    if (event.altKey) return null;
    // By physical key, so a layout whose letters differ still finds them; "/" and "," by character as well, since
    // some layouts put them behind Shift.
    switch (event.code) {
      case "KeyN":
        return event.shiftKey ? null : "newChat";
      case "KeyK":
        return event.shiftKey ? null : "search";
      case "KeyB":
        return event.shiftKey ? null : "toggleSidebar";
      case "Comma":
        return "settings";
      case "Slash":
        return "shortcuts";
    }
    if (event.key === ",") return "settings";
    if (event.key === "/") return "shortcuts";
    return null;
  }
  if (!event.altKey) return event.key === "Escape" && !event.shiftKey ? "stop" : null;
  // With Alt held, some layouts turn the letters into other characters. Alt+N and Alt+K stay for browsers, which
  // keep Ctrl+N for themselves.
  switch (event.code) {
    case "KeyN":
      return "newChat";
    case "KeyK":
      return "search";
    case "KeyM":
      return "focusComposer";
    case "BracketLeft":
      return "previousBranch";
    case "BracketRight":
      return "nextBranch";
  }
  return null;
}

export function useShortcuts(actions: Record<Shortcut, () => void>) {
  const current = useRef(actions);
  current.current = actions;
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.isComposing || event.defaultPrevented) return;
      const shortcut = shortcutFor(event);
      if (!shortcut) return;
      event.preventDefault();
      current.current[shortcut]();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
}
