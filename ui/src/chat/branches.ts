// Branch navigation over the tree snapshot the core sends: which message of a place in the tree shows, and
// which arrows between its siblings can be used.

import type { Message, SiblingInfo, TreeSnapshot } from "@morvane/commands";

export type { SiblingInfo, TreeSnapshot };

// A stored message with the keys of its open remainder that the views read.
export interface StoredMessage extends Message {
  text?: string;
  // Stored as [{turn, text}], left out of the tree's light messages; "thinkingMs" says they exist.
  thoughts?: unknown;
  thinkingMs?: number;
  // The turns the thoughts came in, kept in the light form beside the time.
  thoughtTurns?: number[];
  toolCalls?: ToolStepRecord[];
  // [{turn, len}]: bytes of UTF-8 of the text before each turn's tool calls.
  textBoundaries?: unknown;
  // The answer is the model's refusal; the provider cut it at the output token limit.
  refusal?: boolean;
  cutAtTokenLimit?: boolean;
}

export interface ToolStepRecord {
  id: string;
  name: string;
  args: unknown;
  result?: unknown;
  resultDisplay?: string | null;
  // The model's turn the call came in.
  turn?: number;
}

export interface BranchArrows {
  // 1-based position shown to the user, and the number of siblings.
  position: number;
  count: number;
  previous: string | null;
  next: string | null;
}

// The arrows of one message of the active path; null when it has no sibling to switch to. The core's index can
// disagree with the list (it is 0 when the message is not among its siblings): the message's own place wins.
export function branchArrows(map: Record<string, SiblingInfo> | null | undefined, messageId: string): BranchArrows | null {
  const info = map?.[messageId];
  if (!info || info.siblings.length < 2) return null;
  let index = info.siblings.indexOf(messageId);
  if (index < 0) index = Math.min(Math.max(info.currentIndex, 0), info.siblings.length - 1);
  return {
    position: index + 1,
    count: info.siblings.length,
    previous: index > 0 ? info.siblings[index - 1] : null,
    next: index + 1 < info.siblings.length ? info.siblings[index + 1] : null,
  };
}

// Stored messages as the views read them: the keys of their remainder are the ones the core writes.
export function storedMessages(messages: Message[]): StoredMessage[] {
  return messages as StoredMessage[];
}

// The messages the chat view shows: the active path, root first, without deleted rows.
export function visibleMessages(snapshot: TreeSnapshot | null): StoredMessage[] {
  if (!snapshot) return [];
  return storedMessages(snapshot.activePath.filter((message) => !message.is_deleted));
}
