import { describe, expect, it } from "vitest";
import { exportName } from "./chat_tools";
import { shortcutFor } from "./shortcuts";

const keys = (key: string, code: string, mods: { alt?: boolean; ctrl?: boolean; meta?: boolean; shift?: boolean } = {}) =>
  ({ key, code, altKey: !!mods.alt, ctrlKey: !!mods.ctrl, metaKey: !!mods.meta, shiftKey: !!mods.shift });

describe("shortcuts", () => {
  it.each([
    [keys("n", "KeyN", { alt: true }), "newChat"],
    // Alt turns letters into other characters on some layouts: the physical key decides.
    [keys("ñ", "KeyN", { alt: true }), "newChat"],
    [keys("Escape", "Escape"), "stop"],
    [keys("[", "BracketLeft", { alt: true }), "previousBranch"],
    [keys("]", "BracketRight", { alt: true }), "nextBranch"],
    [keys("k", "KeyK", { alt: true }), "focusChats"],
    [keys("m", "KeyM", { alt: true }), "focusComposer"],
    [keys("n", "KeyN"), null],
    [keys("n", "KeyN", { alt: true, ctrl: true }), null],
    [keys("Escape", "Escape", { shift: true }), null],
  ])("%j", (event, shortcut) => {
    expect(shortcutFor(event)).toBe(shortcut);
  });
});

describe("export file names", () => {
  it.each([
    ["Trip to Oslo", "md", "Trip to Oslo.md"],
    ["../../etc/passwd", "json", ".. .. etc passwd.json"],
    ["a\u0000b\nc", "md", "a b c.md"],
    ["   ", "json", "chat.json"],
  ] as const)("%j", (title, extension, name) => {
    expect(exportName(title, extension)).toBe(name);
  });
});
