// Sorting and filtering of the model table, kept apart from the view so the rules can be tested.

import type { ModelCapabilities, ModelInfo } from "../../clients/providers";

export type SortKey = "name" | "provider" | "context" | "output" | "input" | "outputPrice";

// The capabilities a model has or lacks.
export type CapabilityFlag = { [K in keyof ModelCapabilities]: ModelCapabilities[K] extends boolean ? K : never }[keyof ModelCapabilities];

export const CAPABILITIES: readonly [CapabilityFlag, string][] = [
  ["tools", "Tools"],
  ["vision", "Vision"],
  ["reasoning", "Reasoning"],
  ["search", "Search"],
  ["caching", "Caching"],
  ["structured", "Structured output"],
  ["code_execution", "Code execution"],
  ["image_generation", "Image generation"],
];

function sortValue(model: ModelInfo, key: SortKey): string | number | null {
  switch (key) {
    case "name":
      return (model.display_name || model.id).toLowerCase();
    case "provider":
      return model.provider;
    case "context":
      return model.max_context_length ?? null;
    case "output":
      return model.max_output_tokens ?? null;
    case "input":
      return model.pricing?.input_per_million ?? null;
    case "outputPrice":
      return model.pricing?.output_per_million ?? null;
  }
}

// Unknown values go last whatever the direction.
export function sortModels(models: ModelInfo[], key: SortKey, ascending: boolean): ModelInfo[] {
  return [...models].sort((a, b) => {
    const x = sortValue(a, key), y = sortValue(b, key);
    if (x === null || y === null) return x === y ? 0 : x === null ? 1 : -1;
    const order = x < y ? -1 : x > y ? 1 : 0;
    return ascending ? order : -order;
  });
}

export interface ModelFilter {
  text: string;
  provider: string;
  capability: CapabilityFlag | "";
  chatOnly: boolean;
}

export function filterModels(models: ModelInfo[], filter: ModelFilter): ModelInfo[] {
  const needle = filter.text.trim().toLowerCase();
  return models.filter((model) =>
    (!needle || model.id.toLowerCase().includes(needle) || (model.display_name ?? "").toLowerCase().includes(needle)) &&
    (!filter.provider || model.provider === filter.provider) &&
    (!filter.capability || model.capabilities?.[filter.capability] === true || (filter.capability === "reasoning" && model.capabilities?.thinking !== undefined && model.capabilities.thinking !== "none")) &&
    (!filter.chatOnly || model.is_chat !== false),
  );
}
