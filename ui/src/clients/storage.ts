// Chat storage's commands for the panels: the trash, storage sizes, recovery of stuck messages, a message's stored
// data and its diagnostics, and export.

import type { StoredMessage } from "../chat/branches";
import type { Transport } from "../transport";

export interface ChatStorageSize {
  messagesBytes: number;
  diagnosticsBytes: number;
  blobsBytes: number;
  totalBytes: number;
  messageCount: number;
  diagnosticChunkCount: number;
  blobCount: number;
}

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
    return this.transport.invoke<StoredMessage[]>("get_deleted_messages_lightweight", { chatId });
  }

  // Restores a message and moves the chat's current leaf onto it (the main window follows through "tree-update").
  restore(chatId: string, messageId: string) {
    return this.transport.invoke("restore_message", { chatId, messageId });
  }

  deleteForever(chatId: string, messageIds: string[]) {
    return this.transport.invoke("delete_messages_permanent", { chatId, messageIds });
  }

  storageSize(chatId: string) {
    return this.transport.invoke<ChatStorageSize>("get_chat_storage_size", { chatId });
  }

  // Messages left "streaming" by a run that no longer exists are marked as failed; answers how many.
  recoverStuck() {
    return this.transport.invoke<number>("recover_stuck_messages");
  }

  // The chat's messages without their heavy parts (each marked "_dataLoaded": false).
  messages(chatId: string) {
    return this.transport.invoke<{ messages: StoredMessage[]; deletedMessages: StoredMessage[] }>("get_messages_lightweight", { chatId, includeDeleted: false });
  }

  messageData(chatId: string, messageId: string) {
    return this.transport.invoke<MessageData>("get_message_data", { chatId, messageId });
  }

  diagnosticChunks(chatId: string, messageId: string, step: number) {
    return this.transport.invoke<unknown[] | null>("get_diagnostic_chunks", { chatId, messageId, step });
  }

  diagnosticPayload(chatId: string, messageId: string, step: number) {
    return this.transport.invoke<unknown>("get_diagnostic_payload", { chatId, messageId, step });
  }

  exportMarkdown(chatId: string) {
    return this.transport.invoke<string>("export_chat_as_markdown", { chatId });
  }

  exportJson(chatId: string) {
    return this.transport.invoke<string>("export_chat_as_json", { chatId });
  }
}
