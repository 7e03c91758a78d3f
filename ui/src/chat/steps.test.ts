// @vitest-environment node
import { describe, expect, it } from "vitest";
import type { StoredMessage } from "./branches";
import { applyEvent, finishedMessage, newRun, type AgentEvent, type RunPart } from "./run";
import { storedSteps, thoughtTurns } from "./steps";
import { utf8Index } from "./utf8";

const ev = (type: string, payload: Record<string, unknown> = {}): AgentEvent => ({ type, payload: { message_id: "ai", ...payload } });
const call = (id: string) => [ev("toolCall", { id, name: "read_file", args: { path: id } })];
const result = (id: string) => [ev("toolResult", { id, name: "read_file", result: "r" + id })];

// What the view shows of a part, without what only a live run knows.
const shown = (parts: RunPart[]) => parts.map((part) => (part.kind === "tool" ? `tool:${part.id}` : `${part.kind}:${part.text}`));

// An answer saved and read back: the stored form as the core's tree hands it over (the light form, the thoughts
// loaded apart).
function reloaded(events: AgentEvent[]): RunPart[] {
  const saved = finishedMessage(events.reduce(applyEvent, newRun("ai")), { parentId: "u", model: "m", timestamp: 1 });
  const { thoughts, ...light } = saved;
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
    const saved = finishedMessage(events.reduce(applyEvent, newRun("ai")), { parentId: "u", model: "m", timestamp: 1 });
    const { thoughts, ...light } = JSON.parse(JSON.stringify(saved)) as StoredMessage;
    const unloaded = (parts: RunPart[]) => shown(parts).map((part) => (part.startsWith("thought:") ? "thought:" : part));
    expect(storedSteps(light, null).filter((part) => part.kind === "thought").every((part) => part.kind === "thought" && part.unloaded)).toBe(true);
    expect(shown(storedSteps(light, null))).toEqual(unloaded(storedSteps(light, thoughtTurns(thoughts))));
    expect(shown(storedSteps(light, null))).toEqual(["thought:", "text:Two reads.", "tool:a", "tool:c", "thought:", "text:Both read."]);
    // Stored before the turns were kept: the first turn's place.
    const { thoughtTurns: _kept, ...older } = light;
    expect(shown(storedSteps(older, null))).toEqual(["thought:", "text:Two reads.", "tool:a", "tool:c", "text:Both read."]);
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
