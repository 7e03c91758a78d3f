import { useEffect, useRef, useState } from "preact/hooks";
import type { Transport } from "../transport";
import { groupMessages, groupOfChat, postToGroup, type GroupChat, type GroupChatMessage } from "./sub_agents";

// The group chat of the open chat, beside it: its messages, new posts as they arrive, and a line to post as this
// chat. Nothing shows for a chat in no group.
export function GroupPanel({ transport, chatId, attempt }: {
  transport: Transport;
  chatId: string;
  attempt: <T>(work: () => Promise<T>) => Promise<T | undefined>;
}) {
  const [group, setGroup] = useState<GroupChat | null>(null);
  const [messages, setMessages] = useState<GroupChatMessage[]>([]);
  const [draft, setDraft] = useState("");
  const shown = useRef<string | null>(null);

  useEffect(() => {
    let current = true;
    setGroup(null);
    setMessages([]);
    shown.current = null;
    if (!chatId) return;
    void attempt(async () => {
      const found = await groupOfChat(transport, chatId);
      if (!current || !found) return;
      const list = await groupMessages(transport, found.id);
      if (!current) return;
      shown.current = found.id;
      setGroup(found);
      setMessages(list);
    });
    return () => {
      current = false;
    };
  }, [attempt, transport, chatId]);

  // A chat joins a group when it spawns its first sub-agent: the panel appears with that post.
  useEffect(() => {
    const stop = transport.listen("group-chat-message", (message) => {
      if (message.groupId !== shown.current) return;
      setMessages((all) => (all.some((m) => m.id === message.id) ? all : [...all, message]));
    });
    const spawned = transport.listen("sub-agent-spawned", (event) => {
      if (event.parentChatId !== chatId || shown.current) return;
      void attempt(async () => {
        const found = await groupOfChat(transport, chatId);
        if (!found) return;
        shown.current = found.id;
        setGroup(found);
        setMessages(await groupMessages(transport, found.id));
      });
    });
    return () => {
      stop.then((unlisten) => unlisten());
      spawned.then((unlisten) => unlisten());
    };
  }, [attempt, transport, chatId]);

  if (!group) return null;
  const post = async (e: Event) => {
    e.preventDefault();
    const text = draft;
    if (!text.trim()) return;
    const posted = await attempt(() => postToGroup(transport, group.id, chatId, text));
    if (posted !== undefined) setDraft("");
  };
  return (
    <aside class="group-panel" aria-label="Group chat" data-testid="group-panel">
      <h2>{group.name}</h2>
      <ol class="group-messages">
        {messages.map((message) => (
          <li key={message.id} class={message.isSystem ? "system" : ""}>
            <strong>{message.senderName ?? message.senderChatId}</strong> {message.message}
          </li>
        ))}
      </ol>
      <form onSubmit={post}>
        <input aria-label="Message to the group" value={draft} onInput={(e) => setDraft((e.target as HTMLInputElement).value)} />
        <button type="submit">Post</button>
      </form>
    </aside>
  );
}
