// @vitest-environment node
import { describe, expect, it } from "vitest";
import type { ModelInfo } from "../clients/providers";
import { FLOWCHART_PAGE } from "../clients/tree";
import { byRow, ROW_HEIGHT, routesInView, visibleRows } from "./flowchart/geometry";
import { plainLabel } from "./format";
import { matchingLines } from "./json_view";
import { usageCounts } from "./metadata/usage";
import { filterModels, sortModels, type ModelFilter } from "./model_comparison/compare";

describe("usage counts", () => {
  it.each([
    ["Gemini", { promptTokenCount: 10, cachedContentTokenCount: 4, candidatesTokenCount: 5, thoughtsTokenCount: 2 }, { input: 10, cached: 4, output: 5, thought: 2 }],
    ["chat completions", { prompt_tokens: 12, completion_tokens: 7, prompt_tokens_details: { cached_tokens: 3 }, completion_tokens_details: { reasoning_tokens: 1 } }, { input: 12, cached: 3, output: 7, thought: 1 }],
    ["the run's usage event", { prompt_tokens: 12, candidates_tokens: 7, cached_tokens: null, thought_tokens: null }, { input: 12, cached: 0, output: 7, thought: 0 }],
    ["totals first", { total_input_tokens: 100, prompt_tokens: 1, total_output_tokens: 50, completion_tokens: 2 }, { input: 100, cached: 0, output: 50, thought: 0 }],
  ])("%s", (_name, usage, counts) => {
    expect(usageCounts(usage)).toEqual(counts);
  });

  it.each([null, "12", [1, 2]])("no usage in %j", (value) => {
    expect(usageCounts(value)).toBeNull();
  });
});

// Rows as an older catalog wrote them: fields left out, a model without pricing.
const model = (id: string, provider: string, input: number | undefined, extra: Record<string, unknown> = {}) => ({
  id, provider, display_name: id,
  pricing: input === undefined ? undefined : { input_per_million: input, output_per_million: input * 4, cached_input_per_million: 0, currency: "USD" },
  ...extra,
}) as ModelInfo;

describe("model table", () => {
  const models = [
    model("a/cheap", "a", 0.1, { capabilities: { thinking: "none", supported_thinking_levels: [], tools: true } }),
    model("a/unknown", "a", undefined),
    model("b/dear", "b", 15, { capabilities: { thinking: "full", supported_thinking_levels: ["high"], tools: false } }),
    model("b/embed", "b", 0.02, { is_chat: false }),
  ];
  it("sorts either way with unknown prices last", () => {
    expect(sortModels(models, "input", true).map((m) => m.id)).toEqual(["b/embed", "a/cheap", "b/dear", "a/unknown"]);
    expect(sortModels(models, "input", false).map((m) => m.id)).toEqual(["b/dear", "a/cheap", "b/embed", "a/unknown"]);
  });
  it.each<[ModelFilter, string[]]>([
    [{ text: "", provider: "", capability: "", chatOnly: true }, ["a/cheap", "a/unknown", "b/dear"]],
    [{ text: "DEAR", provider: "", capability: "", chatOnly: true }, ["b/dear"]],
    [{ text: "", provider: "b", capability: "", chatOnly: false }, ["b/dear", "b/embed"]],
    [{ text: "", provider: "", capability: "tools", chatOnly: true }, ["a/cheap"]],
    [{ text: "", provider: "", capability: "reasoning", chatOnly: true }, ["b/dear"]],
  ])("filters by %j", (filter, ids) => {
    expect(filterModels(models, filter).map((m) => m.id)).toEqual(ids);
  });
});

describe("flowchart geometry", () => {
  it("draws only the rows in sight, with a few spare, inside the chart", () => {
    expect(visibleRows(0, 10 * ROW_HEIGHT, 10000, 5)).toEqual([0, 15]);
    const [first, last] = visibleRows(5000 * ROW_HEIGHT, 10 * ROW_HEIGHT, 10000, 5);
    expect(first).toBeGreaterThanOrEqual(4990);
    expect(last).toBeLessThanOrEqual(5016);
    expect(visibleRows(9995 * ROW_HEIGHT, 20 * ROW_HEIGHT, 10000, 5)[1]).toBe(9999);
    expect(visibleRows(0, 500, 0)).toEqual([0, -1]);
  });

  it("finds the routes crossing the view, by their lane or by the connector from their parent", () => {
    const route = (startRow: number, endRow: number, parentRow: number) => ({ lane: 1, rootNodeId: `r${startRow}`, parentNodeId: null, parentRow, startRow, endRow, msgCount: 1, isDeleted: false, snippet: "" });
    const routes = [route(10, 20, 5), route(100, 120, 2), route(300, 310, -1)];
    expect(routesInView(routes, 50, 60).map((r) => r.rootNodeId)).toEqual(["r100"]);
    expect(routesInView(routes, 0, 12).map((r) => r.rootNodeId)).toEqual(["r10", "r100"]);
    expect(routesInView(routes, 305, 400).map((r) => r.rootNodeId)).toEqual(["r300"]);
  });

  it("indexes nodes by row and drops places outside the chart", () => {
    const rows = byRow([{ id: "a", row: 1 }, { id: "b", row: -1 }, { id: "c", row: 9 }] as never, 3);
    expect(rows.map((n) => n?.id)).toEqual([undefined, "a", undefined]);
    expect(FLOWCHART_PAGE).toBe(250);
  });
});

describe("JSON search", () => {
  it("keeps the matching lines with their numbers, blind to case", () => {
    const text = JSON.stringify({ model: "Gemini", usage: { input: 1 } }, null, 2);
    expect(matchingLines(text, "GEMINI")).toEqual([{ line: 2, text: '  "model": "Gemini",' }]);
    expect(matchingLines(text, " ")).toHaveLength(text.split("\n").length);
  });
});

describe("flowchart labels", () => {
  it.each([
    ["# Plan for **today**", "Plan for today"],
    ["> quoted `code` and _stress_", "quoted code and stress"],
    ["- [the docs](https://example.invalid/x) ![logo](a.png)", "the docs logo"],
    ["1. first\n2. second", "first second"],
    ["2 * 3 * 4 stays", "2 * 3 * 4 stays"],
    ["snake_case_name", "snake_case_name"],
  ])("%j", (snippet, label) => expect(plainLabel(snippet)).toBe(label));
});
