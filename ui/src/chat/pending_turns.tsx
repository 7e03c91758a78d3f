// The messages queued for a running answer, under it as the user turns they are about to become: each can be
// changed or taken back until the answer takes it (the core then refuses, and the message shows in the answer).

import { useState } from "preact/hooks";
import type { QueuedUserMessage } from "@morvane/commands";
import { Icon } from "../icons/icons";
import { EditBox } from "./message_view";

export function PendingTurns({ messages, onEdit, onRemove }: {
  messages: QueuedUserMessage[];
  onEdit(id: string, text: string): Promise<boolean>;
  onRemove(id: string): Promise<boolean>;
}) {
  const [editing, setEditing] = useState("");
  const [saving, setSaving] = useState(false);
  if (!messages.length) return null;
  return (
    <section class="pending-turns" aria-label="Queued messages" data-testid="pending-turns">
      {messages.map((message) => (
        <article key={message.id} class="message user pending" data-testid="pending-turn">
          {editing === message.id ? (
            <EditBox initial={message.text} busy={saving} saveLabel="Save" onCancel={() => setEditing("")} onSave={(text) => {
              setSaving(true);
              void onEdit(message.id, text).then(() => {
                setSaving(false);
                setEditing("");
              });
            }} />
          ) : (
            <>
              <div class="user-text">{message.text}</div>
              <footer class="pending-note">
                <Icon name="clock" size={14} />
                <span>Queued: the answer reads it at its next step</span>
                <button type="button" class="link" onClick={() => setEditing(message.id)}>Edit</button>
                <button type="button" class="link" onClick={() => void onRemove(message.id)}>Remove</button>
              </footer>
            </>
          )}
        </article>
      ))}
    </section>
  );
}
