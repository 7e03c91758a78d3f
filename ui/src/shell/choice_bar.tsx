// The provider, model and workspace of the next run, chosen beside the message box. Until the provider's key is
// saved the model field says so instead of staying empty.

import type { ModelInfo, ProviderInfo, WorkspaceProfile } from "../chat/client";
import { Icon } from "../icons/icons";
import { useStore } from "../store";
import { choices, choose, keyMissing, sortedProviders } from "./choices";

// The width of `text` in the page's font, in em: measured, since names of wide letters ("Monday", "OpenRouter AI") run
// past the width of as many digits. Counted in digits where the page cannot measure.
let measuring: CanvasRenderingContext2D | null | undefined;
function textEm(text: string): string {
  if (measuring === undefined) measuring = document.createElement("canvas").getContext?.("2d") ?? null;
  if (!measuring) return `${text.length}ch`;
  measuring.font = `100px ${getComputedStyle(document.documentElement).fontFamily}`;
  return `${(measuring.measureText(text).width / 100).toFixed(3)}em`;
}

// A select as wide as the name it shows (not its longest option), so the names beside the message box share the line
// by what they say. `room` is the select's padding and border beside its text (styles.css), with a pixel to spare.
const fitted = (shown: string | undefined, room = 35) => ({ width: `calc(${textEm(shown ?? "")} + ${room}px)` });

export function ProviderSelect({ providers, label = "Provider", fit = false }: { providers: ProviderInfo[]; label?: string; fit?: boolean }) {
  const provider = useStore(choices, (c) => c.provider);
  const shown = providers.find((p) => p.id === provider);
  return (
    <select aria-label={label} value={provider} style={fit ? fitted(shown && shown.display_name + (keyMissing(shown) ? " (no key)" : "")) : undefined} onChange={(e) => choose({ provider: (e.target as HTMLSelectElement).value })}>
      {sortedProviders(providers).map((p) => (
        <option key={p.id} value={p.id}>{p.display_name}{keyMissing(p) ? " (no key)" : ""}</option>
      ))}
    </select>
  );
}

export function ModelSelect({ providers, models, label = "Model", fit = false }: { providers: ProviderInfo[]; models: ModelInfo[]; label?: string; fit?: boolean }) {
  const { provider, model } = useStore(choices);
  const info = providers.find((p) => p.id === provider);
  const chosen = models.find((m) => m.id === model);
  if (keyMissing(info))
    return (
      <select aria-label={label} disabled value="" style={fit ? fitted(`Save the key of ${info!.display_name} first`) : undefined}>
        <option value="">Save the key of {info!.display_name} first</option>
      </select>
    );
  return (
    <select aria-label={label} value={model} disabled={models.length === 0}
      style={fit ? fitted(chosen ? chosen.display_name || chosen.id : "No models listed") : undefined} onChange={(e) => choose({ model: (e.target as HTMLSelectElement).value })}>
      {models.length === 0 && <option value="">No models listed</option>}
      {models.map((m) => <option key={m.id} value={m.id}>{m.display_name || m.id}</option>)}
    </select>
  );
}

export function ChoiceBar({ providers, models, profiles, onProfile }: {
  providers: ProviderInfo[];
  models: ModelInfo[];
  profiles: WorkspaceProfile[];
  onProfile(id: string): void;
}) {
  const profileId = useStore(choices, (c) => c.profileId);
  // One pill for the model, its provider at its start; a chip for the workspace. Both are the page's own controls
  // (drawn by its styles, not the toolkit's), so they look alike in the browser and the desktop window.
  return (
    <>
      <span class="model-pill" title="The provider and model that answer">
        <ProviderSelect providers={providers} fit />
        <ModelSelect providers={providers} models={models} fit />
      </span>
      <span class={profileId ? "workspace-chip chosen" : "workspace-chip"} title="The folder the agent works in">
        <Icon name="folder" size={14} />
        <select aria-label="Workspace" value={profileId} style={fitted(profiles.find((p) => String(p.id) === profileId)?.name ?? "No workspace", 55)} onChange={(e) => onProfile((e.target as HTMLSelectElement).value)}>
          <option value="">No workspace</option>
          {profiles.map((p) => <option key={p.id} value={String(p.id)}>{p.name}</option>)}
        </select>
      </span>
    </>
  );
}
