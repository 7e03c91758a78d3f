// A stored answer as the sequence it streamed in: thoughts, text, tool calls, text, … Storage keeps the turns' text
// as one string with the byte length of the text before each turn's tool calls ("textBoundaries"), the tool calls
// apart with the turn they belong to, and the thoughts by turn; the sequence is cut back out of those.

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

const toolPart = (tool: ToolStepRecord): RunPart => ({
  kind: "tool", id: tool.id, name: tool.name, args: tool.args, result: tool.result, resultDisplay: tool.resultDisplay, done: true,
});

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
  const tools = (Array.isArray(message.toolCalls) ? message.toolCalls : []) as ToolStepRecord[];
  const cuts = tools.length ? boundaries(message.textBoundaries) : [];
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
    tools.forEach((tool) => parts.push(toolPart(tool)));
    says(text);
    return parts;
  }
  // Each tool call goes with the boundary of its turn; a call without a known turn takes the place of its rank.
  const turns = [...new Set(tools.map((tool) => tool.turn).filter((turn): turn is number => Number.isInteger(turn)))].sort((a, b) => a - b);
  const groupOf = (tool: ToolStepRecord, index: number) => {
    const exact = cuts.findIndex((cut) => cut.turn === tool.turn);
    if (exact >= 0) return exact;
    const rank = Number.isInteger(tool.turn) ? turns.indexOf(tool.turn!) : index;
    return Math.min(rank, cuts.length - 1);
  };
  const groups = cuts.map(() => [] as ToolStepRecord[]);
  tools.forEach((tool, index) => groups[groupOf(tool, index)].push(tool));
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
    groups[index].forEach((tool) => parts.push(toolPart(tool)));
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
