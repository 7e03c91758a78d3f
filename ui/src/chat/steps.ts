// A stored answer as the sequence it streamed in: thoughts, text, tool calls, text, … Storage keeps the turns' text
// as one string with the byte length of the text before each turn's tool calls ("textBoundaries"), the tool calls
// apart with the turn they belong to, and the thoughts by turn; the sequence is cut back out of those.

import type { StoredPart } from "@morvane/commands";
import type { StoredMessage, ToolStepRecord } from "./branches";
import type { RunPart } from "./run";
import { utf8Index } from "./utf8";

export interface TurnText {
  turn: number;
  text: string;
}

export interface Boundary {
  turn: number;
  // Bytes of UTF-8 of the answer's text before this turn's tool calls.
  len: number;
}

// Stored thoughts, [{turn, text}] as storage keeps them or one text.
export function thoughtTurns(value: unknown): TurnText[] {
  if (typeof value === "string") return value ? [{ turn: 0, text: value }] : [];
  if (!Array.isArray(value)) return [];
  return value
    .filter((entry) => typeof entry?.text === "string" && entry.text)
    .map((entry, index) => ({ turn: Number.isInteger(entry.turn) ? entry.turn : index + 1, text: entry.text as string }));
}

// The turns' boundaries in turn order, one per turn, each no shorter than the one before.
function boundaries(value: unknown): Boundary[] {
  if (!Array.isArray(value)) return [];
  const byTurn = new Map<number, number>();
  for (const entry of value)
    if (Number.isInteger(entry?.turn) && Number.isInteger(entry?.len) && entry.len >= 0) byTurn.set(entry.turn, entry.len);
  let floor = 0;
  return [...byTurn.entries()].sort(([a], [b]) => a - b).map(([turn, len]) => ({ turn, len: (floor = Math.max(floor, len)) }));
}

// One step of a stored answer beside its text and thoughts, with the model's turn it came in (or after): a tool call
// with its result, or a message of the user's that the agent took into the answer.
type StoredStep = { kind: "tool"; tool: ToolStepRecord; turn?: number } | { kind: "user"; text: string; turn?: number };

const integer = (value: unknown): number | undefined => (Number.isInteger(value) ? (value as number) : undefined);

// A stored result is the text the model read: a tool's object or list was written out as JSON, which is read back
// into the value the step showed live (an error object draws as a failure, a task as its line).
function resultAsSent(result: unknown): unknown {
  if (typeof result !== "string" || !/^\s*[[{]/.test(result)) return result;
  try {
    const value: unknown = JSON.parse(result);
    return value !== null && typeof value === "object" ? value : result;
  } catch {
    return result;
  }
}

// The steps of a stored answer from the parts the core stores while the run goes (the core's records: each kind
// has its own key), each call with the result of the same id, and the user's messages taken in, each after the turn
// of the call before it when it names none. An answer stored by an earlier version has no parts: its steps are the
// `toolCalls` its page wrote.
function storedStepList(message: StoredMessage): StoredStep[] {
  const parts: StoredPart[] = Array.isArray(message.parts) ? message.parts : [];
  if (parts.length === 0)
    return (Array.isArray(message.toolCalls) ? message.toolCalls : []).map((tool) => ({ kind: "tool", tool, turn: integer(tool.turn) }));
  const steps: StoredStep[] = [];
  const calls = new Map<string, ToolStepRecord>();
  let turn: number | undefined;
  for (const part of parts) {
    if (part === null || typeof part !== "object") continue;
    if ("userInterjection" in part) {
      steps.push({ kind: "user", text: part.userInterjection, turn: integer(part.turn) ?? turn });
    } else if ("functionCall" in part) {
      turn = integer(part.turn) ?? turn;
      const tool: ToolStepRecord = { id: part.id ?? "", name: part.functionCall?.name ?? "", args: part.functionCall?.args, turn };
      calls.set(tool.id, tool);
      steps.push({ kind: "tool", tool, turn });
    } else if ("functionResponse" in part && part.functionResponse) {
      const tool = calls.get(part.id ?? part.functionResponse.id ?? "");
      if (tool && tool.result === undefined) tool.result = resultAsSent(part.functionResponse.response);
    }
  }
  return steps;
}

// How many steps a stored answer shows beside its text and thoughts.
export function storedStepCount(message: StoredMessage): number {
  return storedStepList(message).length;
}

// A call stored without its result is still running while its answer is "processing"; in an ended answer it never
// finished (the answer was stopped, failed, or the program ended while it ran): it reads as stopped, never as done.
const stepPart = (step: StoredStep, ended: boolean): RunPart => {
  if (step.kind === "user") return { kind: "user", text: step.text };
  const { id, name, args, result, resultDisplay } = step.tool;
  const unanswered = result === undefined && resultDisplay === undefined;
  return { kind: "tool", id, name, args, result, resultDisplay, done: ended || !unanswered, ...(ended && unanswered ? { stopped: true } : {}) };
};

// The turns of a stored answer's thoughts not loaded yet, from the turn numbers the tree's light form keeps
// ("thoughtTurns"); an answer stored before they were kept has its thoughts placed in the first turn.
function unloadedTurns(message: StoredMessage): TurnText[] {
  const turns = Array.isArray(message.thoughtTurns) ? message.thoughtTurns.filter((turn) => Number.isInteger(turn)) : [];
  return (turns.length ? turns : [1]).map((turn) => ({ turn, text: "" }));
}

// The answer's steps in the order they streamed. Without boundaries (a plain answer, or one stored before they
// were kept) the thoughts come first, then the tool calls, then the text. With `thoughts` null the answer has
// thoughts not loaded yet: each stretch they belong to gets an unloaded thought part, loaded when it is opened.
export function storedSteps(message: StoredMessage, thoughts: TurnText[] | null): RunPart[] {
  const text = typeof message.text === "string" ? message.text : "";
  const steps = storedStepList(message);
  const ended = message.status !== "processing";
  const cuts = steps.length ? boundaries(message.textBoundaries) : [];
  const parts: RunPart[] = [];
  const unloaded = thoughts === null;
  const thinking = thoughts ?? unloadedTurns(message);
  const thought = (entries: TurnText[]) => {
    if (unloaded) {
      if (entries.length) parts.push({ kind: "thought", text: "", unloaded: true });
      return;
    }
    const joined = entries.map((entry) => entry.text).join("\n\n");
    if (joined) parts.push({ kind: "thought", text: joined });
  };
  const says = (piece: string) => {
    if (piece.trim()) parts.push({ kind: "text", text: piece });
  };
  if (cuts.length === 0) {
    thought(thinking);
    steps.forEach((step) => parts.push(stepPart(step, ended)));
    says(text);
    return parts;
  }
  // Each step goes with the boundary of its turn; a step without a known turn takes the place of its rank.
  const turns = [...new Set(steps.map((step) => step.turn).filter((turn): turn is number => Number.isInteger(turn)))].sort((a, b) => a - b);
  const groupOf = (step: StoredStep, index: number) => {
    const exact = cuts.findIndex((cut) => cut.turn === step.turn);
    if (exact >= 0) return exact;
    const rank = Number.isInteger(step.turn) ? turns.indexOf(step.turn!) : index;
    return Math.min(rank, cuts.length - 1);
  };
  const groups = cuts.map(() => [] as StoredStep[]);
  steps.forEach((step, index) => groups[groupOf(step, index)].push(step));
  // Thoughts open the stretch of their turn: before the text that leads to that turn's tool calls.
  const stretchOf = (entry: TurnText) => {
    const at = cuts.findIndex((cut) => cut.turn >= entry.turn);
    return at < 0 ? cuts.length : at;
  };
  let from = 0;
  cuts.forEach((cut, index) => {
    const to = utf8Index(text, cut.len);
    thought(thinking.filter((entry) => stretchOf(entry) === index));
    says(text.slice(from, to));
    groups[index].forEach((step) => parts.push(stepPart(step, ended)));
    from = to;
  });
  thought(thinking.filter((entry) => stretchOf(entry) === cuts.length));
  says(text.slice(from));
  return parts;
}

// The answer's text with its turns apart, as it reads on screen: what Copy gives.
export function readableText(parts: RunPart[]): string {
  return parts.filter((part) => part.kind === "text").map((part) => (part as { text: string }).text.trim()).join("\n\n");
}
