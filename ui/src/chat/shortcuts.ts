// Keyboard shortcuts of the main window. Alt combinations, because the browser keeps most Ctrl ones for itself.

import { useEffect, useRef } from "preact/hooks";

export type Shortcut = "newChat" | "stop" | "focusChats" | "focusComposer" | "previousBranch" | "nextBranch";

export const SHORTCUTS: readonly [string, string][] = [
  ["Alt+N", "new chat"],
  ["Enter", "send (Shift+Enter: new line)"],
  ["Escape", "stop the running answer"],
  ["Alt+[ / Alt+]", "previous / next branch of the last answer"],
  ["Alt+K", "focus the chat list"],
  ["Alt+M", "focus the message box"],
];

type Keys = Pick<KeyboardEvent, "key" | "code" | "altKey" | "ctrlKey" | "metaKey" | "shiftKey">;

export function shortcutFor(event: Keys): Shortcut | null {
  if (event.ctrlKey || event.metaKey) return null;
  if (!event.altKey) return event.key === "Escape" && !event.shiftKey ? "stop" : null;
  // By physical key: with Alt held, some layouts turn the letters into other characters.
  switch (event.code) {
    case "KeyN":
      return "newChat";
    case "KeyK":
      return "focusChats";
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
      if (event.isComposing) return;
      const shortcut = shortcutFor(event);
      if (!shortcut) return;
      event.preventDefault();
      current.current[shortcut]();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
}
