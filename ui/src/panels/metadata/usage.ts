// The token counts of a usage object, whichever provider wrote it: each count from the first key of its list that
// holds a number ("a.b" is a value two levels deep), 0 when none does. The last keys are those of the run's own
// "usage" event, under which answers stored by earlier versions of the interface keep their usage.

const KEYS: Record<"input" | "cached" | "output" | "thought", string[]> = {
  input: ["total_input_tokens", "promptTokenCount", "prompt_tokens"],
  cached: ["total_cached_tokens", "cachedContentTokenCount", "cached_tokens", "prompt_tokens_details.cached_tokens"],
  output: ["total_output_tokens", "candidatesTokenCount", "completion_tokens", "candidates_tokens"],
  thought: ["total_thought_tokens", "total_thoughts_tokens", "thoughtsTokenCount", "thought_tokens", "completion_tokens_details.reasoning_tokens"],
};

export type UsageCounts = Record<keyof typeof KEYS, number>;

function lookup(usage: Record<string, unknown>, key: string): unknown {
  const [outer, inner] = key.split(".");
  if (inner === undefined) return usage[outer];
  const nested = usage[outer];
  return nested && typeof nested === "object" ? (nested as Record<string, unknown>)[inner] : undefined;
}

export function usageCounts(usage: unknown): UsageCounts | null {
  if (!usage || typeof usage !== "object" || Array.isArray(usage)) return null;
  const counts = {} as UsageCounts;
  for (const [name, keys] of Object.entries(KEYS) as [keyof UsageCounts, string[]][]) {
    const found = keys.map((key) => lookup(usage as Record<string, unknown>, key)).find((value) => typeof value === "number");
    counts[name] = (found as number | undefined) ?? 0;
  }
  return counts;
}

// The model text of a stored message: the text, or the first element of an array.
export function messageModel(value: unknown): string {
  if (typeof value === "string") return value;
  if (Array.isArray(value) && typeof value[0] === "string") return value[0];
  return "";
}
