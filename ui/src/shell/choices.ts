// What the next run uses: provider, model, workspace profile and run mode. One store, kept in local storage at each
// change, so a reload right after a choice still finds it and every view that shows a choice shows the same one.
// Beside it what can be chosen, and the actions that read that from the core.

import type { ModelInfo, ProviderInfo } from "../clients/providers";
import { RUN_MODES, type ChatClient, type RunChoice, type RunMode, type WorkspaceProfile } from "../chat/client";
import { call } from "../commands";
import { withLocalContexts } from "../mcp/mcp_client";
import { createStore } from "../store";
import { failureText } from "../transport";
import type { Attempt, ChatActions } from "./window_state";

export interface Choices {
  provider: string;
  model: string;
  // The workspace profile's id as text; "" for none.
  profileId: string;
  // The mode the user picked; "" until then.
  mode: RunMode | "";
}

const KEYS = { provider: "provider", model: "model", profileId: "profile", mode: "mode" } as const;

function read(key: string): string {
  try {
    return localStorage.getItem("morvane." + key) ?? "";
  } catch {
    return "";
  }
}

function write(key: string, value: string) {
  try {
    localStorage.setItem("morvane." + key, value);
  } catch {
    // private mode: the choice lasts for this page only
  }
}

export function loadChoices(): Choices {
  const mode = read(KEYS.mode);
  return {
    provider: read(KEYS.provider),
    model: read(KEYS.model),
    profileId: read(KEYS.profileId),
    mode: RUN_MODES.some(([id]) => id === mode) ? (mode as RunMode) : "",
  };
}

export const choices = createStore<Choices>(loadChoices());
choices.subscribe((value) => {
  for (const [field, key] of Object.entries(KEYS)) write(key, value[field as keyof Choices]);
});

export function choose(patch: Partial<Choices>) {
  choices.set((previous) => ({ ...previous, ...patch }));
}

// A plain question without a workspace needs no tools: until the user picks a mode, it is Chat there and Agent
// in a workspace.
export function runMode(value: Choices, inWorkspace: boolean): RunMode {
  return value.mode || (inWorkspace ? "single" : "regular");
}

// One collator for every comparison: `localeCompare` with options makes one each time, which made sorting the catalog
// a millisecond of every chat switch (the choices are drawn again).
const byName = new Intl.Collator(undefined, { sensitivity: "base" });

// The catalog's popular providers first, then the rest, each part by name.
export function sortedProviders(providers: ProviderInfo[]): ProviderInfo[] {
  return [...providers].sort((a, b) => Number(!!b.popular) - Number(!!a.popular) || byName.compare(a.display_name, b.display_name));
}

// The provider a first start offers: one whose key is already saved, else the first of the sorted list.
export function defaultProvider(providers: ProviderInfo[]): string {
  const sorted = sortedProviders(providers);
  return (sorted.find((p) => p.requires_api_key && p.has_api_key) ?? sorted[0])?.id ?? "";
}

// A provider that needs a key and has none cannot list or answer yet.
export function keyMissing(provider: ProviderInfo | undefined): boolean {
  return !!provider && provider.requires_api_key && !provider.has_api_key;
}

// What can be chosen: the providers (null until first read), the chosen provider's chat models and the workspace
// profiles.
export interface Offers {
  providers: ProviderInfo[] | null;
  models: ModelInfo[];
  profiles: WorkspaceProfile[];
}

export const offers = createStore<Offers>({ providers: null, models: [], profiles: [] });

export function chosenProfile(value: Choices, profiles: WorkspaceProfile[]): WorkspaceProfile | null {
  return profiles.find((p) => String(p.id) === value.profileId) ?? null;
}

// What a run is made with, from what is picked: null until both a provider and a model are.
export function runChoice(value: Choices, profiles: WorkspaceProfile[]): RunChoice | null {
  if (!value.provider || !value.model) return null;
  const profile = chosenProfile(value, profiles);
  return { provider: value.provider, model: value.model, profile, mode: runMode(value, profile !== null) };
}

// The offers read again from the core through `attempt` (the window's busy state, the core's text on a failure),
// and a mode or workspace picked in a chat kept with it; of the window's chats the actions need the chat on screen
// (once a new one is stored) and the list read again.
export function choiceActions(client: ChatClient, attempt: Attempt, chat: Pick<ChatActions, "shownChat" | "refreshChats">) {
  const chooseProfile = (profileId: string) => {
    choose({ profileId });
    void chat.shownChat().then((id) => {
      if (id) void attempt(() => client.storeProfile(id, profileId)).then(chat.refreshChats);
    });
  };
  return {
    refreshProviders: () => attempt(async () => {
      const list = await client.providers();
      offers.set((all) => ({ ...all, providers: list }));
    }),
    refreshProfiles: () => attempt(async () => {
      const list = await client.profiles();
      offers.set((all) => ({ ...all, profiles: list }));
    }),
    // The model list follows the provider; a provider without its key lists nothing yet. A model no longer listed
    // gives way to the first. What it returns drops a list that comes after the provider changed again.
    followModels: (provider: string): (() => void) => {
      const info = offers.get().providers?.find((p) => p.id === provider);
      if (!info || keyMissing(info)) {
        offers.set((all) => (all.models.length ? { ...all, models: [] } : all));
        return () => undefined;
      }
      let current = true;
      attempt(async () => {
        let list = (await client.models(provider)).filter((m) => m.is_chat !== false);
        // The local server's own context lengths; a server that cannot be asked leaves the list as it is.
        if (provider === "ollama")
          list = withLocalContexts(list, await call(client.transport, "get_local_models").catch(() => []));
        if (!current) return;
        offers.set((all) => ({ ...all, models: list }));
        if (list.length && !list.some((m) => m.id === choices.get().model)) choose({ model: list[0].id });
      });
      return () => {
        current = false;
      };
    },
    chooseMode: (chosen: RunMode) => {
      choose({ mode: chosen });
      void chat.shownChat().then((id) => {
        if (id) void attempt(() => client.storeMode(id, chosen)).then(chat.refreshChats);
      });
    },
    chooseProfile,
    // A folder made a workspace, named for the folder, and chosen; an existing workspace of the same folder is
    // chosen as it is. False when the core refused the folder (it says why).
    addFolder: async (path: string) => {
      // A folder that is not there (or is a file) is said so here: the profile itself would take any path.
      const missing = await call(client.transport, "list_directory", { workspacePath: path, args: { path: "." } }).then(
        () => "",
        (failure) => folderFailure(path, failureText(failure)),
      );
      if (missing) return attempt(() => Promise.reject(missing)).then(() => false);
      const made = await attempt(() => call(client.transport, "add_workspace_profile", { path, name: folderName(path), profileType: "local" }));
      if (made === undefined) return false;
      const list = await attempt(() => client.profiles());
      if (list) offers.set((all) => ({ ...all, profiles: list }));
      chooseProfile(String(made));
      return true;
    },
  };
}

// Why a path typed for a new workspace is no folder, in a person's words.
function folderFailure(path: string, said: string): string {
  if (/os error 2\)/.test(said)) return `No folder at ${path}.`;
  if (/os error 20\)/.test(said)) return `${path} is a file, not a folder.`;
  return said;
}

// A folder's own name, the last part of its path.
export function folderName(path: string): string {
  const parts = path.replace(/[/\\]+$/, "").split(/[/\\]/);
  return parts[parts.length - 1] || path;
}
