// @vitest-environment node
import { describe, expect, it } from "vitest";
import { answerAdditions, applyEvent, newRun, plainStatus, retryNotice, type AgentEvent, type RunState } from "./run";

const ev = (type: string, payload: Record<string, unknown> = {}): AgentEvent => ({ type, payload: { message_id: "ai", ...payload } });

function fold(events: AgentEvent[]): RunState {
  return events.reduce(applyEvent, newRun("ai"));
}

describe("a message the user sent during the answer", () => {
  it("is a user turn at its place, and the model's next piece opens its next turn", () => {
    const events: AgentEvent[] = [
      { type: "text", payload: { message_id: "ai", text: "Looking." } },
      { type: "userInterjection", payload: { message_id: "ai", text: "also b", turn: 1 } },
      { type: "text", payload: { message_id: "ai", text: "Sure." } },
    ];
    const run = events.reduce(applyEvent, newRun("ai"));
    expect(run.parts).toEqual([{ kind: "text", text: "Looking." }, { kind: "user", text: "also b" }, { kind: "text", text: "Sure." }]);
    expect(run.turn).toBe(2);
  });
});

describe("run events", () => {
  it("remembers the loop limit the agent warned of, the latest warning winning", () => {
    expect(fold([ev("text", { text: "a" })]).limit).toBeUndefined();
    expect(fold([ev("limitReached", { current_loop: 96, max_loops: 100 }), ev("limitReached", { current_loop: 196, max_loops: 200 })]).limit).toEqual({ current: 196, max: 200 });
  });

  it("keeps thoughts, text and tool steps in arrival order and pairs results with their calls", () => {
    const run = fold([
      ev("status", { message: "Turn 1..." }),
      ev("thought", { text: "Let me " }),
      ev("thought", { text: "look." }),
      ev("toolCall", { id: "t1", name: "read_file", args: { path: "a" } }),
      ev("toolCall", { id: "t2", name: "list_files", args: {} }),
      ev("toolResult", { id: "t2", name: "list_files", args: {}, result: ["a"] }),
      ev("toolResult", { id: "t1", name: "read_file", args: { path: "a" }, result: "x", result_display: "**x**" }),
      ev("text", { text: "Done" }),
      ev("text", { text: " é" }),
      { type: "text", payload: { message_id: "other", text: "not mine" } },
      ev("usage", { prompt_tokens: 3 }),
    ]);
    expect(run.parts).toEqual([
      { kind: "thought", text: "Let me look.", turn: 1 },
      { kind: "tool", id: "t1", name: "read_file", args: { path: "a" }, result: "x", resultDisplay: "**x**", done: true, turn: 1 },
      { kind: "tool", id: "t2", name: "list_files", args: {}, result: ["a"], resultDisplay: null, done: true, turn: 1 },
      { kind: "text", text: "Done é" },
    ]);
    expect(run.status).toBe("Turn 1...");
    expect(run.usage).toEqual({ message_id: "ai", prompt_tokens: 3 });
    expect(run.ended).toBeNull();
  });

  it.each([
    ["complete", ev("complete", { interaction_id: "local_1" }), "complete", ""],
    ["error", ev("error", { message: "API error (500): boom" }), "error", "API error (500): boom"],
    ["aborted", ev("aborted"), "aborted", ""],
  ])("ends on %s and ignores what comes after", (_, end, ended, error) => {
    const run = fold([ev("text", { text: "a" }), end, ev("text", { text: "late" })]);
    expect(run.ended).toBe(ended);
    expect(run.error).toBe(error);
    expect(run.parts).toEqual([{ kind: "text", text: "a" }]);
  });

  it("takes a streaming snapshot only when it missed the text", () => {
    expect(fold([ev("streamingUpdate", { text: "so far" })]).parts).toEqual([{ kind: "text", text: "so far" }]);
    expect(fold([ev("text", { text: "so" }), ev("streamingUpdate", { text: "so far" })]).parts).toEqual([{ kind: "text", text: "so" }]);
  });

  it("joined mid-run, takes each snapshot as the text so far and adds the text events after it", () => {
    const joined = [
      ev("text", { text: "tail of a delta" }),
      ev("toolCall", { id: "t1", name: "read_file", args: {} }),
      ev("streamingUpdate", { text: "Part one. ", pipeline_status: "Turn 1... (streaming, 2s)" }),
      ev("text", { text: "Part " }),
      ev("streamingUpdate", { text: "Part one. Part " }),
      ev("text", { text: "two." }),
      ev("complete", {}),
    ].reduce(applyEvent, { ...newRun("ai"), resumed: true });
    expect(joined.parts).toEqual([
      { kind: "tool", id: "t1", name: "read_file", args: {}, done: false, turn: 1 },
      { kind: "text", text: "Part one. Part two." },
    ]);
  });

  it("joined mid-run, keeps the text shown when a snapshot is only its start", () => {
    const joined = [
      ev("streamingUpdate", { text: "Part one. " }),
      ev("text", { text: "Part two." }),
      ev("streamingUpdate", { text: "Part one. ", pipeline_status: "Turn 1... (streaming, 3s)" }),
      ev("streamingUpdate", { text: "" }),
    ].reduce(applyEvent, { ...newRun("ai"), resumed: true });
    expect(joined.parts).toEqual([{ kind: "text", text: "Part one. Part two." }]);
    expect(joined.status).toBe("Turn 1... (streaming, 3s)");
    const ended = applyEvent(joined, ev("complete", {}));
    expect(ended.parts).toEqual([{ kind: "text", text: "Part one. Part two." }]);
  });

  // The core reads "total_output_tokens", "candidatesTokenCount" or "completion_tokens" for the output count, never
  // the run's own "candidates_tokens": stored under the run's names an answer's output cost nothing.
  it.each([
    ["the latest usage event", [ev("usage", { prompt_tokens: 1 }), ev("usage", { prompt_tokens: 12, candidates_tokens: 7, total_tokens: 21, thought_tokens: 2, cached_tokens: null }), ev("complete", {})],
      { total_input_tokens: 12, total_output_tokens: 7, total_tokens: 21, total_thought_tokens: 2 }],
    ["the run's totals", [ev("usage", { prompt_tokens: 12, candidates_tokens: 7 }), ev("complete", { total_prompt_tokens: 30, total_candidates_tokens: 9, total_tokens: 39 })],
      { total_input_tokens: 30, total_output_tokens: 9, total_tokens: 39 }],
    ["no usage", [ev("complete", { request_cost_usd: 0 })], undefined],
  ])("stores usage under the core's names: %s", (_name, events, usage) => {
    expect(answerAdditions(fold(events)).usage).toEqual(usage);
  });

  // The core stores the answer's text, steps, thoughts, marks and status as the run goes: the page adds only what
  // it alone knows, and never a second form of what the core stored.
  it.each([
    ["a refusal", [ev("text", { text: "Sorry" }), ev("complete", { refusal: true })]],
    ["a tool step and a message taken in", [ev("text", { text: "Look." }), ev("toolCall", { id: "a", name: "read_file" }),
      ev("toolResult", { id: "a", result: "r" }), ev("userInterjection", { text: "also" }), ev("complete", {})]],
    ["a stopped answer", [ev("text", { text: "Half" }), ev("aborted", {})]],
    ["a failed answer", [ev("text", { text: "Half" }), ev("error", { message: "Key refused" })]],
  ])("adds nothing the core stores to %s", (_name, events) => {
    const added = Object.keys(answerAdditions(fold(events)));
    for (const key of ["text", "status", "error", "toolCalls", "textBoundaries", "thoughts", "parts", "refusal", "cutAtTokenLimit"])
      expect(added).not.toContain(key);
  });

  it("adds to the stored answer its thinking time, usage, interaction, cost and request diagnostics", () => {
    const run = fold([
      ev("diagnostics", { step: 0, timing: { phase: "pre_request" } }),
      { ...ev("thought", { text: "hm" }), at: 1000 },
      { ...ev("thought", { text: "m" }), at: 1500 },
      { ...ev("text", { text: "Hello" }), at: 3200 },
      { ...ev("thought", { text: "again" }), at: 4000 },
      { ...ev("text", { text: "!" }), at: 4400 },
      ev("usage", { prompt_tokens: 5 }),
      ev("diagnostics", { step: 1, request_payload: { a: 1 }, response_headers: {}, raw_chunks: ["c"], timing: { total_ms: 3 } }),
      ev("complete", { interaction_id: "local_9", request_cost_usd: 0.25 }),
    ]);
    expect(answerAdditions(run)).toEqual({
      thinkingMs: 2600,
      usage: { total_input_tokens: 5 },
      interactionId: "local_9",
      request_cost_usd: 0.25,
      diagnostics: [{ step: 1, requestPayload: { a: 1 }, responseHeaders: {}, rawChunks: ["c"], timing: { total_ms: 3 } }],
    });
  });

  it.each([
    ["nothing yet", [], "Thinking…"],
    ["a turn starting", [ev("status", { message: "Turn 2... Connecting to API" })], "Thinking…"],
    ["text streaming", [ev("status", { message: "Turn 1... (streaming, 4s)" }), ev("text", { text: "Hi" })], "Writing…"],
    ["two tools running", [ev("toolCall", { id: "a", name: "read_file" }), ev("toolCall", { id: "b", name: "read_file" })], "Running 2 tools…"],
    ["one of them done", [ev("toolCall", { id: "a" }), ev("toolCall", { id: "b" }), ev("toolResult", { id: "a" })], "Running a tool…"],
    ["the history read", [ev("status", { message: "Loading conversation history (3/9 messages)..." })], "Reading the conversation…"],
    ["anything else as the core says it", [ev("status", { message: "Waiting for the rate limit" })], "Waiting for the rate limit"],
  ])("says in everyday words what the run is doing: %s", (_name, events, words) => {
    expect(plainStatus(fold(events))).toBe(words);
  });
});

describe("a failed request the core tries again", () => {
  const net = (seconds: number) =>
    ev("status", { message: `Network error: Request to http://127.0.0.1:43299/openrouter/v1/chat/completions failed: Couldn't connect to server. Retrying in ${seconds}s...` });
  const named = (events: AgentEvent[]) => events.reduce(applyEvent, { ...newRun("ai"), provider: "OpenRouter" });

  it.each<[string, AgentEvent[], string | null]>([
    ["the first lost connection", [net(1)], "Connection to OpenRouter lost. Trying again in 1 s (attempt 2)."],
    ["the third, between tries", [net(1), ev("status", { message: "Turn 1..." }), net(2), net(4)], "Connection to OpenRouter lost. Trying again in 4 s (attempt 4)."],
    ["found again: the count starts over", [net(1), net(2), ev("text", { text: "Hi" }), net(1)], "Connection to OpenRouter lost. Trying again in 1 s (attempt 2)."],
    ["a server error", [ev("status", { message: "API Server Error (503): {\"error\":\"busy\"}. Retrying in 2s..." })], "OpenRouter had a server error (503). Trying again in 2 s (attempt 2)."],
    ["a rate limit", [ev("status", { message: "Rate limit exceeded. Waiting 2.4s before retry..." })], "OpenRouter is limiting requests. Trying again in 2.4 s (attempt 2)."],
    ["an empty answer", [ev("status", { message: "Empty response from API (3 chunks, no content/tool_calls/usage). Retrying (1/3) in 1s..." })], "OpenRouter sent an empty answer. Trying again in 1 s (attempt 2)."],
    ["an ordinary status", [ev("status", { message: "Turn 2..." })], null],
  ])("%s", (_, events, words) => {
    const run = named(events);
    expect(retryNotice(run)?.words ?? null).toBe(words);
    if (words) {
      expect(plainStatus(run)).toBe(words);
      expect(retryNotice(run)?.raw).toBe(run.status);
    }
  });

  it("names the provider in general words when the run does not know it", () => {
    expect(retryNotice(fold([net(2)]))?.words).toBe("Connection to the provider lost. Trying again in 2 s (attempt 2).");
  });
});
