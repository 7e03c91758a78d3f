// The provider, model and workspace of the next run, chosen beside the message box. Until the provider's key is
// saved the model field says so instead of staying empty.

import type { ModelInfo, ProviderInfo, WorkspaceProfile } from "../chat/client";
import { useStore } from "../store";
import { choices, choose, keyMissing, sortedProviders } from "./choices";

export function ProviderSelect({ providers, label = "Provider" }: { providers: ProviderInfo[]; label?: string }) {
  const provider = useStore(choices, (c) => c.provider);
  return (
    <select aria-label={label} value={provider} onChange={(e) => choose({ provider: (e.target as HTMLSelectElement).value })}>
      {sortedProviders(providers).map((p) => (
        <option key={p.id} value={p.id}>{p.display_name}{keyMissing(p) ? " (no key)" : ""}</option>
      ))}
    </select>
  );
}

export function ModelSelect({ providers, models, label = "Model" }: { providers: ProviderInfo[]; models: ModelInfo[]; label?: string }) {
  const { provider, model } = useStore(choices);
  const info = providers.find((p) => p.id === provider);
  if (keyMissing(info))
    return (
      <select aria-label={label} disabled value="">
        <option value="">Save the key of {info!.display_name} first</option>
      </select>
    );
  return (
    <select aria-label={label} value={model} disabled={models.length === 0} onChange={(e) => choose({ model: (e.target as HTMLSelectElement).value })}>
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
  return (
    <>
      <ProviderSelect providers={providers} />
      <ModelSelect providers={providers} models={models} />
      <select aria-label="Workspace" value={profileId} onChange={(e) => onProfile((e.target as HTMLSelectElement).value)}>
        <option value="">No workspace</option>
        {profiles.map((p) => <option key={p.id} value={String(p.id)}>{p.name}</option>)}
      </select>
    </>
  );
}
