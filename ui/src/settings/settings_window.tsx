// Every setting in one window over the conversation, a page at a time from the navigation on its left. Escape or
// the close button ends it; the conversation underneath cannot be used meanwhile.

import type { ComponentChildren } from "preact";
import { useCallback, useLayoutEffect, useMemo, useRef } from "preact/hooks";
import { ClearData } from "../app_services/clear_data";
import type { ProviderInfo } from "../clients/providers";
import { SettingsClient } from "../clients/settings";
import { ProvidersClient } from "../clients/providers";
import { McpServersPage } from "../mcp/mcp_servers_page";
import { ApiKeysPanel } from "../panels/api_keys/api_keys_panel";
import { StoragePanel } from "../panels/storage/storage_panel";
import { RemoteAccess } from "../remote_access";
import { Icon } from "../icons/icons";
import type { Transport } from "../transport";
import { ProfileEditor } from "../workspace/profile_editor";
import { AnswerSettings, Skills, type Attempt, type Profile } from "./answer_settings";
import { GeneralSettings } from "./general";

export type SettingsPage = "general" | "keys" | "models" | "skills" | "mcp" | "profiles" | "remote" | "data";

// The navigation: pages, and the heading that groups the agent's three.
const NAVIGATION: readonly (readonly [SettingsPage, string] | string)[] = [
  ["general", "General"],
  ["keys", "Providers and keys"],
  ["models", "Models"],
  "Agent",
  ["skills", "Skills"],
  ["mcp", "MCP servers"],
  ["profiles", "Workspace profiles"],
  ["remote", "Remote access"],
  ["data", "Data"],
];

export function SettingsWindow({ transport, page, keyFor = "", onPage, onClose, profile, profiles, providers, attempt, onProfilesChanged, onKeysChanged, errorBar }: {
  transport: Transport;
  page: SettingsPage;
  // On the keys page: the provider whose key field takes the focus.
  keyFor?: string;
  onPage(page: SettingsPage): void;
  onClose(): void;
  profile: Profile | null;
  profiles: Profile[];
  providers: ProviderInfo[];
  attempt: Attempt;
  onProfilesChanged(): void;
  onKeysChanged(): void;
  // The failure bar, shown here while the window covers the conversation.
  errorBar: ComponentChildren;
}) {
  const client = useMemo(() => new SettingsClient(transport), [transport]);
  const probe = useMemo(() => new ProvidersClient(transport), [transport]);
  const box = useRef<HTMLDivElement>(null);
  // The keys page tells the window when a key may have changed, so the provider lists follow.
  const keysAttempt = useCallback<Attempt>(async (work) => {
    const value = await attempt(work);
    onKeysChanged();
    return value;
  }, [attempt, onKeysChanged]);
  // Focus moves into the window as it is drawn (so Escape pressed at once closes it), and back to where it was when
  // the window closes. A click on an empty part of the window keeps the focus in it (the window itself takes it), and
  // Escape closes the window wherever its focus is, even had the focus fallen to the page underneath.
  const close = useRef(onClose);
  close.current = onClose;
  useLayoutEffect(() => {
    const before = document.activeElement as HTMLElement | null;
    box.current?.querySelector<HTMLElement>("nav button[aria-current]")?.focus();
    const escape = (event: KeyboardEvent) => {
      const active = document.activeElement;
      if (event.key !== "Escape" || event.defaultPrevented || (active && active !== document.body && !box.current?.contains(active))) return;
      event.preventDefault();
      close.current();
    };
    document.addEventListener("keydown", escape);
    return () => {
      document.removeEventListener("keydown", escape);
      before?.focus?.();
    };
  }, []);
  const title = NAVIGATION.find((entry): entry is readonly [SettingsPage, string] => typeof entry !== "string" && entry[0] === page)?.[1] ?? "";
  return (
    <div class="overlay" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div
        class="settings-window"
        role="dialog"
        aria-modal="true"
        aria-label="Settings"
        data-testid="settings-window"
        tabIndex={-1}
        ref={box}
        onKeyDown={(e) => {
          if (e.key === "Escape" && !e.defaultPrevented) {
            e.stopPropagation();
            onClose();
          }
        }}
      >
        <nav class="settings-nav" aria-label="Settings pages">
          <h2>Settings</h2>
          {NAVIGATION.map((entry) =>
            typeof entry === "string" ? (
              <h3 key={entry}>{entry}</h3>
            ) : (
              <button key={entry[0]} aria-current={page === entry[0] ? "page" : undefined} onClick={() => onPage(entry[0])}>{entry[1]}</button>
            ),
          )}
        </nav>
        <section class="settings-content" aria-label={title}>
          <header class="settings-title">
            <h2>{title}</h2>
            <button class="icon-button" aria-label="Close settings" title="Close (Escape)" onClick={onClose}><Icon name="x" /></button>
          </header>
          {errorBar}
          <div class="settings-body">
            {page === "general" && <GeneralSettings client={client} attempt={attempt} />}
            {page === "keys" && <ApiKeysPanel transport={transport} chatId="" params={keyFor ? { provider: keyFor } : {}} attempt={keysAttempt} />}
            {page === "models" && <AnswerSettings client={client} probe={probe} profile={profile} providers={providers} attempt={attempt} />}
            {page === "skills" && <Skills client={client} profile={profile} attempt={attempt} />}
            {page === "mcp" && <McpServersPage transport={transport} profiles={profiles} attempt={attempt} />}
            {page === "profiles" && <ProfileEditor transport={transport} attempt={attempt} onChanged={onProfilesChanged} />}
            {page === "remote" && <RemoteAccess transport={transport} attempt={attempt} />}
            {page === "data" && (
              <>
                <StoragePanel transport={transport} chatId="" params={{}} attempt={attempt} />
                <ClearData transport={transport} attempt={attempt} />
              </>
            )}
          </div>
        </section>
      </div>
    </div>
  );
}
