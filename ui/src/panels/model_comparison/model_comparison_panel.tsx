// Every provider's models side by side: context window, prices per million tokens, capabilities; sort by a column,
// filter by name, provider or capability, and pick two or more to compare in full.

import { useEffect, useMemo, useState } from "preact/hooks";
import { ProvidersClient, type ModelInfo } from "../../clients/providers";
import { formatCount, formatPrice } from "../format";
import type { PanelProps } from "../panel_props";
import { CAPABILITIES, filterModels, sortModels, type ModelFilter, type SortKey } from "./compare";
import { TableBox } from "../table_box";

const COLUMNS: [SortKey, string, boolean][] = [
  ["name", "Model", false],
  ["provider", "Provider", false],
  ["context", "Context", true],
  ["output", "Max output", true],
  ["input", "Input / M", true],
  ["outputPrice", "Output / M", true],
];

function capabilityList(model: ModelInfo): string {
  const names = CAPABILITIES.filter(([key]) => model.capabilities?.[key] === true).map(([, name]) => name);
  const thinking = model.capabilities?.thinking;
  if (thinking && thinking !== "none") names.unshift(`Thinking (${thinking})`);
  return names.join(", ") || "—";
}

function Comparison({ models, nameOf, onClose }: { models: ModelInfo[]; nameOf(provider: string): string; onClose(): void }) {
  const rows: [string, (m: ModelInfo) => string][] = [
    ["Provider", (m) => nameOf(m.provider)],
    ["Context window", (m) => formatCount(m.max_context_length)],
    ["Max output", (m) => formatCount(m.max_output_tokens)],
    ["Input / M", (m) => formatPrice(m.pricing?.input_per_million, m.pricing?.currency)],
    ["Cached input / M", (m) => formatPrice(m.pricing?.cached_input_per_million, m.pricing?.currency)],
    ["Output / M", (m) => formatPrice(m.pricing?.output_per_million, m.pricing?.currency)],
    ["Long-context input / M", (m) => (m.pricing?.long_context_threshold ? `${formatPrice(m.pricing.long_context_input_per_million, m.pricing.currency)} above ${formatCount(m.pricing.long_context_threshold)}` : "—")],
    ["Prices from", (m) => m.pricing_source ?? "—"],
    ["Thinking levels", (m) => m.capabilities?.supported_thinking_levels?.join(", ") || "—"],
    ["Capabilities", capabilityList],
    ["Deprecated", (m) => (m.deprecated ? m.deprecated_message || "yes" : "no")],
  ];
  return (
    <section class="comparison" data-testid="comparison">
      <div class="toolbar">
        <span class="note">Comparing {models.length} models</span>
        <button onClick={onClose}>Back to the list</button>
      </div>
      <TableBox label="Compared models">
      <table class="grid">
        <thead>
          <tr>
            <th />
            {models.map((m) => <th key={m.id}>{m.display_name || m.id}</th>)}
          </tr>
        </thead>
        <tbody>
          {rows.map(([name, value]) => (
            <tr key={name}>
              <th>{name}</th>
              {models.map((m) => <td key={m.id}>{value(m)}</td>)}
            </tr>
          ))}
        </tbody>
      </table>
      </TableBox>
    </section>
  );
}

export function ModelComparisonPanel({ transport, attempt }: PanelProps) {
  const client = useMemo(() => new ProvidersClient(transport), [transport]);
  const [models, setModels] = useState<ModelInfo[] | null>(null);
  // Provider ids by their names, for the column and the filter.
  const [names, setNames] = useState<Record<string, string>>({});
  const [sort, setSort] = useState<{ key: SortKey; ascending: boolean }>({ key: "provider", ascending: true });
  const [filter, setFilter] = useState<ModelFilter>({ text: "", provider: "", capability: "", chatOnly: true });
  const [picked, setPicked] = useState<string[]>([]);
  const [comparing, setComparing] = useState(false);
  useEffect(() => {
    attempt(async () => setModels(await client.allModels()));
    client.providers().then((list) => setNames(Object.fromEntries(list.map((p) => [p.id, p.display_name]))), () => undefined);
  }, [attempt, client]);
  const nameOf = (id: string) => names[id] ?? id;
  const shown = useMemo(() => (models ? sortModels(filterModels(models, filter), sort.key, sort.ascending) : []), [models, filter, sort]);

  if (models === null) return null;
  if (comparing) return <Comparison models={picked.map((id) => models.find((m) => m.id === id)!).filter(Boolean)} nameOf={nameOf} onClose={() => setComparing(false)} />;
  const providers = [...new Set(models.map((m) => m.provider))].sort((a, b) => nameOf(a).localeCompare(nameOf(b)));
  const toggle = (id: string) => setPicked((all) => (all.includes(id) ? all.filter((x) => x !== id) : [...all, id]));
  return (
    <div class="model-comparison" data-testid="model-comparison">
      <div class="toolbar">
        <input type="search" aria-label="Filter models" placeholder="Filter by name" value={filter.text}
          onInput={(e) => setFilter({ ...filter, text: (e.target as HTMLInputElement).value })} />
        <select aria-label="Provider" value={filter.provider} onChange={(e) => setFilter({ ...filter, provider: (e.target as HTMLSelectElement).value })}>
          <option value="">All providers</option>
          {providers.map((p) => <option key={p} value={p}>{nameOf(p)}</option>)}
        </select>
        <select aria-label="Capability" value={filter.capability} onChange={(e) => setFilter({ ...filter, capability: CAPABILITIES.find(([key]) => key === (e.target as HTMLSelectElement).value)?.[0] ?? "" })}>
          <option value="">Any capability</option>
          {CAPABILITIES.map(([key, name]) => <option key={key} value={key}>{name}</option>)}
        </select>
        <label class="inline">
          <input type="checkbox" checked={filter.chatOnly} onChange={(e) => setFilter({ ...filter, chatOnly: (e.target as HTMLInputElement).checked })} /> Chat models only
        </label>
        <button disabled={picked.length < 2} onClick={() => setComparing(true)}>Compare {picked.length || ""}</button>
      </div>
      <p class="note">{shown.length === 1 ? "1 model" : `${shown.length} models`}; prices in the provider's currency per million tokens.</p>
      {shown.length === 0 ? (
        <p class="empty">No model matches the filter.</p>
      ) : (
        <TableBox label="Models">
        <table class="grid">
          <thead>
            <tr>
              <th><span class="sr-only">Pick</span></th>
              {COLUMNS.map(([key, name, numeric]) => (
                <th key={key} class={numeric ? "number" : ""} aria-sort={sort.key === key ? (sort.ascending ? "ascending" : "descending") : undefined}>
                  <button onClick={() => setSort({ key, ascending: sort.key === key ? !sort.ascending : true })}>
                    {name}{sort.key === key ? (sort.ascending ? " ▲" : " ▼") : ""}
                  </button>
                </th>
              ))}
              <th>Capabilities</th>
            </tr>
          </thead>
          <tbody>
            {shown.map((m) => (
              <tr key={m.id} data-testid="model-row" data-model={m.id}>
                <td><input type="checkbox" aria-label={`Pick ${m.display_name || m.id}`} checked={picked.includes(m.id)} onChange={() => toggle(m.id)} /></td>
                <td title={m.description || m.id}>{m.display_name || m.id}{m.deprecated && <span class="flag warn">deprecated</span>}</td>
                <td>{nameOf(m.provider)}</td>
                <td class="number">{formatCount(m.max_context_length)}</td>
                <td class="number">{formatCount(m.max_output_tokens)}</td>
                <td class="number" data-testid="input-price">{formatPrice(m.pricing?.input_per_million, m.pricing?.currency)}</td>
                <td class="number" data-testid="output-price">{formatPrice(m.pricing?.output_per_million, m.pricing?.currency)}</td>
                <td>{capabilityList(m)}</td>
              </tr>
            ))}
          </tbody>
        </table>
        </TableBox>
      )}
    </div>
  );
}
