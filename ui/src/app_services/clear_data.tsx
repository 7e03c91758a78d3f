// Clearing the application's data: the database and settings files always go; credentials, MCP servers, workspace
// profiles and preferences only when ticked. Nothing happens until the confirmation word is typed. The page's own
// local storage is cleared first, then the application restarts (ticked at first) or quits.

import { useState } from "preact/hooks";
import { call } from "../commands";
import type { Transport } from "../transport";

const CHOICES = [
  ["deleteCredentials", "Also delete API keys and other credentials"],
  ["deleteMcpServers", "Also delete MCP servers"],
  ["deleteWorkspaceProfiles", "Also delete workspace profiles"],
  ["deletePreferences", "Also delete preferences"],
] as const;

export const CONFIRMATION_WORD = "DELETE";

export function ClearData({ transport, attempt }: {
  transport: Transport;
  attempt<T>(work: () => Promise<T>): Promise<T | undefined>;
}) {
  const [choices, setChoices] = useState<Record<string, boolean>>({});
  const [restart, setRestart] = useState(true);
  const [typed, setTyped] = useState("");
  const confirmed = typed.trim() === CONFIRMATION_WORD;
  const clear = () => attempt(async () => {
    try {
      localStorage.clear();
    } catch {
      // nothing kept in this page
    }
    await call(transport, "clear_selected_data", {
      options: {
        deleteDatabase: true,
        deleteCredentials: !!choices.deleteCredentials,
        deleteMcpServers: !!choices.deleteMcpServers,
        deleteWorkspaceProfiles: !!choices.deleteWorkspaceProfiles,
        deletePreferences: !!choices.deletePreferences,
        restart,
      },
    });
  });
  return (
    <form class="clear-data danger-zone" aria-label="Clear data" data-testid="clear-data" onSubmit={(e) => { e.preventDefault(); if (confirmed) void clear(); }}>
      <h2>Clear data</h2>
      <p>Every chat and its messages are deleted. This cannot be undone.</p>
      {CHOICES.map(([key, text]) => (
        <label key={key} class="inline">
          <input type="checkbox" checked={!!choices[key]} onChange={(e) => setChoices({ ...choices, [key]: (e.target as HTMLInputElement).checked })} /> {text}
        </label>
      ))}
      <label class="inline">
        <input type="checkbox" checked={restart} onChange={(e) => setRestart((e.target as HTMLInputElement).checked)} /> Restart afterwards
      </label>
      <label>
        Type {CONFIRMATION_WORD} to confirm
        <input aria-label="Confirmation" autocomplete="off" value={typed} onInput={(e) => setTyped((e.target as HTMLInputElement).value)} />
      </label>
      <div class="actions">
        <button type="submit" class="danger" disabled={!confirmed}>Clear data</button>
      </div>
    </form>
  );
}
