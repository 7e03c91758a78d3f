// The sidebar: New chat, the search over titles and text, the chats grouped by day in a list that scrolls on its
// own, and at its foot the panels and Settings, which stay in view however many chats there are.

import { useEffect, useMemo, useState } from "preact/hooks";
import { NEW_TITLE, type ChatRow } from "../chat/client";
import { call } from "../commands";
import type { Transport } from "../transport";
import { groupChats } from "./chat_groups";
import { snippetPieces } from "./snippet";
import { Icon } from "../icons/icons";

// Typing pauses this long before the core is asked for the chats whose text matches.
const SEARCH_PAUSE_MS = 200;

// The chats whose text holds the query, each with the words around the match.
function useTextMatches(transport: Transport, query: string): ReadonlyMap<string, string> {
  const [matches, setMatches] = useState<ReadonlyMap<string, string>>(new Map());
  useEffect(() => {
    const wanted = query.trim();
    if (!wanted) return setMatches(new Map());
    let current = true;
    const timer = setTimeout(() => {
      call(transport, "search_chat_snippets", { query: wanted }).then(
        (found) => current && setMatches(new Map(found.map((match) => [match.chatId, match.snippet]))),
        () => current && setMatches(new Map()),
      );
    }, SEARCH_PAUSE_MS);
    return () => {
      current = false;
      clearTimeout(timer);
    };
  }, [transport, query]);
  return matches;
}

export function Sidebar({ transport, chats, current, onOpen, onNew, onRename, onDelete, onHide, footer, deleted = null, onUndoDelete }: {
  transport: Transport;
  chats: ChatRow[];
  current: string;
  onOpen(id: string): void;
  // A chat just deleted, which Undo brings back for a few seconds.
  deleted?: { id: string; title: string } | null;
  onUndoDelete?(): void;
  onNew(): void;
  onRename(id: string, title: string): void;
  onDelete(id: string): void;
  onHide(): void;
  footer: preact.ComponentChildren;
}) {
  const [query, setQuery] = useState("");
  const [renaming, setRenaming] = useState<{ id: string; title: string } | null>(null);
  const matches = useTextMatches(transport, query);
  const groups = useMemo(() => groupChats(chats, Date.now(), query, matches), [chats, query, matches]);
  return (
    <aside class="sidebar" aria-label="Sidebar">
      <div class="sidebar-top">
        <button class="new-chat" onClick={onNew} title="New chat (Ctrl+N)">
          <Icon name="plus" /> New chat
        </button>
        <button class="icon-button" aria-label="Hide the sidebar" title="Hide the sidebar (Ctrl+B)" onClick={onHide}>
          <Icon name="sidebar" />
        </button>
      </div>
      <input
        type="search"
        class="chat-search"
        aria-label="Search chats"
        placeholder="Search chats (Ctrl+K)"
        value={query}
        onInput={(e) => setQuery((e.target as HTMLInputElement).value)}
        onKeyDown={(e) => {
          if (e.key === "Escape" && query) {
            e.stopPropagation();
            setQuery("");
          }
        }}
      />
      <nav class="chat-list" aria-label="Chats" data-testid="chat-list">
        {groups.length === 0 && <p class="note chat-list-empty">{query.trim() ? "No chat matches." : "No chats yet."}</p>}
        {groups.map((group) => (
          <section key={group.name} aria-label={group.name}>
            <h2>{group.name}</h2>
            <ul>
              {group.chats.map(({ chat, child }) => (
                <li key={chat.id} class={[chat.id === current ? "current" : "", child ? "sub-agent" : ""].join(" ").trim()}>
                  {renaming?.id === chat.id ? (
                    <form onSubmit={(e) => { e.preventDefault(); onRename(chat.id, renaming.title.trim() || NEW_TITLE); setRenaming(null); }}>
                      <input aria-label="Chat title" value={renaming.title} autoFocus
                        onInput={(e) => setRenaming({ id: chat.id, title: (e.target as HTMLInputElement).value })}
                        onKeyDown={(e) => e.key === "Escape" && setRenaming(null)} />
                    </form>
                  ) : (
                    <button class="chat-title" title={chat.title} aria-current={chat.id === current ? "page" : undefined} onClick={() => onOpen(chat.id)}>
                      {chat.title}
                    </button>
                  )}
                  {query.trim() && matches.get(chat.id) && (
                    <span class="chat-snippet" data-testid="chat-snippet">
                      {snippetPieces(matches.get(chat.id)!, query).map((piece, index) => (piece.match ? <mark key={index}>{piece.text}</mark> : piece.text))}
                    </span>
                  )}
                  <span class="row-actions">
                    <button class="icon-button" aria-label="Rename chat" title="Rename" onClick={() => setRenaming({ id: chat.id, title: chat.title })}>
                      <Icon name="edit" />
                    </button>
                    <button class="icon-button" aria-label="Delete chat" title="Delete" onClick={() => onDelete(chat.id)}>
                      <Icon name="trash" />
                    </button>
                  </span>
                </li>
              ))}
            </ul>
          </section>
        ))}
      </nav>
      {deleted && (
        <div class="sidebar-undo" role="status" data-testid="undo-delete-chat">
          <span title={deleted.title}>Deleted “{deleted.title}”.</span>
          <button type="button" onClick={onUndoDelete}><Icon name="undo" size={14} />Undo</button>
        </div>
      )}
      <div class="sidebar-foot">{footer}</div>
    </aside>
  );
}
