// The chat's deleted messages: restore one (the main window moves to it), delete one for good, or empty the
// chat's trash. Deleting for good asks first and says what is lost.

import { useCallback, useEffect, useMemo, useState } from "preact/hooks";
import type { StoredMessage } from "../../chat/branches";
import { MarkdownView } from "../../chat/markdown_view";
import { StorageClient } from "../../clients/storage";
import { formatTime } from "../format";
import type { PanelProps } from "../panel_props";

// The start of a message, rendered as the conversation shows it.
function preview(message: StoredMessage): string {
  const text = String(message.text ?? "").trim();
  return text.length > 400 ? text.slice(0, 400) + "…" : text;
}

export function TrashPanel({ transport, chatId, attempt }: PanelProps) {
  const client = useMemo(() => new StorageClient(transport), [transport]);
  const [items, setItems] = useState<StoredMessage[] | null>(null);
  const load = useCallback(() => attempt(async () => setItems(await client.trash(chatId))), [attempt, client, chatId]);
  useEffect(() => {
    load();
    // Another window may delete or restore: the list follows the chat's tree.
    const stop = transport.listen("tree-update", (tree) => {
      if (tree.chatId === chatId) load();
    });
    return () => void stop.then((unlisten) => unlisten());
  }, [transport, chatId, load]);

  const after = (work: () => Promise<unknown>) => attempt(work).then(load);
  const forget = (ids: string[], what: string) => {
    if (confirm(`${what} will be deleted for good and cannot be restored.`)) after(() => client.deleteForever(chatId, ids));
  };

  if (items === null) return null;
  return (
    <div class="trash" data-testid="trash">
      {items.length === 0 ? (
        <p class="empty">The trash is empty. Deleted messages of this chat appear here until they are deleted for good.</p>
      ) : (
        <>
          <div class="toolbar">
            <span class="note">{items.length === 1 ? "1 deleted message" : `${items.length} deleted messages`}</span>
            <button class="danger" onClick={() => forget(items.map((item) => item.id), `All ${items.length} deleted messages of this chat`)}>
              Empty trash
            </button>
          </div>
          <ul class="cards">
            {items.map((item) => (
              <li key={item.id} class="card">
                <div class="card-head">
                  <span class="role">{item.role === "user" ? "You" : "Answer"}</span>
                  <span class="note">{formatTime(item.timestamp)}</span>
                </div>
                <div class="preview">{preview(item) ? <MarkdownView text={preview(item)} /> : <p class="note">(no text)</p>}</div>
                <div class="actions">
                  <button onClick={() => after(() => client.restore(chatId, item.id))}>Restore</button>
                  <button class="danger" onClick={() => forget([item.id], "This message, with its diagnostics,")}>Delete forever</button>
                </div>
              </li>
            ))}
          </ul>
        </>
      )}
    </div>
  );
}
