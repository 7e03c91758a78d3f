// The workspaces whose index a watcher keeps fresh, what the watchers do as it happens, indexing per workspace
// profile, and a search of a workspace's index.

import { useCallback, useEffect, useMemo, useState } from "preact/hooks";
import { SemanticClient, type ProfileSummary, type SearchHit, type WatcherLog } from "../../clients/semantic";
import { failureText } from "../../transport";
import { formatTime, plural } from "../format";
import type { PanelProps } from "../panel_props";

// Lines kept in the live log, newest first.
const LOG_LINES = 200;

// One Index of a workspace as this panel follows it: the files and chunks the walk has reported, and the warnings
// the core sent meanwhile (the embedding server down, files that failed), which say what to do about them.
interface Indexing {
  profileId: number;
  running: boolean;
  files: number;
  chunks: number;
  warnings: string[];
  failure?: string;
}

function IndexingState({ indexing }: { indexing: Indexing }) {
  const counts = `${plural(indexing.files, "file")}, ${plural(indexing.chunks, "new chunk")}`;
  return (
    <div class="indexing" data-testid="indexing">
      <p class="note" role="status">
        {indexing.running ? `Indexing… ${counts}`
          : indexing.failure ? "Indexing failed"
          : indexing.files === 0 && indexing.warnings.length > 0 ? "Nothing was indexed"
          : `Indexed ${counts}`}
      </p>
      {[...(indexing.failure ? [indexing.failure] : []), ...indexing.warnings].map((text) => (
        <p key={text} class="error" role="alert">{text}</p>
      ))}
    </div>
  );
}

export function WatcherPanel({ transport, attempt }: PanelProps) {
  const client = useMemo(() => new SemanticClient(transport), [transport]);
  const [watched, setWatched] = useState<string[] | null>(null);
  const [profiles, setProfiles] = useState<ProfileSummary[]>([]);
  const [log, setLog] = useState<WatcherLog[]>([]);
  const [query, setQuery] = useState("");
  const [searchIn, setSearchIn] = useState<number | null>(null);
  const [hits, setHits] = useState<SearchHit[] | null>(null);
  const [indexing, setIndexing] = useState<Indexing | null>(null);
  // Per watched workspace, the files kept for another try and why ("3 files waiting: …").
  const [waiting, setWaiting] = useState<Record<string, string>>({});

  const loadWatched = useCallback(() => attempt(async () => setWatched((await client.watched()).sort())), [attempt, client]);
  useEffect(() => {
    loadWatched();
    attempt(async () => {
      const statuses = await client.indexStatus();
      // An "index-status" event that came meanwhile is newer than the answer.
      setWaiting((now) => {
        const next: Record<string, string> = {};
        for (const status of statuses) next[status.workspace] = status.message;
        return { ...next, ...now };
      });
    });
    attempt(async () => {
      const all = await client.profiles();
      setProfiles(all);
      if (all.length > 0) setSearchIn((current) => current ?? all[0].id);
    });
    const stops = [
      transport.listen("watcher-status-changed", () => loadWatched()),
      transport.listen("watcher-log", (line) => {
        setLog((lines) => [line, ...lines].slice(0, LOG_LINES));
        if (line.event_type === "indexed" && typeof line.chunks === "number") {
          const chunks = line.chunks;
          setIndexing((now) => (now?.running ? { ...now, files: now.files + 1, chunks: now.chunks + chunks } : now));
        }
      }),
      transport.listen("index-status", ({ workspace, message }) => setWaiting((now) => ({ ...now, [workspace]: message }))),
      transport.listen("toast-event", ({ message }) => {
        if (typeof message === "string")
          setIndexing((now) => (now?.running ? { ...now, warnings: [...now.warnings, message] } : now));
      }),
    ];
    return () => stops.forEach((stop) => void stop.then((unlisten) => unlisten()));
  }, [attempt, transport, client, loadWatched]);

  // One Index at a time, so that what the core reports belongs to it.
  const index = async (profileId: number) => {
    setIndexing({ profileId, running: true, files: 0, chunks: 0, warnings: [] });
    let failure: string | undefined;
    try {
      await client.index(profileId);
    } catch (error) {
      failure = failureText(error);
    }
    setIndexing((now) => (now ? { ...now, running: false, failure } : now));
  };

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
            {watched.map((path) => (
              <li key={path}>
                <span class="path">{path}</span>
                {waiting[path] && <p class="error waiting" role="status" data-testid="index-waiting">{waiting[path]}</p>}
              </li>
            ))}
          </ul>
        )}
      </section>
      <section>
        <h3>Workspaces</h3>
        {profiles.length === 0 ? (
          <p class="empty">No workspace yet. Add a workspace profile (your project's folder) in Settings → Workspace profiles, then index it here.</p>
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
                    <button disabled={indexing?.running} onClick={() => void index(profile.id)}>Index</button>
                    <button onClick={() => attempt(() => client.clear(profile.id)).then(() => setHits(null))}>Clear index</button>
                  </div>
                )}
                {indexing?.profileId === profile.id && <IndexingState indexing={indexing} />}
              </li>
            ))}
          </ul>
        )}
      </section>
      {profiles.some((profile) => profile.type !== "remote") && <section>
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
      </section>}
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
