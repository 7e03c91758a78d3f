// Chat storage's commands for the panels: the trash, storage sizes, recovery of stuck messages, a message's stored
// data and its diagnostics, and export.

import { call } from "../commands";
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
    return (call(this.transport, "get_deleted_messages_lightweight", { chatId }) as Promise<StoredMessage[]>);
  }

  // Restores a message and moves the chat's current leaf onto it (the main window follows through "tree-update").
  restore(chatId: string, messageId: string) {
    return call(this.transport, "restore_message", { chatId, messageId });
  }

  deleteForever(chatId: string, messageIds: string[]) {
    return call(this.transport, "delete_messages_permanent", { chatId, messageIds });
  }

  storageSize(chatId: string) {
    return (call(this.transport, "get_chat_storage_size", { chatId }) as Promise<ChatStorageSize>);
  }

  // Messages left "streaming" by a run that no longer exists are marked as failed; answers how many.
  recoverStuck() {
    return (call(this.transport, "recover_stuck_messages") as Promise<number>);
  }

  // The chat's messages without their heavy parts (each marked "_dataLoaded": false).
  messages(chatId: string) {
    return (call(this.transport, "get_messages_lightweight", { chatId, includeDeleted: false }) as Promise<{ messages: StoredMessage[]; deletedMessages: StoredMessage[] }>);
  }

  messageData(chatId: string, messageId: string) {
    return (call(this.transport, "get_message_data", { chatId, messageId }) as Promise<MessageData>);
  }

  diagnosticChunks(chatId: string, messageId: string, step: number) {
    return (call(this.transport, "get_diagnostic_chunks", { chatId, messageId, step }) as Promise<unknown[] | null>);
  }

  diagnosticPayload(chatId: string, messageId: string, step: number) {
    return (call(this.transport, "get_diagnostic_payload", { chatId, messageId, step }) as Promise<unknown>);
  }

  exportMarkdown(chatId: string) {
    return (call(this.transport, "export_chat_as_markdown", { chatId }) as Promise<string>);
  }

  exportJson(chatId: string) {
    return (call(this.transport, "export_chat_as_json", { chatId }) as Promise<string>);
  }
}
