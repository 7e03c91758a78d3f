// The tools the Tools panel offers: the built-in catalogue (the same files the core embeds: each tool family's
// tools.json, in the order of the agent's tool_order.json) and the two skill tools the agent loop adds to it (their
// family's tools.json), and what a run through `call_mcp_tool` answers.

import order from "../../../../src/agent/tool_order.json";

export interface ToolSchema {
  type?: string;
  properties?: Record<string, { type?: string; description?: string; items?: unknown }>;
  required?: string[];
}

export interface ToolDefinition {
  name: string;
  description: string;
  inputSchema: ToolSchema;
}

const families = import.meta.glob<ToolDefinition[]>("../../../../src/*/tools.json", { eager: true, import: "default" });
const byName = new Map(Object.values(families).flatMap((tools) => tools.map((tool) => [tool.name, tool] as const)));
// The skill tools: the loop offers them after the catalogue, so tool_order.json leaves them out.
const SKILL_TOOLS = families["../../../../src/skills/tools.json"];

export const TOOLS: readonly ToolDefinition[] = [...order.map((name) => byName.get(name)!), ...SKILL_TOOLS];

// A starting point for a tool's arguments: each required property with an empty value of its type.
export function argumentTemplate(tool: ToolDefinition): string {
  const args: Record<string, unknown> = {};
  for (const key of tool.inputSchema.required ?? []) {
    const type = tool.inputSchema.properties?.[key]?.type;
    args[key] = type === "number" || type === "integer" ? 0 : type === "boolean" ? false : type === "array" ? [] : type === "object" ? {} : "";
  }
  return JSON.stringify(args, null, 2);
}

// The arguments as typed: any JSON value (the core's readers refuse what the tool cannot take); an error text when
// the text is not JSON at all.
export function parseArguments(text: string): { args: unknown } | { error: string } {
  if (!text.trim()) return { args: {} };
  try {
    return { args: JSON.parse(text) };
  } catch (failure) {
    return { error: `The arguments are not JSON: ${failure instanceof Error ? failure.message : String(failure)}` };
  }
}

// The text of a `call_mcp_tool` answer: the text blocks of its content, else the answer as JSON.
export function answerText(answer: unknown): string {
  const content = (answer as { content?: unknown } | null)?.content;
  if (Array.isArray(content)) {
    const texts = content.filter((block) => block && typeof block.text === "string").map((block) => block.text as string);
    if (texts.length > 0) return texts.join("\n");
  }
  return JSON.stringify(answer, null, 2);
}
