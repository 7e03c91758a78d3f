// @vitest-environment node
import { describe, expect, it } from "vitest";
import { mergeRows, toolCounts, withLocalContexts, type McpServerInfo } from "./mcp_client";

const row = (id: string, status: McpServerInfo["status"]): McpServerInfo => ({
  id,
  name: id,
  transport: { type: "http", url: "http://127.0.0.1:1/mcp", headers: {} },
  enabled: true,
  auto_connect: true,
  status,
  error_msg: null,
  tools: [],
});

describe("MCP server rows", () => {
  it("counts MCP tools per server, the server id ending at the first double underscore", () => {
    expect(toolCounts([{ name: "read_file" }, { name: "mcp__a__echo" }, { name: "mcp__a__x__y" }, { name: "mcp__b-c__z" }, { name: "mcp____bad" }]))
      .toEqual({ a: 2, "b-c": 1 });
  });

  it("takes a whole list as it is and folds changed rows into the list", () => {
    const current = [row("a", "connected"), row("b", "connected")];
    expect(mergeRows(current, [row("b", "error")], false).map((r) => r.status)).toEqual(["connected", "error"]);
    expect(mergeRows(current, [row("c", "connected")], true).map((r) => r.id)).toEqual(["c"]);
  });
});

describe("local models", () => {
  it("shows the context length the local server reports, by name with or without the prefix", () => {
    const models = [
      { id: "ollama/llama3.2:3b", display_name: "llama3.2:3b" },
      { id: "qwen:7b", display_name: "" },
      { id: "ollama/other", display_name: "other" },
    ];
    const shown = withLocalContexts(models, [
      { name: "llama3.2:3b", max_context: 131072 },
      { name: "qwen:7b", max_context: 8192 },
      { name: "other", max_context: null },
    ]);
    expect(shown.map((m) => m.display_name)).toEqual(["llama3.2:3b (131,072 tokens)", "qwen:7b (8,192 tokens)", "other"]);
  });
});
