// The message box: the text (Enter sends, Shift+Enter starts a new line), and under it the run mode, the provider
// and model (`controls`), then at the right attaching files (picked, dropped, or a path of the workspace) and Send,
// or Stop while the chat's answer streams; under the box the workspace (`below`). Stop takes Send's place and Queue sits in the text's corner, so a
// running answer leaves the choices the room they had. While the answer streams, Enter or Queue hands the text to
// the running loop, which takes it as its next user turn (it shows under the answer until then); a message with
// attachments waits in the box until the run ends, since only the text of a queued message reaches the loop. What a
// run ended without taking comes back into the box as a draft (`draft`), in front of anything typed since.

import type { ComponentChildren } from "preact";
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { Icon } from "../icons/icons";
import { failureText } from "../transport";
import { fromFile, fromPath, type Attachment } from "./attachments";
import { RUN_MODES, type RunMode } from "./client";
import { joinDrafts, loadDraft, saveDraft, withoutMessage } from "./drafts";

export function Composer({ chatId, busy, onSend, onQueue, draft = "", onDraftTaken, onStop, mode, onMode, inWorkspace, onError, controls, below, keyMissing = "", onAddKey }: {
  // The chat the text is typed for ("" before a new chat is stored): each keeps its own draft.
  chatId: string;
  busy: boolean;
  onSend(text: string, attachments: Attachment[]): Promise<boolean>;
  onQueue(text: string): Promise<boolean>;
  // Queued messages the chat's run ended without taking, for the box to take back.
  draft?: string;
  onDraftTaken?(): void;
  onStop(): void;
  mode: RunMode;
  onMode(mode: RunMode): void;
  // A workspace is chosen, so a path inside it can be attached.
  inWorkspace: boolean;
  onError(text: string): void;
  controls?: ComponentChildren;
  below?: ComponentChildren;
  // The name of the chosen provider while it has no key: Send says so and opens its key field instead of sending.
  keyMissing?: string;
  onAddKey?(): void;
}) {
  const [text, showText] = useState(() => loadDraft(chatId));
  // The draft is kept under the chat on screen when it changes; another chat opened shows its own, before it is drawn.
  const draftOf = useRef(chatId);
  // Messages that left the box and that the core has not acknowledged yet, by the chat they were typed for. Each
  // stays in its chat's saved draft, in front of what is typed since, until the core has it: a page that leaves
  // meanwhile (its sign-in refused after remote access was restarted) finds it in the box again.
  const sending = useRef(new Map<string, string[]>());
  const setText = (value: string | ((typed: string) => string)) =>
    showText((typed) => {
      const next = typeof value === "function" ? value(typed) : value;
      saveDraft(draftOf.current, joinDrafts(...(sending.current.get(draftOf.current) ?? []), next));
      return next;
    });
  // `value` leaves the box for the core by `deliver`, which tells whether the core took it. One that did not goes
  // back into the box, in front of what was typed since.
  const handOver = async (value: string, deliver: () => Promise<boolean>) => {
    const chat = draftOf.current;
    const of = sending.current;
    of.set(chat, [...(of.get(chat) ?? []), value]);
    setText("");
    const arrived = await deliver().catch(() => false);
    const left = of.get(chat) ?? [];
    left.splice(left.indexOf(value), 1);
    if (!left.length) of.delete(chat);
    if (chat === draftOf.current) {
      setText((typed) => (arrived ? typed : joinDrafts(value, typed)));
      return arrived;
    }
    // Another chat is on screen. The message's own chat keeps it in its draft, for when it is opened again, unless it
    // arrived; the message of a new chat that did not go belongs to the chat its send stored, which is on screen now.
    const moved = !arrived && chat === "";
    if (arrived || moved) saveDraft(chat, withoutMessage(loadDraft(chat), value));
    if (moved) setText((typed) => joinDrafts(value, typed));
    return arrived;
  };
  useLayoutEffect(() => {
    if (draftOf.current === chatId) return;
    draftOf.current = chatId;
    showText(loadDraft(chatId));
  }, [chatId]);
  const [attached, setAttached] = useState<Attachment[]>([]);
  const [path, setPath] = useState<string | null>(null);
  const picker = useRef<HTMLInputElement>(null);
  const box = useRef<HTMLTextAreaElement>(null);
  useEffect(() => {
    if (!draft) return;
    setText((typed) => [draft, typed].filter((part) => part.trim()).join("\n\n"));
    onDraftTaken?.();
    box.current?.focus();
  }, [draft, onDraftTaken]);
  const queue = async () => {
    const value = text.trim();
    if (!value || attached.length > 0) return;
    await handOver(value, () => onQueue(value));
  };
  const submit = async () => {
    const value = text, files = attached;
    if (busy) return queue();
    if (!value.trim()) return;
    if (keyMissing) return onAddKey?.();
    setAttached([]);
    if (!(await handOver(value, () => onSend(value, files)))) setAttached((added) => [...files, ...added]);
  };
  const add = async (files: FileList | null) => {
    for (const file of Array.from(files ?? [])) {
      try {
        const attachment = await fromFile(file);
        setAttached((all) => [...all, attachment]);
      } catch (failure) {
        onError(failureText(failure));
      }
    }
  };
  return (
    <div
      class="composer"
      onDragOver={(e) => {
        if (e.dataTransfer?.types.includes("Files")) e.preventDefault();
      }}
      onDrop={(e) => {
        if (!e.dataTransfer?.files.length) return;
        e.preventDefault();
        void add(e.dataTransfer.files);
      }}
    >
      <div class="composer-box">
        {(attached.length > 0 || path !== null) && (
          <div class="attachments" data-testid="attachments">
            {attached.map((file, index) => (
              <span key={index} class="chip" title={file.path ?? file.mime_type}>
                {file.name}
                <button aria-label={`Remove ${file.name}`} onClick={() => setAttached((all) => all.filter((_, i) => i !== index))}>×</button>
              </span>
            ))}
            {path !== null && (
              <form class="chip" onSubmit={(e) => {
                e.preventDefault();
                if (path.trim()) setAttached((all) => [...all, fromPath(path.trim())]);
                setPath(null);
              }}>
                <input aria-label="Workspace path" placeholder="path/in/the/workspace" value={path} onInput={(e) => setPath((e.target as HTMLInputElement).value)} />
                <button type="submit">Add</button>
              </form>
            )}
          </div>
        )}
        <div class={busy ? "composer-input queueing" : "composer-input"}>
          <textarea
            ref={box}
            aria-label="Message"
            placeholder={busy ? "Message (Enter queues it for the answer)" : "Message (Enter sends, Shift+Enter new line)"}
            value={text}
            onInput={(e) => setText((e.target as HTMLTextAreaElement).value)}
            onKeyDown={(e) => {
              if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
                e.preventDefault();
                void submit();
              }
            }}
          />
          {busy && (
            <span class="composer-queue">
              <button type="button" onClick={() => void queue()} disabled={!text.trim() || attached.length > 0}
                title={attached.length > 0 ? "A message with attachments is sent when the answer has ended" : "The answer takes this message as its next turn"}>
                Queue
              </button>
            </span>
          )}
        </div>
        {keyMissing && (
          <p class="composer-note" role="status" data-testid="key-missing">
            {keyMissing} has no API key yet: answers need one.
            <button type="button" class="link" onClick={onAddKey}>Add the key</button>
          </p>
        )}
        <div class="composer-controls">
          <select class="run-mode" aria-label="Run mode" value={mode} disabled={busy} title="Chat: a plain conversation. Agent: with tools and skills. Plan: explores before changing anything. Autopilot: keeps working on its own."
            onChange={(e) => onMode((e.target as HTMLSelectElement).value as RunMode)}>
            {RUN_MODES.map(([id, name]) => <option key={id} value={id}>{name}</option>)}
          </select>
          {controls}
          <span class="composer-actions">
            <button type="button" class="icon-button" aria-label="Attach" title="Attach files (or drop them here)" onClick={() => picker.current?.click()}>
              <Icon name="paperclip" size={18} />
            </button>
            <input ref={picker} type="file" multiple hidden aria-label="Attach files" onChange={(e) => {
              const input = e.target as HTMLInputElement;
              void add(input.files).then(() => (input.value = ""));
            }} />
            {inWorkspace && (
              <button type="button" class="icon-button" aria-label="Workspace file" title="Attach a file of the workspace by its path"
                onClick={() => setPath(path === null ? "" : null)}>
                <Icon name="file" size={18} />
              </button>
            )}
            {busy ? (
              <button class="stop" onClick={onStop} title="Stop the answer">Stop</button>
            ) : (
              <button class="primary" onClick={() => void submit()} disabled={!text.trim()}
                title={keyMissing ? `Add the ${keyMissing} API key to send` : "Send (Enter)"}>Send</button>
            )}
          </span>
        </div>
      </div>
      {below && <div class="composer-below">{below}</div>}
    </div>
  );
}
