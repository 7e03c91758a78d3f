// The provider, model and workspace of the next run, chosen beside the message box. Until the provider's key is
// saved the model field says so instead of staying empty.

import type { ModelInfo, ProviderInfo, WorkspaceProfile } from "../chat/client";
import { useLayoutEffect, useRef } from "preact/hooks";
import { textSize } from "../app_services/appearance";
import { Icon } from "../icons/icons";
import { useStore } from "../store";
import { choices, choose, keyMissing, sortedProviders } from "./choices";

// A select as wide as the name it shows (not its longest option), so the names beside the message box share the line
// by what they say. The name is measured in the select's own font once it is drawn, at the size it is drawn: a count
// of digits cuts names of wide letters ("OpenRouter AI"), and a measure at another size misses the desktop window's
// hinting by a few pixels. Without a canvas (a test's page) the count of digits stands.
let measuring: CanvasRenderingContext2D | null | undefined;
function useFitted(shown: string | null) {
  const select = useRef<HTMLSelectElement>(null);
  const size = useStore(textSize);
  useLayoutEffect(() => {
    const element = select.current;
    if (!element || shown === null) return;
    if (measuring === undefined) measuring = document.createElement("canvas").getContext?.("2d") ?? null;
    const style = getComputedStyle(element);
    const room = [style.paddingLeft, style.paddingRight, style.borderLeftWidth, style.borderRightWidth].reduce((sum, side) => sum + (parseFloat(side) || 0), 0);
    if (!measuring) {
      element.style.width = `calc(${shown.length}ch + ${room}px)`;
      return;
    }
    measuring.font = style.font;
    element.style.width = `${Math.ceil(measuring.measureText(shown).width + room) + 1}px`;
  }, [shown, size]);
  return select;
}

export function ProviderSelect({ providers, label = "Provider", fit = false }: { providers: ProviderInfo[]; label?: string; fit?: boolean }) {
  const provider = useStore(choices, (c) => c.provider);
  const shown = providers.find((p) => p.id === provider);
  const fitting = useFitted(fit ? (shown ? shown.display_name + (keyMissing(shown) ? " (no key)" : "") : "") : null);
  return (
    <select ref={fitting} aria-label={label} value={provider} onChange={(e) => choose({ provider: (e.target as HTMLSelectElement).value })}>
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
  // Beside the message box the provider is named next to it and in the note above, and the shorter words leave the
  // names room at 1024 px.
  const lacking = keyMissing(info) ? (fit ? "Save the key first" : `Save the key of ${info!.display_name} first`) : null;
  const fitting = useFitted(fit ? lacking ?? (chosen ? chosen.display_name || chosen.id : "No models listed") : null);
  if (lacking)
    return (
      <select ref={fitting} aria-label={label} disabled value="">
        <option value="">{lacking}</option>
      </select>
    );
  return (
    <select ref={fitting} aria-label={label} value={model} disabled={models.length === 0} onChange={(e) => choose({ model: (e.target as HTMLSelectElement).value })}>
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
  const fitting = useFitted(profiles.find((p) => String(p.id) === profileId)?.name ?? "No workspace");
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
        <select ref={fitting} aria-label="Workspace" value={profileId} onChange={(e) => onProfile((e.target as HTMLSelectElement).value)}>
          <option value="">No workspace</option>
          {profiles.map((p) => <option key={p.id} value={String(p.id)}>{p.name}</option>)}
        </select>
      </span>
    </>
  );
}
