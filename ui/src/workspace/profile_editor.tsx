// The workspace-profile editor opened from the workspace picker: the list of profiles with edit and delete, and a
// form for a local folder or an SSH workspace. For SSH it offers the hosts and keys of the user's own SSH setup,
// a connection test and folder suggestions from the server while the working folder is typed.

import { useCallback, useEffect, useMemo, useRef, useState } from "preact/hooks";
import { failureText, type Transport } from "../transport";
import { emptyForm, formOf, hostFields, portNumber, SshClient, type ProfileForm, type SshHost, type SshKey, type StoredProfile } from "./ssh_client";

const SUGGESTION_PAUSE_MS = 400;
const SUGGESTIONS_SHOWN = 20;

export function ProfileEditor(props: {
  transport: Transport;
  attempt: <T>(work: () => Promise<T>) => Promise<T | undefined>;
  onChanged(): void;
}) {
  const client = useMemo(() => new SshClient(props.transport), [props.transport]);
  // Null until the first list arrives, so an empty list is never claimed before it is known.
  const [profiles, setProfiles] = useState<StoredProfile[] | null>(null);
  const [form, setForm] = useState<ProfileForm | null>(null);

  const { attempt } = props;
  const refresh = useCallback(() => attempt(async () => setProfiles(await client.profiles())), [attempt, client]);
  useEffect(() => void refresh(), [refresh]);

  const saved = async () => {
    setForm(null);
    await refresh();
    props.onChanged();
  };

  return (
    <section class="profile-editor" aria-label="Workspace profiles">
      {profiles?.length === 0 && !form && (
        <p class="empty">
          No workspace profiles yet. A profile is a folder on this machine or over SSH that the agent may read and
          change; add one, then choose it for a chat beside the message box.
        </p>
      )}
      <ul class="profile-list">
        {profiles?.map((p) => (
          <li key={p.id} data-testid="profile-row">
            <span class="profile-name">{p.name}</span>
            <span class="note">{p.type === "remote" ? `${p.remoteUser ?? ""}@${p.remoteHost ?? ""}:${p.remoteWorkingDir ?? ""}` : p.path}</span>
            <button onClick={() => setForm(formOf(p))} aria-label={`Edit ${p.name}`}>Edit</button>
            <button
              onClick={() => {
                if (!confirm(`Delete the workspace profile "${p.name}"?`)) return;
                void props.attempt(() => client.remove(p.id)).then(saved);
              }}
              aria-label={`Delete ${p.name}`}
            >
              Delete
            </button>
          </li>
        ))}
      </ul>
      {!form && <button onClick={() => setForm(emptyForm())}>Add profile</button>}
      {form && <ProfileFormView key={form.id ?? "new"} client={client} attempt={props.attempt} initial={form} onSaved={saved} onCancel={() => setForm(null)} />}
    </section>
  );
}

function ProfileFormView(props: {
  client: SshClient;
  attempt: <T>(work: () => Promise<T>) => Promise<T | undefined>;
  initial: ProfileForm;
  onSaved(): void;
  onCancel(): void;
}) {
  const { client } = props;
  const [form, setForm] = useState(props.initial);
  const [hosts, setHosts] = useState<SshHost[]>([]);
  const [keys, setKeys] = useState<SshKey[]>([]);
  const [test, setTest] = useState<{ ok: boolean; text: string } | null>(null);
  const [testing, setTesting] = useState(false);
  const [suggestions, setSuggestions] = useState<string[]>([]);
  const typed = useRef(0);
  const set = (fields: Partial<ProfileForm>) => setForm((current) => ({ ...current, ...fields }));

  useEffect(() => {
    if (form.kind !== "remote") return;
    // Discovery failures leave the pickers empty; the fields can still be typed.
    client.hosts().then(setHosts, () => setHosts([]));
    client.keys().then(setKeys, () => setKeys([]));
  }, [client, form.kind]);

  // Folder suggestions a short pause after the last keystroke; an answer to an older text is dropped.
  const typeWorkingDir = (text: string) => {
    set({ workingDir: text });
    const turn = ++typed.current;
    setTimeout(() => {
      if (turn !== typed.current || !form.host.trim() || !form.user.trim()) return;
      client.folders({ ...form, workingDir: text }, text).then(
        (found) => {
          if (turn === typed.current) setSuggestions(found.slice(0, SUGGESTIONS_SHOWN));
        },
        () => {
          if (turn === typed.current) setSuggestions([]);
        },
      );
    }, SUGGESTION_PAUSE_MS);
  };

  const runTest = async () => {
    setTesting(true);
    setTest(null);
    try {
      const result = await client.test(form);
      setTest(
        result.success
          ? { ok: true, text: `Connected successfully: ${result.message}${result.latencyMs != null ? ` (${result.latencyMs} ms)` : ""}` }
          : { ok: false, text: result.message },
      );
    } catch (failure) {
      setTest({ ok: false, text: failureText(failure) });
    } finally {
      setTesting(false);
    }
  };

  const problem =
    !form.name.trim() ? "Give the profile a name."
    : form.kind === "local" ? (!form.folder.trim() ? "Choose the workspace folder." : "")
    : !form.host.trim() || !form.user.trim() ? "Host and user are required."
    : portNumber(form.port) == null ? "The port must be a number from 0 to 65535."
    : !form.workingDir.trim().startsWith("/") ? "The working folder must be an absolute path."
    : "";

  return (
    <form
      class="profile-form"
      aria-label="Profile"
      onSubmit={async (e) => {
        e.preventDefault();
        if (problem) return;
        const done = await props.attempt(async () => {
          await client.save(form);
          return true;
        });
        if (done) props.onSaved();
      }}
    >
      <label>
        Name
        <input value={form.name} onInput={(e) => set({ name: (e.target as HTMLInputElement).value })} />
      </label>
      <label>
        Kind
        <select aria-label="Kind" value={form.kind} onChange={(e) => set({ kind: (e.target as HTMLSelectElement).value as ProfileForm["kind"] })}>
          <option value="local">Local folder</option>
          <option value="remote">SSH</option>
        </select>
      </label>
      {form.kind === "local" ? (
        <div class="folder-row">
          <label>
            Folder
            <input value={form.folder} onInput={(e) => set({ folder: (e.target as HTMLInputElement).value })} />
          </label>
          <button type="button" onClick={() => void props.attempt(async () => {
            const chosen = await client.chooseFolder(form.folder);
            if (chosen) set({ folder: chosen });
          })}>
            Choose…
          </button>
        </div>
      ) : (
        <>
          <label>
            Known host
            <select
              aria-label="Known host"
              value=""
              onChange={(e) => {
                const host = hosts[Number((e.target as HTMLSelectElement).value)];
                if (host) set(hostFields(host));
              }}
            >
              <option value="">{hosts.length ? "Choose from ~/.ssh/config…" : "No hosts in ~/.ssh/config"}</option>
              {hosts.map((h, i) => <option key={i} value={String(i)}>{h.alias}</option>)}
            </select>
          </label>
          <label>
            Host
            <input value={form.host} onInput={(e) => set({ host: (e.target as HTMLInputElement).value })} />
          </label>
          <label>
            Port
            <input inputMode="numeric" value={form.port} onInput={(e) => set({ port: (e.target as HTMLInputElement).value })} />
          </label>
          <label>
            User
            <input value={form.user} onInput={(e) => set({ user: (e.target as HTMLInputElement).value })} />
          </label>
          <label>
            Key
            <select aria-label="Key" value={keys.some((k) => k.path === form.identityFile) ? form.identityFile : ""} onChange={(e) => set({ identityFile: (e.target as HTMLSelectElement).value })}>
              <option value="">Default key</option>
              {keys.map((k) => <option key={k.path} value={k.path}>{`${k.filename} (${k.keyType})`}</option>)}
            </select>
          </label>
          <label>
            Key file
            <input value={form.identityFile} onInput={(e) => set({ identityFile: (e.target as HTMLInputElement).value })} />
          </label>
          <div class="test-connection">
            <button type="button" onClick={() => void runTest()} disabled={testing || !form.host.trim() || !form.user.trim()}>
              {testing ? "Testing…" : "Test connection"}
            </button>
            {test && <span role="status" class={test.ok ? "ok" : "failure"} data-testid="test-result">{test.text}</span>}
          </div>
          <label>
            Working folder
            <input autocomplete="off" value={form.workingDir} onInput={(e) => typeWorkingDir((e.target as HTMLInputElement).value)} />
          </label>
          {suggestions.length > 0 && (
            <ul class="folder-suggestions" role="listbox" aria-label="Folder suggestions">
              {suggestions.map((folder) => (
                <li key={folder} role="option" aria-selected={folder === form.workingDir} onClick={() => {
                  set({ workingDir: folder });
                  setSuggestions([]);
                }}>
                  {folder}
                </li>
              ))}
            </ul>
          )}
          <label>
            Channel limit
            <input inputMode="numeric" placeholder="10" value={form.maxChannels} onInput={(e) => set({ maxChannels: (e.target as HTMLInputElement).value })} />
          </label>
          <label>
            Remote OS
            <input readOnly aria-label="Remote OS" value={form.remoteOs || "not detected yet"} />
          </label>
        </>
      )}
      {problem && <p class="note">{problem}</p>}
      <div class="actions">
        <button type="submit" disabled={!!problem}>Save</button>
        <button type="button" onClick={props.onCancel}>Cancel</button>
      </div>
    </form>
  );
}
