// The provider, model and workspace of the next run, chosen at the message box: the provider and model in its row,
// the workspace under it. Until the provider's key is saved the model field says so instead of staying empty.

import type { ModelInfo, ProviderInfo, WorkspaceProfile } from "../chat/client";
import { useLayoutEffect, useRef, useState } from "preact/hooks";
import { textSize } from "../app_services/appearance";
import { Icon } from "../icons/icons";
import { useStore } from "../store";
import { choices, choose, keyMissing, sortedProviders } from "./choices";

// A select as wide as the name it shows (not its longest option), so the names beside the message box share the line
// by what they say. The name is measured in the select's own font once it is drawn, at the size it is drawn: a count
// of digits cuts names of wide letters ("OpenRouter AI"), and a measure at another size misses the desktop window's
// hinting by a few pixels. Without a canvas (a test's page) the count of digits stands.
// `keep`: the select gives way down to a readable width only (its name whole, or 8em of it), so a long name beside
// it narrows first.
let measuring: CanvasRenderingContext2D | null | undefined;
function useFitted(shown: string | null, keep = false) {
  const select = useRef<HTMLSelectElement>(null);
  const size = useStore(textSize);
  useLayoutEffect(() => {
    const element = select.current;
    if (!element || shown === null) return;
    if (measuring === undefined) measuring = document.createElement("canvas").getContext?.("2d") ?? null;
    const style = getComputedStyle(element);
    const room = [style.paddingLeft, style.paddingRight, style.borderLeftWidth, style.borderRightWidth].reduce((sum, side) => sum + (parseFloat(side) || 0), 0);
    let width = `calc(${shown.length}ch + ${room}px)`;
    if (measuring) {
      measuring.font = style.font;
      width = `${Math.ceil(measuring.measureText(shown).width + room) + 1}px`;
    }
    element.style.width = width;
    if (keep) element.style.minWidth = `min(${width}, calc(8em + ${room}px))`;
  }, [shown, size, keep]);
  return select;
}

// Beside the message box a choice is as wide as its name and may give way when the row is short, so its tooltip
// says what it chooses and names the choice whole.
const tooltip = (fit: boolean, what: string, name: string) => (fit ? `${what}: ${name}` : undefined);

export function ProviderSelect({ providers, label = "Provider", fit = false }: { providers: ProviderInfo[]; label?: string; fit?: boolean }) {
  const provider = useStore(choices, (c) => c.provider);
  const shown = providers.find((p) => p.id === provider);
  const name = shown ? shown.display_name + (keyMissing(shown) ? " (no key)" : "") : "";
  const fitting = useFitted(fit ? name : null, true);
  return (
    <select ref={fitting} aria-label={label} title={tooltip(fit, "The provider that answers", name)} value={provider}
      onChange={(e) => choose({ provider: (e.target as HTMLSelectElement).value })}>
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
  const name = lacking ?? (chosen ? chosen.display_name || chosen.id : "No models listed");
  const fitting = useFitted(fit ? name : null);
  const title = tooltip(fit, "The model that answers", name);
  if (lacking)
    return (
      <select ref={fitting} aria-label={label} title={title} disabled value="">
        <option value="">{lacking}</option>
      </select>
    );
  return (
    <select ref={fitting} aria-label={label} title={title} value={model} disabled={models.length === 0}
      onChange={(e) => choose({ model: (e.target as HTMLSelectElement).value })}>
      {models.length === 0 && <option value="">No models listed</option>}
      {models.map((m) => <option key={m.id} value={m.id}>{m.display_name || m.id}</option>)}
    </select>
  );
}

// The provider and model of the next run, in the message box's row: one pill, the provider at its start. Drawn by
// the page's own styles, not the toolkit's, so it looks alike in the browser and the desktop window.
export function ModelChoice({ providers, models }: { providers: ProviderInfo[]; models: ModelInfo[] }) {
  return (
    <span class="model-pill">
      <ProviderSelect providers={providers} fit />
      <ModelSelect providers={providers} models={models} fit />
    </span>
  );
}

// The workspace of the next run, a chip under the message box: in the box's row, beside the mode, provider, model
// and Send, a folder's name of 18 characters was already cut; under the box it has the column's width. Its last
// choice, "Add a folder…", makes a workspace of a folder and chooses it: the folder from the desktop's own folder
// chooser in the window, from a path typed beside the chip in a browser (a chooser would open on the desktop).
const ADD = "add-folder";

export function WorkspaceChoice({ profiles, onProfile, onAddFolder, chooseFolder }: {
  profiles: WorkspaceProfile[];
  onProfile(id: string): void;
  // Makes the folder a workspace and chooses it; false when the core refused it (it says why).
  onAddFolder?(path: string): Promise<boolean>;
  // The desktop's folder chooser: the folder picked, or null when the person cancelled; absent in a browser.
  chooseFolder?(): Promise<string | null>;
}) {
  const profileId = useStore(choices, (c) => c.profileId);
  const name = profiles.find((p) => String(p.id) === profileId)?.name ?? "No workspace";
  const fitting = useFitted(name);
  const [typing, setTyping] = useState<string | null>(null);
  const path = useRef<HTMLInputElement>(null);
  const asking = typing !== null;
  useLayoutEffect(() => {
    if (asking) path.current?.focus();
  }, [asking]);
  const add = async () => {
    if (!onAddFolder) return;
    if (!chooseFolder) return setTyping("");
    const folder = await chooseFolder();
    if (folder) await onAddFolder(folder);
  };
  return (
    <>
      <span class={profileId ? "workspace-chip chosen" : "workspace-chip"}>
        <Icon name="folder" size={14} />
        <select ref={fitting} aria-label="Workspace" title={`The folder the agent works in: ${profileId ? name : "none"}`} value={profileId}
          onChange={(e) => {
            const select = e.target as HTMLSelectElement;
            if (select.value !== ADD) return onProfile(select.value);
            // The chip goes on naming the workspace chosen until the new one is made.
            select.value = profileId;
            void add();
          }}>
          <option value="">No workspace</option>
          {profiles.map((p) => <option key={p.id} value={String(p.id)}>{p.name}</option>)}
          {onAddFolder && <option value={ADD}>Add a folder…</option>}
        </select>
      </span>
      {typing !== null && (
        <form class="add-folder" data-testid="add-folder" onSubmit={(e) => {
          e.preventDefault();
          if (!typing.trim() || !onAddFolder) return;
          void onAddFolder(typing.trim()).then((done) => done && setTyping(null));
        }}>
          <input ref={path} aria-label="Folder path" placeholder="/path/to/the/project" value={typing}
            onInput={(e) => setTyping((e.target as HTMLInputElement).value)}
            onKeyDown={(e) => e.key === "Escape" && setTyping(null)} />
          <button type="submit" disabled={!typing.trim()}>Add</button>
          <button type="button" onClick={() => setTyping(null)}>Cancel</button>
        </form>
      )}
    </>
  );
}
