// Branch navigation over the tree snapshot the core sends: which message of a place in the tree shows, and
// which arrows between its siblings can be used.

import type { Message, PageToolCall, SiblingInfo, TreeSnapshot } from "@morvane/commands";

export type { SiblingInfo, TreeSnapshot };

// A stored message as the views read it: the core's record names the members of its data that draw an answer (its
// text, the parts the core stores, thoughts, text boundaries, and what the page keeps beside them).
export type StoredMessage = Message;

// A tool step as an earlier version's page stored it with the answer (`toolCalls`).
export type ToolStepRecord = PageToolCall;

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

// The messages the chat view shows: the active path, root first, without deleted rows.
export function visibleMessages(snapshot: TreeSnapshot | null): StoredMessage[] {
  if (!snapshot) return [];
  return snapshot.activePath.filter((message) => !message.is_deleted);
}
