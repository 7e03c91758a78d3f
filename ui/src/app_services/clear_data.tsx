// The dialog that clears the application's data: the database and settings files always go; credentials, MCP
// servers, workspace profiles and preferences only when ticked. The page's own local storage is cleared first, then
// the application restarts (ticked at first) or quits.

import { useState } from "preact/hooks";
import type { Transport } from "../transport";

const CHOICES = [
  ["deleteCredentials", "API keys and other credentials"],
  ["deleteMcpServers", "MCP servers"],
  ["deleteWorkspaceProfiles", "Workspace profiles"],
  ["deletePreferences", "Preferences"],
] as const;

export function ClearDataDialog({ transport, attempt, onClose }: {
  transport: Transport;
  attempt<T>(work: () => Promise<T>): Promise<T | undefined>;
  onClose(): void;
}) {
  const [choices, setChoices] = useState<Record<string, boolean>>({});
  const [restart, setRestart] = useState(true);
  const clear = () => attempt(async () => {
    try {
      localStorage.clear();
    } catch {
      // nothing kept in this page
    }
    await transport.invoke("clear_selected_data", {
      options: {
        deleteDatabase: true,
        deleteCredentials: !!choices.deleteCredentials,
        deleteMcpServers: !!choices.deleteMcpServers,
        deleteWorkspaceProfiles: !!choices.deleteWorkspaceProfiles,
        deletePreferences: !!choices.deletePreferences,
        restart,
      },
    });
    onClose();
  });
  return (
    <div class="clear-data" role="dialog" aria-label="Clear data" data-testid="clear-data">
      <p>All chats and their messages are deleted. This cannot be undone.</p>
      {CHOICES.map(([key, text]) => (
        <label key={key}>
          <input type="checkbox" checked={!!choices[key]} onChange={(e) => setChoices({ ...choices, [key]: (e.target as HTMLInputElement).checked })} />{" "}
          Also delete {text.toLowerCase()}
        </label>
      ))}
      <label>
        <input type="checkbox" checked={restart} onChange={(e) => setRestart((e.target as HTMLInputElement).checked)} /> Restart afterwards
      </label>
      <div class="actions">
        <button onClick={onClose}>Cancel</button>
        <button class="danger" onClick={clear}>Clear data</button>
      </div>
    </div>
  );
}
