// The sidebar's chat list: chats found by a search, and grouped by the day of their last change (Today, Yesterday,
// Previous 7 days, Older), each group newest first with every sub-agent right under its parent.

import type { ChatRow } from "../chat/client";

export interface ListedChat {
  chat: ChatRow;
  child: boolean;
}

export interface ChatGroup {
  name: string;
  chats: ListedChat[];
}

// The group of a time, by calendar days of the local clock: an hour after midnight is "Today", not "Yesterday".
// Days are counted on the calendar, not in 24-hour steps, so a change of summer time moves no boundary.
export function groupName(updatedAt: number, now: number): string {
  const midnight = (daysBack: number) => {
    const day = new Date(now);
    day.setHours(0, 0, 0, 0);
    day.setDate(day.getDate() - daysBack);
    return day.getTime();
  };
  if (updatedAt >= midnight(0)) return "Today";
  if (updatedAt >= midnight(1)) return "Yesterday";
  if (updatedAt >= midnight(7)) return "Previous 7 days";
  return "Older";
}

// Top-level chats in their order, each followed by its sub-agents; a sub-agent whose parent is gone is listed alone.
function ordered(chats: ChatRow[]): ListedChat[] {
  const ids = new Set(chats.map((chat) => chat.id));
  const list: ListedChat[] = [];
  for (const chat of chats) {
    const parent = typeof chat.parentChatId === "string" ? chat.parentChatId : null;
    if (parent && ids.has(parent)) continue;
    list.push({ chat, child: parent !== null });
    for (const child of chats) if (child.parentChatId === chat.id) list.push({ chat: child, child: true });
  }
  return list;
}

// `matches` holds the ids of chats whose text matched the query on the core's side; a title matches here. An empty
// query keeps every chat. A sub-agent goes with its parent's group, so a family is never split.
export function groupChats(chats: ChatRow[], now: number, query = "", matches: { has(id: string): boolean } = new Set()): ChatGroup[] {
  const wanted = query.trim().toLowerCase();
  const kept = wanted ? chats.filter((chat) => chat.title.toLowerCase().includes(wanted) || matches.has(chat.id)) : chats;
  const sorted = [...kept].sort((a, b) => (b.updatedAt ?? 0) - (a.updatedAt ?? 0));
  const ids = new Set(sorted.map((chat) => chat.id));
  const groups: ChatGroup[] = [];
  for (const listed of ordered(sorted)) {
    const parent = listed.child && ids.has(listed.chat.parentChatId as string);
    const name = parent ? groups.at(-1)!.name : groupName(listed.chat.updatedAt ?? 0, now);
    const last = groups.at(-1);
    if (last?.name === name) last.chats.push(listed);
    else groups.push({ name, chats: [listed] });
  }
  return groups;
}
