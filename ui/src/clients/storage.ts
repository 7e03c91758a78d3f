// Chat storage's commands for the panels: the trash, storage sizes, recovery of stuck messages, a message's stored
// data and its diagnostics, and export.

import { call } from "../commands";
import type { Transport } from "../transport";
import type { ChatStorageSize } from "@morvane/commands";

export type { ChatStorageSize };

// The heavy part of a stored message, read when it is shown.
export interface MessageData {
  parts?: unknown;
  logs?: unknown;
  thoughts?: unknown;
  thoughtText?: unknown;
  uiFilesData?: unknown;
  diagnostics?: unknown;
  [key: string]: unknown;
}

export class StorageClient {
  constructor(private readonly transport: Transport) {}

  trash(chatId: string) {
    return call(this.transport, "get_deleted_messages_lightweight", { chatId });
  }

  // Restores a message and moves the chat's current leaf onto it (the main window follows through "tree-update").
  restore(chatId: string, messageId: string) {
    return call(this.transport, "restore_message", { chatId, messageId });
  }

  deleteForever(chatId: string, messageIds: string[]) {
    return call(this.transport, "delete_messages_permanent", { chatId, messageIds });
  }

  storageSize(chatId: string) {
    return call(this.transport, "get_chat_storage_size", { chatId });
  }

  // Messages left "streaming" by a run that no longer exists are marked as failed; answers how many.
  recoverStuck() {
    return call(this.transport, "recover_stuck_messages");
  }

  // The chat's messages without their heavy parts (each marked "_dataLoaded": false).
  messages(chatId: string) {
    return call(this.transport, "get_messages_lightweight", { chatId, includeDeleted: false });
  }

  // The core answers the stored data as it was written (any JSON object), or null.
  messageData(chatId: string, messageId: string) {
    return call(this.transport, "get_message_data", { chatId, messageId }) as Promise<MessageData | null>;
  }

  diagnosticChunks(chatId: string, messageId: string, step: number) {
    return call(this.transport, "get_diagnostic_chunks", { chatId, messageId, step }) as Promise<unknown[] | null>;
  }

  diagnosticPayload(chatId: string, messageId: string, step: number) {
    return call(this.transport, "get_diagnostic_payload", { chatId, messageId, step });
  }

  exportMarkdown(chatId: string) {
    return call(this.transport, "export_chat_as_markdown", { chatId });
  }

  exportJson(chatId: string) {
    return call(this.transport, "export_chat_as_json", { chatId });
  }
}
