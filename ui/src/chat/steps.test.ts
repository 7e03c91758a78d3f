// @vitest-environment node
import { describe, expect, it } from "vitest";
import type { StoredMessage } from "./branches";
import { applyEvent, joined, newRun, type AgentEvent, type RunPart, type RunState } from "./run";
import { storedSteps, thoughtTurns } from "./steps";
import { utf8Bytes, utf8Index } from "./utf8";

const ev = (type: string, payload: Record<string, unknown> = {}): AgentEvent => ({ type, payload: { message_id: "ai", ...payload } });
const call = (id: string) => [ev("toolCall", { id, name: "read_file", args: { path: id } })];
const result = (id: string) => [ev("toolResult", { id, name: "read_file", result: "r" + id })];

// What the view shows of a part, without what only a live run knows.
const shown = (parts: RunPart[]) => parts.map((part) => (part.kind === "tool" ? `tool:${part.id}` : `${part.kind}:${part.text}`));

// An answer as the page of an earlier version stored it when its run ended: its steps as `toolCalls`, where each
// turn's calls came in its text, and its thoughts by turn. Such answers are still in users' chats.
function storedByAnEarlierPage(run: RunState): StoredMessage & { thoughts: { turn: number; text: string }[] } {
  const toolCalls: NonNullable<StoredMessage["toolCalls"]> = [];
  const textBoundaries: { turn: number; len: number }[] = [];
  let before = 0;
  for (const part of run.parts) {
    if (part.kind === "text") before += utf8Bytes(part.text);
    if (part.kind !== "tool") continue;
    toolCalls.push({ id: part.id, name: part.name, args: part.args, result: part.result ?? null, resultDisplay: part.resultDisplay ?? null, turn: part.turn ?? 1 });
    textBoundaries.push({ turn: part.turn ?? 1, len: before });
  }
  const thoughts: { turn: number; text: string }[] = [];
  for (const part of run.parts) {
    if (part.kind !== "thought") continue;
    const turn = part.turn ?? thoughts.length + 1;
    const same = thoughts.find((entry) => entry.turn === turn);
    if (same) same.text += "\n\n" + part.text;
    else thoughts.push({ turn, text: part.text });
  }
  return {
    id: run.messageId, role: "model", parentId: "u", timestamp: 1, status: "complete", model: "m", text: joined(run, "text"),
    ...(toolCalls.length ? { toolCalls, textBoundaries } : {}),
    ...(thoughts.length ? { thoughts, thinkingMs: 1, thoughtTurns: thoughts.map((entry) => entry.turn) } : {}),
  } as StoredMessage & { thoughts: { turn: number; text: string }[] };
}

// Such an answer read back: the stored form as the core's tree hands it over (the light form, the thoughts loaded
// apart).
function reloaded(events: AgentEvent[]): RunPart[] {
  const { thoughts, ...light } = storedByAnEarlierPage(events.reduce(applyEvent, newRun("ai")));
  return storedSteps(JSON.parse(JSON.stringify(light)) as StoredMessage, thoughtTurns(thoughts));
}

describe("a stored answer's steps", () => {
  it.each([
    ["text, a tool call, text", [ev("text", { text: "Let me look." }), ...call("a"), ...result("a"), ev("text", { text: "I created a task." })]],
    ["text in several pieces and characters of two to four bytes", [
      ev("text", { text: "Voilà — " }), ev("text", { text: "😀 first." }), ...call("a"), ...result("a"),
      ev("text", { text: "Ça marche 👍" }), ...call("b"), ...result("b"), ev("text", { text: "Fin." })]],
    ["two calls of one turn, then a turn that is only a call", [
      ev("thought", { text: "Plan it." }), ev("text", { text: "Two reads." }), ...call("a"), ...call("b"), ...result("a"), ...result("b"),
      ...call("c"), ...result("c"), ev("thought", { text: "Now answer." }), ev("text", { text: "Both read." })]],
    ["a call before any text", [...call("a"), ...result("a"), ev("text", { text: "Done." })]],
  ])("reads back in the order it streamed: %s", (_name, events) => {
    const streamed = events.reduce(applyEvent, newRun("ai")).parts;
    expect(shown(reloaded(events))).toEqual(shown(streamed));
  });

  it("places thoughts not loaded yet where they show once loaded, by the turns the light form keeps", () => {
    const events = [
      ev("thought", { text: "Plan it." }), ev("text", { text: "Two reads." }), ...call("a"), ...result("a"),
      ...call("c"), ...result("c"), ev("thought", { text: "Now answer." }), ev("text", { text: "Both read." })];
    const saved = storedByAnEarlierPage(events.reduce(applyEvent, newRun("ai")));
    const { thoughts, ...light } = JSON.parse(JSON.stringify(saved)) as typeof saved;
    const unloaded = (parts: RunPart[]) => shown(parts).map((part) => (part.startsWith("thought:") ? "thought:" : part));
    expect(storedSteps(light, null).filter((part) => part.kind === "thought").every((part) => part.kind === "thought" && part.unloaded)).toBe(true);
    expect(shown(storedSteps(light, null))).toEqual(unloaded(storedSteps(light, thoughtTurns(thoughts))));
    expect(shown(storedSteps(light, null))).toEqual(["thought:", "text:Two reads.", "tool:a", "tool:c", "thought:", "text:Both read."]);
    // Stored before the turns were kept: the first turn's place.
    const { thoughtTurns: _kept, ...older } = light;
    expect(shown(storedSteps(older, null))).toEqual(["thought:", "text:Two reads.", "tool:a", "tool:c", "text:Both read."]);
  });

  it.each([
    ["calls, results and a message the user sent meanwhile", [
      ev("text", { text: "Looking." }), ...call("a"), ...result("a"), ev("userInterjection", { text: "also b" }),
      ev("text", { text: "Sure." }), ...call("b"), ...result("b"), ev("text", { text: "Done." })],
      {
        text: "Looking.Sure.Done.",
        parts: [
          { id: "a", functionCall: { name: "read_file", args: '{"path":"a"}' }, textSnapshot: "Looking.", thoughtsSnapshot: [], turn: 1 },
          { id: "a", functionResponse: { id: "a", name: "read_file", response: "ra" } },
          { userInterjection: "also b", turn: 1 },
          { id: "b", functionCall: { name: "read_file", args: '{"path":"b"}' }, turn: 2 },
          { id: "b", functionResponse: { id: "b", name: "read_file", response: "rb" } },
        ],
        textBoundaries: [{ turn: 1, len: 8 }, { turn: 2, len: 13 }],
      }],
    ["a message taken after a turn without calls", [
      ev("text", { text: "A." }), ev("userInterjection", { text: "and more" }), ev("text", { text: "B." })],
      { text: "A.B.", parts: [{ userInterjection: "and more", turn: 1 }], textBoundaries: [{ turn: 1, len: 2 }] }],
  ])("draws the core's stored parts as the run streamed: %s", (_name, events, stored) => {
    const streamed = events.reduce(applyEvent, newRun("ai")).parts;
    const message = { id: "ai", role: "model", parentId: "u", timestamp: 1, status: "complete", model: "m", ...stored } as StoredMessage;
    expect(shown(storedSteps(message, []))).toEqual(shown(streamed));
    const tools = storedSteps(message, []).filter((part) => part.kind === "tool");
    expect(tools.map((part) => part.kind === "tool" && [part.name, part.result, part.done])).toEqual(
      tools.map((part) => part.kind === "tool" && ["read_file", "r" + part.id, true]));
  });

  // A call stored as it started, without a result: running while its answer is being written; once the answer has
  // ended (stopped, failed, or the program ended while the call ran) it never finished, and never reads as done.
  it.each([
    ["processing", false, undefined],
    ["aborted", true, true],
    ["error", true, true],
  ])("reads a call without its result in an answer %s as done %s, stopped %s", (status, done, stopped) => {
    const message = {
      id: "ai", role: "model", status, text: "Testing now. ", textBoundaries: [{ turn: 1, len: 13 }],
      parts: [{ id: "s", functionCall: { name: "execute_command", args: { command: "sleep 12" } }, turn: 1, textSnapshot: "Testing now. " }],
    } as StoredMessage;
    const parts = storedSteps(message, []);
    expect(shown(parts)).toEqual(["text:Testing now. ", "tool:s"]);
    expect(parts[1]).toMatchObject({ kind: "tool", done, result: undefined });
    expect(parts[1].kind === "tool" && parts[1].stopped).toBe(stopped);
  });

  it("reads a result the model read as JSON text back into the value the step showed live", () => {
    const message = {
      id: "ai", role: "model", text: "",
      parts: [
        { id: "p", functionCall: { name: "patch_file", args: "{}" }, turn: 1 },
        { id: "p", functionResponse: { id: "p", name: "patch_file", response: '{"error":"no such text"}' } },
        { id: "r", functionCall: { name: "read_file", args: "{}" }, turn: 1 },
        { id: "r", functionResponse: { id: "r", name: "read_file", response: "{not json" } },
      ],
    } as StoredMessage;
    expect(storedSteps(message, []).map((part) => part.kind === "tool" && part.result)).toEqual([{ error: "no such text" }, "{not json"]);
  });

  it("keeps the old order where no boundaries were stored, and places calls of no known turn by their rank", () => {
    const tools = [{ id: "a", name: "read_file", args: {} }, { id: "b", name: "read_file", args: {} }];
    const message = { id: "m", role: "model", text: "One.Two.Three.", toolCalls: tools } as StoredMessage;
    expect(shown(storedSteps(message, [{ turn: 1, text: "hm" }]))).toEqual(["thought:hm", "tool:a", "tool:b", "text:One.Two.Three."]);
    const bounded = { ...message, textBoundaries: [{ turn: 2, len: 8 }, { turn: 1, len: 4 }] } as StoredMessage;
    expect(shown(storedSteps(bounded, []))).toEqual(["text:One.", "tool:a", "text:Two.", "tool:b", "text:Three."]);
  });

  it("never cuts a character in two", () => {
    expect(utf8Index("é😀x", 1)).toBe(1);
    expect(utf8Index("é😀x", 2)).toBe(1);
    expect(utf8Index("é😀x", 3)).toBe(3);
    expect(utf8Index("é😀x", 99)).toBe(4);
  });
});
