// The settings folder changed behind the page's back: the core names each changed file in "user-settings-changed".
// Names that arrive within 300 ms of each other are gathered, then each settings file is reloaded once.

import type { Transport, Unlisten } from "./transport";

export const GATHER_MS = 300;

// What the page reloads for a changed file: the file's own kind, or null for a name the page does not act on.
export type SettingsKind = "preferences" | "mcp_servers" | "credentials" | "profiles" | "workspace_settings";

export function settingsKind(name: string): SettingsKind | null {
  switch (name) {
    case "preferences.json":
      return "preferences";
    case "mcp_servers.json":
      return "mcp_servers";
    case "credentials.enc":
      return "credentials";
    case "workspace_profiles.json":
      return "profiles";
    case "workspace_settings.json":
      return "workspace_settings";
  }
  return name.startsWith("profiles/") ? "profiles" : null;
}

// Calls `reload` once per kind named in each gathered burst of events, in the order first named.
export function followSettingsChanges(transport: Transport, reload: (kind: SettingsKind) => void): Promise<Unlisten> {
  let pending: SettingsKind[] = [];
  let timer: ReturnType<typeof setTimeout> | undefined;
  const flush = () => {
    const kinds = pending;
    pending = [];
    timer = undefined;
    kinds.forEach(reload);
  };
  return transport
    .listen("user-settings-changed", ({ file }) => {
      const kind = settingsKind(file);
      if (kind === null) return;
      if (!pending.includes(kind)) pending.push(kind);
      if (timer !== undefined) clearTimeout(timer);
      timer = setTimeout(flush, GATHER_MS);
    })
    .then((unlisten) => () => {
      if (timer !== undefined) clearTimeout(timer);
      unlisten();
    });
}
