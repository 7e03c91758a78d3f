import type { AnswerAdditions } from "@morvane/commands";

// One running answer, folded from the "agent-event"s of its message id: the answer text and thoughts in the
// order they arrive, tool calls with their results, the latest status and usage, and how the run ended.

// A thought or tool call knows the model's turn it came in (1 for the first answer of the run, one more after each
// round of tool results); a stored answer keeps it.
export type RunPart =
  | { kind: "text"; text: string }
  | { kind: "thought"; text: string; turn?: number; unloaded?: boolean }
  // `stopped`: the answer ended while the call ran, and no result came (the program ended, or the run failed).
  | { kind: "tool"; id: string; name: string; args: unknown; result?: unknown; resultDisplay?: string | null; done: boolean; turn?: number; stopped?: boolean }
  // A message the user sent meanwhile, taken into the answer by the agent: the model's next turn answers it.
  | { kind: "user"; text: string };

export type RunEnd = "complete" | "error" | "aborted";

export interface RunState {
  messageId: string;
  parts: RunPart[];
  status: string;
  usage: Record<string, unknown> | null;
  ended: RunEnd | null;
  error: string;
  complete: Record<string, unknown> | null;
  diagnostics: Record<string, unknown>[];
  // The loop limit the run is close to, once the agent warned of it ("limitReached").
  limit?: { current: number; max: number };
  // Joined mid-run (the page was loaded while the answer streamed): the text comes from the snapshots.
  resumed?: boolean;
  // Time spent thinking: the finished stretches of thoughts, and when the current one began (null outside one).
  thinkingMs: number;
  thinkingSince: number | null;
  // The model's current turn, and whether tool results came since its last piece (the next piece opens a turn).
  turn: number;
  afterResults: boolean;
  // Failed requests the core is trying again since the answer last moved on, and the provider's name for saying so.
  retries: number;
  provider?: string;
}

export interface AgentEvent {
  type: string;
  payload: Record<string, unknown>;
  // When the page received it (milliseconds since the epoch); now when absent.
  at?: number;
}

export function newRun(messageId: string): RunState {
  return { messageId, parts: [], status: "", usage: null, ended: null, error: "", complete: null, diagnostics: [], thinkingMs: 0, thinkingSince: null, turn: 1, afterResults: false, retries: 0 };
}

// The id of the message an event belongs to, when it names one.
export function eventMessageId(event: AgentEvent): string | null {
  const id = event?.payload?.message_id;
  return typeof id === "string" ? id : null;
}

function appendText(parts: RunPart[], kind: "text" | "thought", piece: string, turn?: number): RunPart[] {
  if (!piece) return parts;
  const last = parts[parts.length - 1];
  if (last && last.kind === kind) return [...parts.slice(0, -1), { ...last, text: last.text + piece }];
  return [...parts, kind === "thought" ? { kind, text: piece, turn } : { kind, text: piece }];
}

// A piece of the model's answer after a round of tool results is the first of its next turn.
function nextPiece(run: RunState): RunState {
  return run.afterResults ? { ...run, turn: run.turn + 1, afterResults: false } : run;
}

export function joined(run: RunState, kind: "text" | "thought"): string {
  let out = "";
  for (const part of run.parts) if (part.kind === kind) out += part.text;
  return out;
}

// A stretch of thoughts starts with a thought and ends with the next text, tool call or end of the run.
const ENDS_THINKING = new Set(["text", "toolCall", "toolResult", "complete", "error", "aborted"]);

function timed(run: RunState, event: AgentEvent): RunState {
  const at = event.at ?? Date.now();
  if (event.type === "thought" && run.thinkingSince === null) return { ...run, thinkingSince: at };
  if (ENDS_THINKING.has(event.type) && run.thinkingSince !== null)
    return { ...run, thinkingMs: run.thinkingMs + Math.max(0, at - run.thinkingSince), thinkingSince: null };
  return run;
}

// The state after one event. Events of another message and events after the end leave it as it is.
export function applyEvent(run: RunState, event: AgentEvent): RunState {
  if (run.ended || eventMessageId(event) !== run.messageId) return run;
  run = timed(run, event);
  const p = event.payload;
  switch (event.type) {
    case "text":
    case "thought": {
      const piece = String(p.text ?? "");
      if (piece) run = { ...nextPiece(run), retries: 0 };
      return { ...run, parts: appendText(run.parts, event.type, piece, run.turn) };
    }
    case "toolCall":
      run = { ...nextPiece(run), retries: 0 };
      return {
        ...run,
        parts: [...run.parts, { kind: "tool", id: String(p.id ?? ""), name: String(p.name ?? ""), args: p.args, done: false, turn: run.turn }],
      };
    case "toolResult": {
      const id = String(p.id ?? "");
      let found = false;
      const parts = run.parts.map((part) => {
        if (part.kind !== "tool" || part.id !== id || part.done) return part;
        found = true;
        return { ...part, result: p.result, resultDisplay: (p.result_display as string | undefined) ?? null, done: true };
      });
      if (!found)
        parts.push({ kind: "tool", id, name: String(p.name ?? ""), args: p.args, result: p.result,
                     resultDisplay: (p.result_display as string | undefined) ?? null, done: true, turn: run.turn });
      return { ...run, parts, afterResults: true };
    }
    case "status": {
      const status = String(p.message ?? "");
      return { ...run, status, retries: run.retries + (retryOf(status) ? 1 : 0) };
    }
    case "userInterjection": {
      const text = String(p.text ?? "");
      return text ? { ...run, parts: [...run.parts, { kind: "user", text }], afterResults: true } : run;
    }
    case "usage":
      return { ...run, usage: p };
    case "diagnostics": {
      const timing = p.timing as Record<string, unknown> | null;
      if (timing && typeof timing === "object" && "phase" in timing) return run;
      return { ...run, diagnostics: [...run.diagnostics, p] };
    }
    case "streamingUpdate": {
      // A snapshot of the whole answer so far. A run joined mid-way takes each as its text, the text events after
      // it adding what came since, unless it is only the start of the text already shown (an older snapshot never
      // cuts the answer short); a run followed from its start only fills in a text it missed.
      const text = String(p.text ?? "");
      if (run.resumed) {
        const shown = joined(run, "text");
        if (text.length < shown.length && shown.startsWith(text)) return { ...run, status: String(p.pipeline_status ?? run.status) };
        const rest = run.parts.filter((part) => part.kind !== "text");
        return { ...run, parts: text ? [...rest, { kind: "text", text }] : rest, status: String(p.pipeline_status ?? run.status) };
      }
      if (joined(run, "text") === "" && text) return { ...run, parts: appendText(run.parts, "text", text) };
      return run;
    }
    case "limitReached":
      return { ...run, limit: { current: Number(p.current_loop ?? 0), max: Number(p.max_loops ?? 0) } };
    case "complete":
      return { ...run, ended: "complete", complete: p, status: "" };
    case "error":
      return { ...run, ended: "error", error: String(p.message ?? ""), status: "" };
    case "aborted":
      return { ...run, ended: "aborted", status: "" };
    default:
      return run;
  }
}

const COMPLETE_TOTALS: [string, string][] = [
  ["total_prompt_tokens", "total_input_tokens"],
  ["total_candidates_tokens", "total_output_tokens"],
  ["total_thought_tokens", "total_thought_tokens"],
  ["total_cached_tokens", "total_cached_tokens"],
  ["total_tokens", "total_tokens"],
];
const USAGE_COUNTS: [string, string][] = [
  ["prompt_tokens", "total_input_tokens"],
  ["candidates_tokens", "total_output_tokens"],
  ["thought_tokens", "total_thought_tokens"],
  ["cached_tokens", "total_cached_tokens"],
  ["total_tokens", "total_tokens"],
];

function renamed(source: Record<string, unknown>, names: [string, string][]): Record<string, number> {
  const out: Record<string, number> = {};
  for (const [from, to] of names) if (typeof source[from] === "number") out[to] = source[from] as number;
  return out;
}

// The answer's usage under the names the core's cost and analytics code reads first ("total_input_tokens",
// "total_output_tokens", …; the output count without the reasoning, as the run reports it): the run's totals from
// its "complete" event when it sent any (an agent run's requests summed), else its latest "usage" event.
export function storedUsage(run: RunState): Record<string, number> | null {
  const totals = run.complete ? renamed(run.complete, COMPLETE_TOTALS) : {};
  if (Object.keys(totals).length) return totals;
  const last = run.usage ? renamed(run.usage, USAGE_COUNTS) : {};
  return Object.keys(last).length ? last : null;
}

// What the page adds to a finished answer that the core stored: how long it thought (the tree's light form carries
// it, so a stored answer shows that it thought before its thoughts are loaded), the usage, interaction and cost of
// its "complete" event and its request diagnostics. The answer's text, steps, thoughts, text boundaries, marks, status
// and the failure it ended with are the core's alone: it stored them before the page heard of the run's end.
export function answerAdditions(run: RunState): AnswerAdditions {
  const additions: AnswerAdditions = {};
  if (run.parts.some((part) => part.kind === "thought")) additions.thinkingMs = Math.round(run.thinkingMs);
  const usage = storedUsage(run);
  if (usage) additions.usage = usage;
  const complete = run.complete;
  if (complete) {
    if (typeof complete.interaction_id === "string") additions.interactionId = complete.interaction_id;
    if (typeof complete.request_cost_usd === "number") additions.request_cost_usd = complete.request_cost_usd;
  }
  if (run.diagnostics.length)
    additions.diagnostics = run.diagnostics.map((step) => ({
      step: step.step,
      requestPayload: step.request_payload,
      responseHeaders: step.response_headers,
      rawChunks: step.raw_chunks,
      timing: step.timing,
    }));
  return additions;
}

// What a live run is doing, in everyday words: its running tools, else whether it is thinking or writing, else the
// core's own status line when it says something a person needs.
const PLAIN_STATUS: [RegExp, string][] = [
  [/^Loading conversation history/, "Reading the conversation…"],
  [/^Context compression|summari[sz]/i, "Summarising earlier messages…"],
  [/^Processing queued user message/, "Reading your new message…"],
];

// The core's statuses of a failed request it is about to try again: what happened in a person's words (`{p}` the
// provider), and the wait in seconds.
const RETRIES: [RegExp, string][] = [
  [/^Network error: [\s\S]*\. Retrying in (\d+(?:\.\d+)?)s\.\.\.$/, "Connection to {p} lost."],
  [/^API Server Error \((\d+)\): [\s\S]*\. Retrying in (\d+(?:\.\d+)?)s\.\.\.$/, "{p} had a server error ({1})."],
  [/^Provider is at capacity [\s\S]*?Retrying automatically in (\d+(?:\.\d+)?)s/, "{p} is at capacity."],
  [/^Rate limit (?:exceeded\. Waiting (\d+(?:\.\d+)?)s|reached \(429\)\. Retrying in (\d+(?:\.\d+)?)s)/, "{p} is limiting requests."],
  [/^Empty response from API [\s\S]*? in (\d+(?:\.\d+)?)s\.\.\.$/, "{p} sent an empty answer."],
  [/^Stream error: [\s\S]*\. Retrying in (\d+(?:\.\d+)?)s\.\.\.$/, "The answer from {p} broke off."],
];

function retryOf(status: string): { words: string; seconds: string } | null {
  for (const [pattern, words] of RETRIES) {
    const found = pattern.exec(status);
    if (!found) continue;
    const numbers = found.slice(1).filter((value) => value !== undefined);
    const seconds = numbers.at(-1) ?? "";
    return { words: words.replace("{1}", numbers[0] ?? ""), seconds: String(Math.round(Number(seconds) * 10) / 10) };
  }
  return null;
}

// A run waiting to try a failed request again: the line a person reads ("Connection to OpenRouter lost. Trying again
// in 2 s (attempt 3)."), and the core's own text behind it for the details. Null while nothing failed.
export function retryNotice(run: RunState): { words: string; raw: string } | null {
  const retry = retryOf(run.status);
  if (!retry) return null;
  const words = retry.words.replace("{p}", run.provider || "the provider");
  const attempt = run.retries > 0 ? ` (attempt ${run.retries + 1})` : "";
  return { words: `${words[0].toUpperCase()}${words.slice(1)} Trying again in ${retry.seconds} s${attempt}.`, raw: run.status };
}

export function plainStatus(run: RunState): string {
  const retry = retryNotice(run);
  if (retry) return retry.words;
  const running = run.parts.filter((part) => part.kind === "tool" && !part.done).length;
  if (running > 0) return running === 1 ? "Running a tool…" : `Running ${running} tools…`;
  for (const [pattern, words] of PLAIN_STATUS) if (pattern.test(run.status)) return words;
  if (!run.status || /^Turn \d+/.test(run.status)) return run.parts.at(-1)?.kind === "text" ? "Writing…" : "Thinking…";
  return run.status;
}
