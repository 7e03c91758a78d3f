import { describe, expect, it } from "vitest";
import { exportName, saveExport } from "./chat_tools";
import { Transport, type Carrier } from "../transport";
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
    [keys("k", "KeyK", { alt: true }), "search"],
    [keys("m", "KeyM", { alt: true }), "focusComposer"],
    [keys("n", "KeyN", { ctrl: true }), "newChat"],
    [keys("n", "KeyN", { meta: true }), "newChat"],
    [keys("N", "KeyN", { ctrl: true, shift: true }), null],
    [keys("k", "KeyK", { ctrl: true }), "search"],
    [keys("b", "KeyB", { ctrl: true }), "toggleSidebar"],
    [keys(",", "Comma", { ctrl: true }), "settings"],
    // A layout with "/" behind Shift: the character decides.
    [keys("/", "Digit7", { ctrl: true, shift: true }), "shortcuts"],
    [keys("/", "Slash", { ctrl: true }), "shortcuts"],
    [keys("c", "KeyC", { ctrl: true }), null],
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

describe("export through the save dialog", () => {
  it.each([
    ["✓ Saved 'Chat.md'\n  Path: /home/ada/Chat.md\n  Size: 12 bytes", "/home/ada/Chat.md"],
    ["Save cancelled by user.", null],
    ['{"message":"User cancelled the save dialog.","path":null,"status":"cancelled"}', null],
    ['{"filename":"Chat.md","path":"/home/ada/Chat.md","size":12,"status":"success"}', "/home/ada/Chat.md"],
  ])("desktop: %j", async (said, chosen) => {
    const calls: [string, unknown][] = [];
    const carrier: Carrier = {
      invoke: async (command, args) => (calls.push([command, args]), { content: [{ type: "text", text: said }] }),
      listen: async () => () => undefined,
      emit: async () => undefined,
      openChannel: () => ({ reference: null, close: () => undefined }),
    };
    window.__MORVANE__ = {} as never;
    try {
      expect(await saveExport(new Transport(carrier), "Chat.md", "md", "# Chat")).toBe(chosen);
    } finally {
      delete window.__MORVANE__;
    }
    expect(calls).toEqual([["call_mcp_tool", {
      name: "save_as",
      args: { content: "# Chat", filename: "Chat.md", title: "Export chat", filters: [{ name: "Markdown", extensions: ["md"] }] },
      workspacePath: "",
      workspaceProfileId: 1,
      chatId: null,
    }]]);
  });
});
