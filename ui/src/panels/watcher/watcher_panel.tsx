// The workspaces whose index a watcher keeps fresh, what the watchers do as it happens, indexing per workspace
// profile, and a search of a workspace's index.

import { useEffect, useMemo, useState } from "preact/hooks";
import { SemanticClient, type ProfileSummary, type SearchHit, type WatcherLog } from "../../clients/semantic";
import { formatTime } from "../format";
import type { PanelProps } from "../registry";

// Lines kept in the live log, newest first.
const LOG_LINES = 200;

export function WatcherPanel({ transport, attempt }: PanelProps) {
  const client = useMemo(() => new SemanticClient(transport), [transport]);
  const [watched, setWatched] = useState<string[] | null>(null);
  const [profiles, setProfiles] = useState<ProfileSummary[]>([]);
  const [log, setLog] = useState<WatcherLog[]>([]);
  const [query, setQuery] = useState("");
  const [searchIn, setSearchIn] = useState<number | null>(null);
  const [hits, setHits] = useState<SearchHit[] | null>(null);

  const loadWatched = () => attempt(async () => setWatched((await client.watched()).sort()));
  useEffect(() => {
    loadWatched();
    attempt(async () => {
      const all = await client.profiles();
      setProfiles(all);
      if (all.length > 0) setSearchIn((current) => current ?? all[0].id);
    });
    const stops = [
      transport.listen("watcher-status-changed", () => loadWatched()),
      transport.listen("watcher-log", (payload) => setLog((lines) => [payload as WatcherLog, ...lines].slice(0, LOG_LINES))),
    ];
    return () => stops.forEach((stop) => void stop.then((unlisten) => unlisten()));
  }, []);

  const search = (event: Event) => {
    event.preventDefault();
    if (searchIn === null || !query.trim()) return;
    attempt(async () => setHits(await client.search(query, searchIn)));
  };
  const reset = () => {
    if (confirm("The index of every workspace will be deleted. Workspaces are indexed again when you choose Index."))
      attempt(() => client.reset()).then(() => setHits(null));
  };

  if (watched === null) return null;
  return (
    <div class="watcher" data-testid="watcher">
      <section>
        <div class="toolbar">
          <span class="note">{watched.length === 1 ? "1 watched workspace" : `${watched.length} watched workspaces`}</span>
          <button class="danger" onClick={reset}>Reset index</button>
        </div>
        {watched.length === 0 ? (
          <p class="empty">No workspace is watched. Index a workspace to keep its index in step with its files.</p>
        ) : (
          <ul class="watched" data-testid="watched">
            {watched.map((path) => <li key={path} class="path">{path}</li>)}
          </ul>
        )}
      </section>
      <section>
        <h3>Workspaces</h3>
        {profiles.length === 0 ? (
          <p class="empty">No workspace profiles.</p>
        ) : (
          <ul class="cards">
            {profiles.map((profile) => (
              <li key={profile.id} class="card" data-testid={`profile-${profile.id}`}>
                <div class="card-head">
                  <span class="role">{profile.name}</span>
                  <span class="note path">{profile.path}</span>
                </div>
                {profile.type === "remote" ? (
                  <p class="note">SSH workspaces are not indexed.</p>
                ) : (
                  <div class="actions">
                    <button onClick={() => attempt(() => client.index(profile.id))}>Index</button>
                    <button onClick={() => attempt(() => client.clear(profile.id)).then(() => setHits(null))}>Clear index</button>
                  </div>
                )}
              </li>
            ))}
          </ul>
        )}
      </section>
      <section>
        <h3>Search</h3>
        <form class="toolbar" onSubmit={search}>
          <select aria-label="Workspace" value={searchIn ?? ""} onChange={(e) => setSearchIn(Number((e.target as HTMLSelectElement).value))}>
            {profiles.filter((profile) => profile.type !== "remote").map((profile) => (
              <option key={profile.id} value={profile.id}>{profile.name}</option>
            ))}
          </select>
          <input type="search" placeholder="Search by meaning" aria-label="Search by meaning" value={query}
            onInput={(e) => setQuery((e.target as HTMLInputElement).value)} />
          <button type="submit">Search</button>
        </form>
        {hits !== null && (hits.length === 0 ? (
          <p class="empty" data-testid="search-results">Nothing in this workspace's index is near enough.</p>
        ) : (
          <ul class="cards" data-testid="search-results">
            {hits.map((hit) => (
              <li key={hit.path} class="card">
                <div class="card-head">
                  <span class="path">{hit.path}</span>
                  <span class="note">{hit.score.toFixed(2)}</span>
                </div>
                <pre class="preview">{hit.preview}</pre>
              </li>
            ))}
          </ul>
        ))}
      </section>
      <section>
        <h3>Activity</h3>
        {log.length === 0 ? (
          <p class="empty">Changes in watched workspaces appear here.</p>
        ) : (
          <table class="grid" data-testid="watcher-log">
            <tbody>
              {log.map((line, index) => (
                <tr key={`${line.timestamp}-${index}`} class={`log-${line.event_type}`}>
                  <td class="path">{line.path}</td>
                  <td>{line.event_type}</td>
                  <td class="note">{formatTime(line.timestamp)}</td>
                </tr>
              ))}
            </tbody>
          </table>
        )}
      </section>
    </div>
  );
}
