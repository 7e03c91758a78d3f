// Every provider of the catalog with whether a key is stored (only its last four characters are kept and shown):
// set, replace or remove the key, and test the connection with it. A removal asks first.

import { useCallback, useEffect, useMemo, useRef, useState } from "preact/hooks";
import { keyHint, ProvidersClient, type ProviderInfo } from "../../clients/providers";
import type { PanelProps } from "../panel_props";
import { WeatherKey } from "./weather_key";

function KeyRow({ provider, hint, wanted, client, attempt, onChanged }: {
  provider: ProviderInfo;
  hint: string;
  // The row asked for: brought into view with its key field focused.
  wanted: boolean;
  client: ProvidersClient;
  attempt: PanelProps["attempt"];
  onChanged(): void;
}) {
  const [key, setKey] = useState("");
  const [verdict, setVerdict] = useState<{ ok: boolean; text: string } | null>(null);
  const field = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (!wanted || !field.current) return;
    field.current.scrollIntoView({ block: "center" });
    field.current.focus();
  }, [wanted]);
  const save = async (value: string) => {
    const done = await attempt(async () => {
      await client.setApiKey(provider.id, value);
      return true;
    });
    if (done) {
      setKey("");
      setVerdict(null);
      onChanged();
    }
  };
  const test = async () => {
    setVerdict({ ok: true, text: "Testing…" });
    try {
      setVerdict({ ok: true, text: await client.testConnection(provider.id) });
    } catch (failure) {
      setVerdict({ ok: false, text: typeof failure === "string" ? failure : String(failure) });
    }
  };
  return (
    <li class={wanted ? "card wanted" : "card"} data-testid="provider-key" data-provider={provider.id}>
      <div class="card-head">
        <span class="role">{provider.display_name}</span>
        {!provider.requires_api_key ? (
          <span class="note">No key needed</span>
        ) : hint ? (
          <span class="note" data-testid="key-hint">Saved {hint}</span>
        ) : (
          <span class="note">Not set</span>
        )}
      </div>
      {provider.description && <p class="note">{provider.description}</p>}
      {provider.requires_api_key && (
        <form class="actions" onSubmit={(e) => {
          e.preventDefault();
          if (key.trim()) void save(key.trim());
        }}>
          <input ref={field} type="password" autocomplete="off" spellcheck={false} aria-label={`${provider.display_name} API key`}
            placeholder={hint ? "New key" : "Paste the key"} value={key} onInput={(e) => setKey((e.target as HTMLInputElement).value)} />
          <button type="submit" disabled={!key.trim()}>{hint ? "Replace" : "Save"}</button>
          {hint && (
            <button type="button" class="danger" onClick={() => {
              if (confirm(`Remove the ${provider.display_name} key ending in ${hint.slice(1)}? Runs with ${provider.display_name} will fail until a new key is saved.`)) void save("");
            }}>Remove</button>
          )}
        </form>
      )}
      {(hint || !provider.requires_api_key) && (
        <div class="actions">
          <button onClick={test}>Test connection</button>
          {verdict && <span class={verdict.ok ? "note" : "error"} role="status" data-testid="key-verdict">{verdict.text}</span>}
        </div>
      )}
    </li>
  );
}

export function ApiKeysPanel({ transport, params, attempt }: PanelProps) {
  const client = useMemo(() => new ProvidersClient(transport), [transport]);
  const [providers, setProviders] = useState<ProviderInfo[] | null>(null);
  // Only the hints: a whole key never stays in the page after it was read.
  const [hints, setHints] = useState<Record<string, string>>({});
  const loadHint = useCallback(async (id: string) => {
    const hint = keyHint(await client.apiKey(id));
    setHints((all) => ({ ...all, [id]: hint }));
  }, [client]);
  const load = useCallback(
    () =>
      attempt(async () => {
        const list = await client.providers();
        setProviders(list);
        await Promise.all(list.filter((p) => p.requires_api_key).map((p) => loadHint(p.id)));
      }),
    [attempt, client, loadHint],
  );
  useEffect(() => {
    load();
    const stop = transport.listen("provider-api-key-changed", (payload) => {
      if (typeof payload === "string") void attempt(() => loadHint(payload));
    });
    return () => void stop.then((unlisten) => unlisten());
  }, [transport, attempt, load, loadHint]);

  if (providers === null) return null;
  return (
    <>
      {providers.length === 0 ? (
        <p class="empty">The catalog lists no providers.</p>
      ) : (
        <ul class="cards" data-testid="api-keys">
          {providers.map((provider) => (
            <KeyRow key={provider.id} provider={provider} hint={hints[provider.id] ?? ""} wanted={provider.id === params.provider} client={client} attempt={attempt} onChanged={() => void attempt(() => loadHint(provider.id))} />
          ))}
        </ul>
      )}
      <WeatherKey transport={transport} attempt={attempt} />
    </>
  );
}
