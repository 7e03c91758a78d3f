// What the main window shows before the first message: the two steps to a first answer, and the shortcuts.

import { SHORTCUTS } from "./shortcuts";

export function Welcome({ providerName, keyReady, onKeys }: { providerName: string; keyReady: boolean; onKeys(): void }) {
  return (
    <div class="welcome" data-testid="welcome">
      <h2>Welcome to Morvane</h2>
      <ol>
        <li class={keyReady ? "done" : ""}>
          {keyReady ? `${providerName || "The provider"} is ready.` : <>Choose a provider and save its API key in the sidebar, or <button class="link" onClick={onKeys}>manage all keys</button>.</>}
        </li>
        <li>Write your first message in the box below and press <kbd>Enter</kbd>.</li>
      </ol>
      <p class="note">Shortcuts:</p>
      <ul class="note">
        {SHORTCUTS.map(([keys, what]) => <li key={keys}><kbd>{keys}</kbd> {what}</li>)}
      </ul>
    </div>
  );
}
