// The card an empty chat shows until the chosen provider can answer: the provider, its key (with the catalog's
// page to get one), a test of the key as soon as it is saved, and the model. Then the first message.

import { useState } from "preact/hooks";
import { keyHint, ProvidersClient, type ModelInfo, type ProviderInfo } from "../clients/providers";
import { failureText, type Transport } from "../transport";
import { useStore } from "../store";
import { ModelSelect, ProviderSelect } from "./choice_bar";
import { choices, keyMissing } from "./choices";
import { Icon } from "../icons/icons";

type Attempt = <T>(work: () => Promise<T>) => Promise<T | undefined>;

// The core's verdict on a key starts with a coloured mark that only an emoji font draws; an icon says the same in
// every font.
const TESTING = "Testing the key…";
const withoutMark = (text: string) => text.replace(/^(\u2705|\u274C)\s*/u, "");

export function FirstRun({ transport, providers, models, attempt, onKeySaved }: {
  transport: Transport;
  providers: ProviderInfo[];
  models: ModelInfo[];
  attempt: Attempt;
  onKeySaved(): Promise<unknown>;
}) {
  const provider = useStore(choices, (c) => c.provider);
  const info = providers.find((p) => p.id === provider);
  const [key, setKey] = useState("");
  const [saved, setSaved] = useState<{ provider: string; hint: string } | null>(null);
  const [verdict, setVerdict] = useState<{ provider: string; ok: boolean; text: string } | null>(null);
  const client = new ProvidersClient(transport);
  const save = async () => {
    const value = key.trim();
    if (!value || !info) return;
    const done = await attempt(async () => (await client.setApiKey(info.id, value), true));
    if (!done) return;
    setKey("");
    setSaved({ provider: info.id, hint: keyHint(value) });
    setVerdict({ provider: info.id, ok: true, text: TESTING });
    await onKeySaved();
    try {
      setVerdict({ provider: info.id, ok: true, text: await client.testConnection(info.id) });
    } catch (failure) {
      setVerdict({ provider: info.id, ok: false, text: failureText(failure) });
    }
  };
  const needsKey = !!info?.requires_api_key;
  return (
    <section class="first-run" data-testid="first-run" aria-labelledby="first-run-title">
      <h2 id="first-run-title">Set up your first chat</h2>
      <ol>
        <li>
          <label>
            Provider
            <ProviderSelect providers={providers} />
          </label>
          {info?.description && <p class="note">{info.description}</p>}
        </li>
        {needsKey && (
          <li>
            <form class="key-row" onSubmit={(e) => { e.preventDefault(); void save(); }}>
              <label>
                API key{" "}
                {!keyMissing(info) && <span class="note" data-testid="key-saved">saved {saved?.provider === info!.id ? saved.hint : ""}</span>}
                <input type="password" autocomplete="off" aria-label="API key" placeholder={keyMissing(info) ? "Paste the key here" : "Paste a new key to replace it"}
                  value={key} onInput={(e) => setKey((e.target as HTMLInputElement).value)} />
              </label>
              <button type="submit" class="primary" disabled={!key.trim()}>Save and test</button>
            </form>
            {info!.key_url && (
              <p class="note">
                No key yet? <a href={info!.key_url} target="_blank" rel="noopener noreferrer">Get one from {info!.display_name}</a>.
              </p>
            )}
            {verdict?.provider === info!.id && (
              <div class={verdict.ok ? "verdict ok" : "verdict failure"} role="status" data-testid="key-verdict">
                {verdict.text !== TESTING && <Icon name={verdict.ok ? "check" : "alert"} />}{" "}
                {verdict.ok && verdict.text !== TESTING ? "The key works." : withoutMark(verdict.text)}
                {/* What was asked of which model and where: for whoever needs it, not in the way. */}
                {verdict.ok && verdict.text !== TESTING && (
                  <details class="verdict-details"><summary>Details</summary>{withoutMark(verdict.text)}</details>
                )}
              </div>
            )}
          </li>
        )}
        <li>
          <label>
            Model
            <ModelSelect providers={providers} models={models} />
          </label>
        </li>
        <li>Write your first message below and press <kbd>Enter</kbd>.</li>
      </ol>
      <p class="note">Keys, models and everything else are in Settings (<kbd>Ctrl+,</kbd>); <kbd>Ctrl+/</kbd> lists the shortcuts.</p>
    </section>
  );
}
