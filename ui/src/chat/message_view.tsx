import { Fragment } from "preact";
import { useContext, useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { Icon, type IconName } from "../icons/icons";
import { forgetNear, stylesSkippedContent, whenNear } from "../render/near_view";
import { branchArrows, type SiblingInfo, type StoredMessage } from "./branches";
import { copyText } from "./clipboard";
import { storedOutput } from "./command_output";
import { StepOutput } from "./command_output_view";
import { describeFailure } from "./errors";
import { LinkPreviews } from "./link_previews";
import { DrawnOutOfSight, MarkdownView } from "./markdown_view";
import { plainStatus, retryNotice, type RunPart, type RunState } from "./run";
import { readableText, storedStepCount, storedSteps, thoughtTurns, type TurnText } from "./steps";
import { FileToolResult, fileViewText, hasFileView, TaskLine, taskOf, type TaskShown } from "./tool_result_view";
import { fileFailure, readableResult, stoppedLine, toolArguments, toolLine } from "./tool_summary";
import { UserTurn } from "./user_turn";

export interface MessageActions {
  onEdit(message: StoredMessage, text: string): void;
  onRetry(message: StoredMessage): void;
  onDelete(message: StoredMessage): void;
  onSwitch(messageId: string): void;
  // Opens the record of a stored answer (model, usage, cost, diagnostics).
  onDetails?(message: StoredMessage): void;
  // Grants a running agent more iterations after it warned of its limit.
  onExtend?(message: StoredMessage): void;
  // Stops the running answer (offered beside a failure it keeps trying again).
  onStop?(): void;
  // Opens the key field of the provider that answered.
  onOpenKeys?(message: StoredMessage): void;
  // A stored message's whole data (its thoughts among it), which the tree's light messages leave out.
  loadData?(message: StoredMessage): Promise<Record<string, unknown> | null>;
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

function ActionButton({ icon, label, onClick, disabled, pressed }: { icon: IconName; label: string; onClick(): void; disabled?: boolean; pressed?: boolean }) {
  return (
    <button type="button" class={`icon-button${pressed ? " done" : ""}`} aria-label={label} title={label} disabled={disabled} onClick={onClick}>
      <Icon name={icon} />
    </button>
  );
}

// Copy, then a check mark for a moment.
function CopyButton({ text, label }: { text: string; label: string }) {
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), 2000);
    return () => clearTimeout(timer);
  }, [copied]);
  return <ActionButton icon={copied ? "check" : "copy"} label={copied ? "Copied" : label} pressed={copied}
                       onClick={() => void copyText(text).then((done) => done && setCopied(true))} />;
}

const inline = (value: unknown) => typeof value === "string" && !value.includes("\n") && value.length <= 120;

// Arguments as named fields: texts as they are (line breaks kept, never escaped), other values as indented JSON;
// the one-line fields (a path, a command) first, the blocks after them.
function ToolFields({ args }: { args: unknown }) {
  const fields = Object.entries(toolArguments(args)).sort(([, a], [, b]) => Number(!inline(a)) - Number(!inline(b)));
  if (fields.length === 0) return null;
  return (
    <dl class="tool-fields" data-testid="tool-args">
      {fields.map(([name, value]) => (
        <Fragment key={name}>
          <dt>{name || "input"}</dt>
          <dd>{inline(value) ? (value as string) : <pre>{display(value)}</pre>}</dd>
        </Fragment>
      ))}
    </dl>
  );
}

const STATE_ICONS = { ok: "check", failed: "x", stopped: "stop" } as const;
const STATE_LABELS = { running: "Running", ok: "Done", failed: "Failed", stopped: "Stopped" } as const;

function ToolView({ id, name, args, result, resultDisplay, done, stopped, task, titles }: {
  id?: string; name: string; args: unknown; result?: unknown; resultDisplay?: string | null; done: boolean; stopped?: boolean;
  // The task the step's result holds, read once for the whole answer (`tasksOf`).
  task: TaskShown | null;
  titles: ReadonlyMap<string, string>;
}) {
  const fileText = fileViewText(name, result);
  // A command's stored output, read once for the card's line and the block under it.
  const stored = useMemo(() => (done ? storedOutput(name, result) : null), [name, result, done]);
  const taskId = toolArguments(args).task_id;
  const line = stopped ? stoppedLine(name, args) : toolLine(name, args, result, done, stored, task?.title ?? (typeof taskId === "string" ? titles.get(taskId) : undefined) ?? "");
  // A command's output shows under its card, live and stored alike, so the card does not repeat it.
  const output = stored !== null;
  return (
    <>
      <details class={`tool ${line.state}`} data-testid="tool">
        <summary>
          <span class={`tool-state ${line.state}`} role="img" aria-label={STATE_LABELS[line.state]} title={STATE_LABELS[line.state]}>
            {line.state === "running" ? <span class="spinner" /> : <Icon name={STATE_ICONS[line.state]} />}
          </span>
          <span class="tool-summary" data-testid="tool-summary">{line.text}</span>
          <span class="tool-name">{name}</span>
        </summary>
        <div class="tool-body">
          {!task && <ToolFields args={args} />}
          {task ? <TaskLine task={task} titles={titles} /> : done && !output && (fileText !== null && hasFileView(name, fileText) ? (
            <FileToolResult name={name} text={fileText} />
          ) : (
            <>
              <div class="tool-result-label">Result</div>
              <pre class="tool-result">{fileFailure(args, result) ?? readableResult(resultDisplay ?? result)}</pre>
            </>
          ))}
        </div>
      </details>
      <StepOutput name={name} id={id} stored={stored} done={done} label={`Output of ${line.text.replace(/^(Ran|Running) /, "")}`} />
    </>
  );
}

function thinkingLabel(live: boolean, ms: number | undefined): string {
  if (live) return "Thinking…";
  if (typeof ms !== "number" || !Number.isFinite(ms)) return "Thoughts";
  const seconds = Math.max(1, Math.round(ms / 1000));
  return seconds < 60 ? `Thought for ${seconds} s` : `Thought for ${Math.floor(seconds / 60)} min ${seconds % 60} s`;
}

// Stored thoughts the tree's light form leaves out: loaded when the person first opens them, then shown.
type ThoughtsLoad = { state: "unloaded" | "loading" | "failed"; open(): void };

// Thoughts fold under one line; open while they stream, closed once the answer goes on.
function Thoughts({ text, live, ms, load }: { text: string; live: boolean; ms?: number; load?: ThoughtsLoad }) {
  const box = useRef<HTMLDetailsElement>(null);
  // Left open as its answer was saved (a saved answer's thoughts are read back when wanted): wanted now.
  useEffect(() => {
    if (load?.state === "unloaded" && box.current?.open) load.open();
  });
  return (
    <details ref={box} class="thoughts" open={live} data-testid="thoughts" onToggle={(event) => load && event.currentTarget.open && load.open()}>
      <summary><Icon name="spark" size={14} /><span>{thinkingLabel(live, ms)}</span><Icon name="chevronRight" size={14} /></summary>
      {!load ? <MarkdownView text={text} /> : load.state === "failed" ? (
        <p class="thoughts-note" role="alert">The thoughts could not be loaded.</p>
      ) : load.state === "loading" && <p class="thoughts-note">Loading…</p>}
    </details>
  );
}

// The task each finished step's result holds (null for the other parts), and the titles of them all by id: a
// sub-task's line names the task it is under.
function tasksOf(parts: RunPart[]): { tasks: (TaskShown | null)[]; titles: Map<string, string> } {
  const tasks = parts.map((part) => (part.kind === "tool" && part.done ? taskOf(part.result) : null));
  const titles = new Map<string, string>();
  for (const task of tasks) if (task) titles.set(task.id, task.title);
  return { tasks, titles };
}

function Parts({ parts, streaming, thinkingMs, thoughts }: { parts: RunPart[]; streaming: boolean; thinkingMs?: number; thoughts?: ThoughtsLoad }) {
  const { tasks, titles } = useMemo(() => tasksOf(parts), [parts]);
  return (
    <>
      {parts.map((part, index) => {
        const last = index === parts.length - 1;
        // Keyed by kind and place among its kind: a stored answer drawn in place of its run keeps the views of the
        // same parts, so its text is not rendered again.
        const key = `${part.kind}-${parts.slice(0, index).filter((other) => other.kind === part.kind).length}`;
        if (part.kind === "text") return <MarkdownView key={key} text={part.text} />;
        if (part.kind === "thought")
          return <Thoughts key={key} text={part.text} live={streaming && last} ms={thinkingMs} load={part.unloaded ? thoughts : undefined} />;
        if (part.kind === "user") return <UserTurn key={key} text={part.text} />;
        return <ToolView key={key} {...part} task={tasks[index]} titles={titles} />;
      })}
    </>
  );
}

// A run's parts as they read: once it has ended, a call that never got its result did not finish.
function runParts(run: RunState): RunPart[] {
  if (!run.ended || run.parts.every((part) => part.kind !== "tool" || part.done)) return run.parts;
  return run.parts.map((part) => (part.kind === "tool" && !part.done ? { ...part, done: true, stopped: true } : part));
}

// Stored thoughts: [{turn, text}] as storage keeps them, or a text.
export function thoughtText(value: unknown): string {
  return thoughtTurns(value).map((entry) => entry.text).join("\n\n");
}

// Stored answers' thoughts once loaded, by message: a view drawn again (another chat opened and this one again)
// shows them at once.
const loadedThoughts = new Map<string, TurnText[]>();
const NO_THOUGHTS: TurnText[] = [];

// A stored answer's thoughts: those the message carries, else, when the light form says there are some (their
// time), none until the person opens them (null), then those loaded. Opening the thoughts of a long chat's every
// answer at once on opening it cost a call per answer, all waiting on one another.
function useStoredThoughts(message: StoredMessage, load: MessageActions["loadData"]): { turns: TurnText[] | null; load?: ThoughtsLoad } {
  const inline = useMemo(() => thoughtTurns(message.thoughts), [message.thoughts]);
  const [loaded, setLoaded] = useState<TurnText[] | undefined>(() => loadedThoughts.get(message.id));
  const [state, setState] = useState<ThoughtsLoad["state"]>("unloaded");
  const shown = useRef(true);
  useEffect(() => () => void (shown.current = false), []);
  if (inline.length) return { turns: inline };
  if (message.role === "user" || typeof message.thinkingMs !== "number" || !load) return { turns: NO_THOUGHTS };
  if (loaded) return { turns: loaded };
  const open = () => {
    if (state === "loading") return;
    setState("loading");
    const id = message.id;
    load(message).then((data) => {
      const turns = thoughtTurns(data?.thoughts);
      const found = turns.length ? turns : thoughtTurns(typeof data?.thoughtText === "string" ? data.thoughtText : "");
      loadedThoughts.set(id, found);
      if (shown.current) setLoaded(found);
    }, () => shown.current && setState("failed"));
  };
  return { turns: null, load: { state, open } };
}

// What the running answer is doing. While a failed request waits to be tried again it says so in plain words, with
// the core's own text one click away and Stop beside it: the retries go on until they succeed or the person stops.
function RunStatus({ run, onStop }: { run: RunState; onStop?(): void }) {
  const [open, setOpen] = useState(false);
  const retry = retryNotice(run);
  if (!retry)
    return <div class="run-status" role="status" title={run.status}><span class="busy" aria-hidden="true" />{plainStatus(run)}</div>;
  return (
    <div class="run-status retrying" data-testid="retry-status">
      <span class="busy" aria-hidden="true" />
      <span role="status">{retry.words}</span>
      <button type="button" class="link" aria-expanded={open} onClick={() => setOpen(!open)}>Details</button>
      {onStop && <button type="button" class="link" onClick={onStop}>Stop</button>}
      {open && <pre class="run-status-details" data-testid="retry-details">{retry.raw}</pre>}
    </div>
  );
}

// One card per failed answer: what went wrong in plain words, the provider's own message, what mends it, and the
// raw text behind Details.
function ErrorCard({ text, onRetry, onOpenKeys, busy }: { text: string; onRetry?(): void; onOpenKeys?(): void; busy: boolean }) {
  const failure = describeFailure(text);
  return (
    <div class="error-card" role="alert" data-testid="error-card">
      <div class="error-title"><Icon name="alert" />{failure.title}</div>
      <p class="error-text">{failure.message}</p>
      <div class="error-actions">
        {failure.keys && onOpenKeys && <button type="button" onClick={onOpenKeys}>Open API keys</button>}
        {onRetry && <button type="button" disabled={busy} onClick={onRetry}>Retry</button>}
      </div>
      {failure.raw !== failure.message && (
        <details>
          <summary>Details</summary>
          <pre>{failure.raw}</pre>
        </details>
      )}
    </div>
  );
}

const SUB_AGENT_NOTICE = "[NOTIFICATION YOU ARE SUB AGENT]\n";
const NOTICE_ENDS = ["unstage them before committing.\n\n", "via sub_agent_list.\n\n"];

// A sub-agent's first message: the core's standing instructions to the agent, then the task it was given. Null
// for any other text.
export function splitSubAgentInstruction(text: string): { notice: string; task: string } | null {
  if (!text.startsWith(SUB_AGENT_NOTICE)) return null;
  for (const end of NOTICE_ENDS) {
    const at = text.indexOf(end);
    if (at >= 0) return { notice: text.slice(0, at + end.length).trimEnd(), task: text.slice(at + end.length) };
  }
  return null;
}

function UserText({ text }: { text: string }) {
  const split = splitSubAgentInstruction(text);
  if (!split) return <div class="user-text">{text}</div>;
  return (
    <div class="user-text">
      <details class="instructions" data-testid="instructions">
        <summary>Instructions</summary>
        <div>{split.notice}</div>
      </details>
      {split.task}
    </div>
  );
}

export function EditBox({ initial, busy, onSave, onCancel, saveLabel = "Save and send" }: {
  initial: string; busy: boolean; onSave(text: string): void; onCancel(): void; saveLabel?: string;
}) {
  const [text, setText] = useState(initial);
  const box = useRef<HTMLTextAreaElement>(null);
  // The box takes the focus as it is drawn, so the first keys typed after Edit land in it.
  useLayoutEffect(() => {
    const area = box.current;
    if (!area) return;
    area.focus();
    area.setSelectionRange(area.value.length, area.value.length);
  }, []);
  // The box grows with its text up to half the window, then scrolls.
  useEffect(() => {
    const area = box.current;
    if (!area) return;
    area.style.height = "auto";
    area.style.height = Math.min(area.scrollHeight + 2, window.innerHeight / 2) + "px";
  }, [text]);
  return (
    <div class="edit">
      <textarea ref={box} aria-label="Edit message" value={text} onInput={(e) => setText((e.target as HTMLTextAreaElement).value)}
        onKeyDown={(e) => {
          if (e.key === "Escape") onCancel();
          else if (e.key === "Enter" && (e.ctrlKey || e.metaKey) && text.trim() && !busy) onSave(text);
        }} />
      <div class="row">
        <button type="button" onClick={onCancel}>Cancel</button>
        <button type="button" class="primary" onClick={() => onSave(text)} disabled={busy || !text.trim()}>{saveLabel}</button>
      </div>
    </div>
  );
}

// Marks a message whose content is left out until it comes near the view.
const FAR = "data-far";

// About how tall a message is drawn, from its text and steps, for the place it takes before it is first laid out
// (out of view): near enough that the scroll bar does not jump much as the messages come into view.
export function estimatedHeight(message: StoredMessage): number {
  const text = typeof message.text === "string" ? message.text : "";
  let height = 48;
  for (const line of text.split("\n")) height += line.trim() ? Math.ceil(line.length / 90) * 23 : 10;
  const steps = storedStepCount(message);
  const thoughts = typeof message.thinkingMs === "number" ? 1 : 0;
  return Math.round(height + (steps + thoughts) * 36);
}

export function MessageView({ message, siblings, run, busy, actions, latest = false }: {
  message: StoredMessage;
  siblings: Record<string, SiblingInfo> | undefined;
  run: RunState | null;
  busy: boolean;
  actions: MessageActions;
  // The last message of the conversation: its actions stay in view.
  latest?: boolean;
}) {
  const [editing, setEditing] = useState(false);
  const arrows = branchArrows(siblings, message.id);
  const user = message.role === "user";
  const live = run !== null && !run.ended;
  const thoughts = useStoredThoughts(message, run ? undefined : actions.loadData);
  const storedThoughts = thoughts.turns;
  const failed = run?.ended === "error" ? run.error : message.status === "error" && typeof message.error === "string" ? message.error : "";
  const text = typeof message.text === "string" ? message.text : "";
  const parts = useMemo(() => (run ? runParts(run) : storedSteps(message, storedThoughts)), [run, message, storedThoughts]);
  // Copied as it reads: the turns' texts apart, where storage keeps them run together.
  const copied = user ? text : readableText(parts) || text;
  // How the answer ended, from the run's end while it is on the page, else from the stored message.
  const ending = run ? run.complete ?? {} : { refusal: message.refusal, cut_at_token_limit: message.cutAtTokenLimit };
  const thinkingMs = run ? run.thinkingMs + (run.thinkingSince !== null ? Date.now() - run.thinkingSince : 0) : message.thinkingMs ?? undefined;
  const estimate = useMemo(() => estimatedHeight(message), [message]);
  const article = useRef<HTMLElement>(null);
  // A message drawn out of view as a long chat opens is left out of the rendering until it comes near, where the
  // engine would style it anyway (see `stylesSkippedContent`). Decided as it is first drawn, before it is first
  // styled, and once: whether it was drawn out of view changes as messages above are deleted, and must not hide a
  // message that shows.
  const outOfSight = useContext(DrawnOutOfSight);
  const drawnFar = useRef(outOfSight && stylesSkippedContent);
  useLayoutEffect(() => {
    const node = article.current;
    if (!node || !drawnFar.current) return;
    node.setAttribute(FAR, "");
    whenNear(node, () => node.removeAttribute(FAR));
    return () => forgetNear(node);
  }, []);
  const classes = ["message", user ? "user" : "model", editing ? "editing" : "", latest ? "latest" : ""].filter(Boolean).join(" ");
  return (
    <article ref={article} class={classes} data-testid={`message-${message.role}`} data-id={message.id} style={{ "--estimated-height": `${estimate}px` }}>
      {editing ? (
        <EditBox initial={text} busy={busy} onCancel={() => setEditing(false)} onSave={(edited) => { actions.onEdit(message, edited); setEditing(false); }} />
      ) : user ? (
        <UserText text={String(message.text ?? "")} />
      ) : (
        <div class="answer" data-testid="answer">
          <Parts parts={parts} streaming={live} thinkingMs={thinkingMs} thoughts={thoughts.load} />
          {!live && text && <LinkPreviews text={text} />}
          {live && <RunStatus run={run!} onStop={actions.onStop} />}
          {live && run!.limit && actions.onExtend && (
            <div class="banner" role="alert">
              <span>The agent is at step {run!.limit.current.toLocaleString("en-US")} of {run!.limit.max.toLocaleString("en-US")}.</span>
              <button onClick={() => actions.onExtend!(message)}>Allow {EXTENSION} more steps</button>
            </div>
          )}
          {(run?.ended === "aborted" || (!run && message.status === "aborted")) && <div class="note">Stopped.</div>}
          {ending.refusal === true && <div class="note" data-testid="refusal-note">The model refused this request.</div>}
          {ending.cut_at_token_limit === true && <div class="note" data-testid="cut-note">The answer was cut at the token limit</div>}
          {failed && <ErrorCard text={failed} busy={busy} onOpenKeys={actions.onOpenKeys && (() => actions.onOpenKeys!(message))} onRetry={run ? undefined : () => actions.onRetry(message)} />}
        </div>
      )}
      {!editing && (
        <footer class="message-tools">
          {arrows && (
            <span class="branches" data-testid="branches">
              <ActionButton icon="chevronLeft" label="Previous branch" disabled={busy || !arrows.previous} onClick={() => arrows.previous && actions.onSwitch(arrows.previous)} />
              <span class="branch-position">{arrows.position}/{arrows.count}</span>
              <ActionButton icon="chevronRight" label="Next branch" disabled={busy || !arrows.next} onClick={() => arrows.next && actions.onSwitch(arrows.next)} />
            </span>
          )}
          {text && !live && <CopyButton text={copied} label={user ? "Copy the message" : "Copy the answer"} />}
          {user && <ActionButton icon="edit" label="Edit" disabled={busy} onClick={() => setEditing(true)} />}
          {!user && <ActionButton icon="retry" label="Retry" disabled={busy} onClick={() => actions.onRetry(message)} />}
          {!user && !run && actions.onDetails && <ActionButton icon="info" label="Details" onClick={() => actions.onDetails!(message)} />}
          <ActionButton icon="trash" label="Delete" disabled={busy} onClick={() => actions.onDelete(message)} />
        </footer>
      )}
    </article>
  );
}
