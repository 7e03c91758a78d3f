// A chat's workspace profile: stored in the chat's record, and connected ahead of use when the chat is loaded.

import { call, type CommandArgs } from "../commands";
import type { Transport } from "../transport";

// The profile id a chat's record names, as a number; null when it names none or not a number.
export function chatProfileId(chat: { workspaceProfileId?: unknown } | undefined): number | null {
  const value = chat?.workspaceProfileId;
  if (value == null || value === "") return null;
  const id = typeof value === "number" ? value : typeof value === "string" && /^-?\d+$/.test(value.trim()) ? Number(value) : NaN;
  return Number.isInteger(id) ? id : null;
}

type ChatRecord = CommandArgs["put_chat_metadata"]["chat"];

// Writes the chat's record whole with `fields` changed. The record is read fresh first.
export async function storeChatFields(transport: Transport, chatId: string, fields: Partial<ChatRecord>) {
  const rows = await call(transport, "get_chat_summaries");
  const row = rows.find((chat) => chat.id === chatId);
  if (!row) return;
  const { messageCount: _count, ...stored } = row;
  await call(transport, "put_chat_metadata", { chat: { ...stored, ...fields } as ChatRecord });
}

// Writes the chat's record whole with the picked profile (none for "").
export function storeChatProfile(transport: Transport, chatId: string, profileId: string) {
  return storeChatFields(transport, chatId, { workspaceProfileId: profileId || null });
}

// Opens the SSH connection of the chat's profile before the first tool needs it. Nobody waits for it; a failure only
// reaches the debug log.
export function prewarmChatProfile(transport: Transport, chat: { workspaceProfileId?: unknown } | undefined) {
  const id = chatProfileId(chat);
  if (id == null) return;
  call(transport, "prewarm_remote_executor", { workspaceProfileId: id }).catch((failure) => console.debug("prewarm of workspace profile", id, "failed:", failure));
}
