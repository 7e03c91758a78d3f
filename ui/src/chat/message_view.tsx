import { useState } from "preact/hooks";
import { branchArrows, type SiblingInfo, type StoredMessage, type ToolStepRecord } from "./branches";
import { LinkPreviews } from "./link_previews";
import { MarkdownView } from "./markdown_view";
import type { RunPart, RunState } from "./run";
import { StepLiveOutput } from "./command_output_view";
import { FileToolResult, fileViewText, hasFileView } from "./tool_result_view";

export interface MessageActions {
  onEdit(message: StoredMessage, text: string): void;
  onRetry(message: StoredMessage): void;
  onDelete(message: StoredMessage): void;
  onSwitch(messageId: string): void;
  // Opens the record of a stored answer (model, usage, cost, diagnostics).
  onDetails?(message: StoredMessage): void;
  // Grants a running agent more iterations after it warned of its limit.
  onExtend?(message: StoredMessage): void;
}

// Iterations granted at a time when the agent nears its loop limit.
export const EXTENSION = 100;

function display(value: unknown): string {
  if (typeof value === "string") return value;
  try {
    return JSON.stringify(value, null, 2);
  } catch {
    return String(value);
  }
}

function ToolView({ id, name, args, result, resultDisplay, done }: { id?: string; name: string; args: unknown; result?: unknown; resultDisplay?: string | null; done: boolean }) {
  const fileText = fileViewText(name, result);
  return (
    <>
    <details class="tool" data-testid="tool">
      <summary>
        <span class="tool-name">{name}</span> <span class="tool-state">{done ? "done" : "running…"}</span>
      </summary>
      <pre class="tool-args">{display(args)}</pre>
      {done && (fileText !== null && hasFileView(name, fileText) ? (
        <FileToolResult name={name} text={fileText} />
      ) : (
        <pre class="tool-result">{resultDisplay ?? display(result)}</pre>
      ))}
    </details>
    <StepLiveOutput name={name} id={id} done={done} />
    </>
  );
}

function Thoughts({ text, open }: { text: string; open: boolean }) {
  return (
    <details class="thoughts" open={open}>
      <summary>Thoughts</summary>
      <MarkdownView text={text} />
    </details>
  );
}

function Parts({ parts, streaming }: { parts: RunPart[]; streaming: boolean }) {
  return (
    <>
      {parts.map((part, index) => {
        const last = index === parts.length - 1;
        if (part.kind === "text") return <MarkdownView key={index} text={part.text} />;
        if (part.kind === "thought") return <Thoughts key={index} text={part.text} open={streaming && last} />;
        return <ToolView key={index} {...part} />;
      })}
    </>
  );
}

// Stored answers keep their text, thoughts and tool steps apart: shown thoughts first, then the steps, then the text.
function storedParts(message: StoredMessage): RunPart[] {
  const parts: RunPart[] = [];
  if (typeof message.thoughts === "string" && message.thoughts) parts.push({ kind: "thought", text: message.thoughts });
  for (const tool of (Array.isArray(message.toolCalls) ? message.toolCalls : []) as ToolStepRecord[])
    parts.push({ kind: "tool", id: tool.id, name: tool.name, args: tool.args, result: tool.result, resultDisplay: tool.resultDisplay, done: true });
  if (typeof message.text === "string" && message.text) parts.push({ kind: "text", text: message.text });
  return parts;
}

export function MessageView({ message, siblings, run, busy, actions }: {
  message: StoredMessage;
  siblings: Record<string, SiblingInfo> | undefined;
  run: RunState | null;
  busy: boolean;
  actions: MessageActions;
}) {
  const [editing, setEditing] = useState<string | null>(null);
  const arrows = branchArrows(siblings, message.id);
  const user = message.role === "user";
  const live = run !== null && !run.ended;
  const failed = run?.ended === "error" ? run.error : message.status === "error" && typeof message.error === "string" ? message.error : "";
  return (
    <article class={`message ${user ? "user" : "model"}`} data-testid={`message-${message.role}`} data-id={message.id}>
      {editing !== null ? (
        <div class="edit">
          <textarea aria-label="Edit message" value={editing} onInput={(e) => setEditing((e.target as HTMLTextAreaElement).value)} />
          <div class="row">
            <button onClick={() => { actions.onEdit(message, editing); setEditing(null); }} disabled={busy || !editing.trim()}>Save and send</button>
            <button onClick={() => setEditing(null)}>Cancel</button>
          </div>
        </div>
      ) : user ? (
        <div class="user-text">{String(message.text ?? "")}</div>
      ) : (
        <div class="answer" data-testid="answer">
          <Parts parts={run ? run.parts : storedParts(message)} streaming={live} />
          {!live && typeof message.text === "string" && <LinkPreviews text={message.text} />}
          {live && <div class="run-status" role="status">{run!.status || "Working…"}</div>}
          {live && run!.limit && actions.onExtend && (
            <div class="banner" role="alert">
              <span>The agent is at step {run!.limit.current.toLocaleString("en-US")} of {run!.limit.max.toLocaleString("en-US")}.</span>
              <button onClick={() => actions.onExtend!(message)}>Allow {EXTENSION} more steps</button>
            </div>
          )}
          {(run?.ended === "aborted" || (!run && message.status === "aborted")) && <div class="note">Stopped.</div>}
          {failed && <div class="error" role="alert">{failed}</div>}
        </div>
      )}
      <footer class="message-tools">
        {arrows && (
          <span class="branches" data-testid="branches">
            <button aria-label="Previous branch" disabled={busy || !arrows.previous} onClick={() => arrows.previous && actions.onSwitch(arrows.previous)}>‹</button>
            <span class="branch-position">{arrows.position}/{arrows.count}</span>
            <button aria-label="Next branch" disabled={busy || !arrows.next} onClick={() => arrows.next && actions.onSwitch(arrows.next)}>›</button>
          </span>
        )}
        {user && editing === null && <button disabled={busy} onClick={() => setEditing(String(message.text ?? ""))}>Edit</button>}
        {!user && <button disabled={busy} onClick={() => actions.onRetry(message)}>Retry</button>}
        <button disabled={busy} onClick={() => actions.onDelete(message)}>Delete</button>
        {typeof message.text === "string" && message.text && !live && (
          <button onClick={() => void navigator.clipboard?.writeText(String(message.text))} title="Copy the text">Copy</button>
        )}
        {!user && !run && actions.onDetails && <button onClick={() => actions.onDetails!(message)}>Details</button>}
      </footer>
    </article>
  );
}
