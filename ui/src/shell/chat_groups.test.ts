// @vitest-environment node
import { describe, expect, it } from "vitest";
import type { ChatRow } from "../chat/client";
import { groupChats, groupName } from "./chat_groups";

// Noon of a fixed local day, so the day boundaries are those of the machine's own clock.
const now = new Date(2026, 2, 10, 12, 0, 0).getTime();
const at = (days: number, hours = 0) => new Date(2026, 2, 10 - days, hours, 30).getTime();
const row = (id: string, updatedAt: number, extra: Partial<ChatRow> = {}): ChatRow =>
  ({ id, title: id, updatedAt, currentLeafId: null, lastInteractionId: null, activeCacheName: null, workspaceProfileId: null, ...extra });

describe("chat groups", () => {
  it.each([
    ["just after midnight", at(0, 0), "Today"],
    ["late yesterday", at(1, 23), "Yesterday"],
    ["early yesterday", at(1, 0), "Yesterday"],
    ["two days ago", at(2, 12), "Previous 7 days"],
    ["seven days ago", at(7, 1), "Previous 7 days"],
    ["eight days ago", at(8, 23), "Older"],
    ["a time in the future", now + 3600_000, "Today"],
  ])("%s is %s", (_, time, name) => expect(groupName(time, now)).toBe(name));

  it("orders groups newest first and keeps a sub-agent under its parent, in the parent's group", () => {
    const chats = [row("old", at(30)), row("child", at(0), { parentChatId: "parent" }), row("parent", at(3)), row("today", at(0, 9))];
    expect(groupChats(chats, now).map((g) => [g.name, g.chats.map((c) => (c.child ? "↳" : "") + c.chat.id)])).toEqual([
      ["Today", ["today"]],
      ["Previous 7 days", ["parent", "↳child"]],
      ["Older", ["old"]],
    ]);
  });

  it("keeps a chat whose title or text matches, and lists a sub-agent whose parent did not match on its own", () => {
    const chats = [row("Rust build notes", at(0)), row("Groceries", at(0)), row("Trip", at(2)), row("child", at(2), { parentChatId: "Trip" })];
    const found = groupChats(chats, now, "  rust ", new Set(["child"]));
    expect(found.map((g) => [g.name, g.chats.map((c) => c.chat.id)])).toEqual([
      ["Today", ["Rust build notes"]],
      ["Previous 7 days", ["child"]],
    ]);
  });
});
