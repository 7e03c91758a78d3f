// The weather service's key beside the providers' keys: shown only by its last four characters, saved, replaced or
// removed (an empty key removes it).

import { useCallback, useEffect, useMemo, useState } from "preact/hooks";
import { keyHint } from "../../clients/providers";
import { WebClient } from "../../clients/web";
import type { PanelProps } from "../panel_props";

export function WeatherKey({ transport, attempt }: Pick<PanelProps, "transport" | "attempt">) {
  const client = useMemo(() => new WebClient(transport), [transport]);
  // Only the hint: the whole key never stays in the page after it was read.
  const [hint, setHint] = useState<string | null>(null);
  const [key, setKey] = useState("");
  const load = useCallback(() => attempt(async () => setHint(keyHint(await client.weatherKey()))), [attempt, client]);
  useEffect(() => {
    load();
  }, [load]);
  const save = async (value: string) => {
    const done = await attempt(async () => {
      await client.setWeatherKey(value);
      return true;
    });
    if (done) {
      setKey("");
      await load();
    }
  };
  if (hint === null) return null;
  return (
    <section class="card" data-testid="weather-key">
      <div class="card-head">
        <span class="role">Weather</span>
        {hint ? <span class="note" data-testid="weather-key-hint">Saved {hint}</span> : <span class="note">Not set</span>}
      </div>
      <p class="note">The key of the weather service the weather tool asks.</p>
      <form class="actions" onSubmit={(e) => {
        e.preventDefault();
        if (key.trim()) void save(key.trim());
      }}>
        <input type="password" autocomplete="off" spellcheck={false} aria-label="Weather API key"
          placeholder={hint ? "New key" : "Paste the key"} value={key} onInput={(e) => setKey((e.target as HTMLInputElement).value)} />
        <button type="submit" disabled={!key.trim()}>{hint ? "Replace" : "Save"}</button>
        {hint && (
          <button type="button" class="danger" onClick={() => {
            if (confirm(`Remove the weather key ending in ${hint.slice(1)}?`)) void save("");
          }}>Remove</button>
        )}
      </form>
    </section>
  );
}
