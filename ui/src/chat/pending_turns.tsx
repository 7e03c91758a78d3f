// The messages queued for a running answer, under it as the user turns they are about to become: each can be
// changed or taken back until the answer takes it (the core then refuses, and the message shows in the answer).
// Edit holds the message back from the answer while it is edited, so the answer never takes the old text from under
// the edit; Save or Cancel lets it wait again (or sends it back into the box when the answer ended meanwhile). What
// is typed is never dropped: an edit whose message went away stays open, and a text the core refused goes into the
// box.

import { useState } from "preact/hooks";
import type { QueuedUserMessage } from "@morvane/commands";
import { Icon } from "../icons/icons";
import { EditBox } from "./message_view";

export function PendingTurns({ messages, onHold, onEdit, onRemove, onKeep }: {
  messages: QueuedUserMessage[];
  onHold(id: string): Promise<boolean>;
  // Ends the edit with `text`; false when the core refused it.
  onEdit(id: string, text: string): Promise<boolean>;
  onRemove(id: string): Promise<boolean>;
  // A text that has no other place to go: into the message box.
  onKeep(text: string): void;
}) {
  // The message edited on this page, with its text as the edit began (Cancel ends the edit with it).
  const [editing, setEditing] = useState<{ id: string; text: string } | null>(null);
  const [saving, setSaving] = useState(false);
  const shown: QueuedUserMessage[] = editing && !messages.some((message) => message.id === editing.id) ? [...messages, editing] : messages;
  if (!shown.length) return null;
  const edit = async (message: QueuedUserMessage) => {
    if (await onHold(message.id)) setEditing({ id: message.id, text: message.text });
  };
  const end = async (id: string, text: string, typed: boolean) => {
    setSaving(true);
    const done = await onEdit(id, text);
    setSaving(false);
    setEditing(null);
    if (!done && typed) onKeep(text);
  };
  return (
    <section class="pending-turns" aria-label="Queued messages" data-testid="pending-turns">
      {shown.map((message) => (
        <article key={message.id} class="message user pending" data-testid="pending-turn">
          {editing?.id === message.id ? (
            <EditBox initial={message.text} busy={saving} saveLabel="Save" onCancel={() => void end(message.id, editing.text, false)}
              onSave={(text) => void end(message.id, text, true)} />
          ) : (
            <>
              <div class="user-text">{message.text}</div>
              <footer class="pending-note">
                <Icon name="clock" size={14} />
                <span>{message.editing ? "Being edited: the answer reads it once the edit is saved" : "Queued: the answer reads it at its next step"}</span>
                <button type="button" class="link" onClick={() => void edit(message)}>Edit</button>
                <button type="button" class="link" onClick={() => void onRemove(message.id)}>Remove</button>
              </footer>
            </>
          )}
        </article>
      ))}
    </section>
  );
}
