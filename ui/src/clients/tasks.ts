// The task list's commands for the Tasks panel, and the queue of messages typed while an answer streams.

import { call } from "../commands";
import type { Transport } from "../transport";
import type { QueueMessageResult, Task } from "@morvane/commands";

export type { Task, QueueMessageResult };

export class TasksClient {
  constructor(private readonly transport: Transport) {}

  list(chatId: string) {
    return call(this.transport, "get_tasks", { chatId });
  }
  create(chatId: string, title: string, description: string | null, parentId: string | null) {
    return call(this.transport, "create_task", { chatId, title, description, parentId });
  }
  update(taskId: string, title: string, description: string) {
    return call(this.transport, "update_task", { taskId, title, description });
  }
  setStatus(taskId: string, status: string, skipReason: string | null) {
    return call(this.transport, "update_task_status", { taskId, status, skipReason });
  }
  remove(taskId: string) {
    return call(this.transport, "delete_task", { taskId });
  }
  clearDone(chatId: string) {
    return call(this.transport, "clear_tasks_by_status", { chatId, status: "completed,skipped" }) as Promise<{ message: string }>;
  }
  clearAll(chatId: string) {
    return call(this.transport, "clear_tasks", { chatId }) as Promise<{ message: string }>;
  }
  export(chatId: string, workspacePath: string | null) {
    return call(this.transport, "export_tasks_to_markdown", { chatId, workspacePath, clearCompleted: false }) as Promise<{ message: string }>;
  }
}

export function queueUserMessage(transport: Transport, chatId: string, text: string, model: string | null) {
  return call(transport, "queue_user_message", { params: { chatId, text, model } });
}

// What waits for a chat's answer; while none runs, what waited comes back in `returned` for this page's box.
export function getQueuedMessages(transport: Transport, chatId: string) {
  return call(transport, "get_queued_messages", { chatId });
}

// A waiting message kept from the answer while the person edits it; refused once the answer has taken it.
export function holdQueuedMessage(transport: Transport, chatId: string, id: string) {
  return call(transport, "hold_queued_message", { chatId, id });
}

// A waiting message changed (which ends its edit) or taken back by the person; refused once the answer has taken it.
// Changed after the answer has ended, it comes back in the event's `returned`.
export function updateQueuedMessage(transport: Transport, chatId: string, id: string, text: string) {
  return call(transport, "update_queued_message", { chatId, id, text });
}

export function removeQueuedMessage(transport: Transport, chatId: string, id: string) {
  return call(transport, "remove_queued_message", { chatId, id });
}
