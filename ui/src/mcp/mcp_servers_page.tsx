// The MCP Servers settings page: the configured servers with their live status (kept current by
// "mcp-server-health"), tool counts and memory; adding one (tested first), switching, reconnecting, refreshing,
// removing after a second click, per-profile switches, and the list imported or exported as a JSON file.

import { useCallback, useEffect, useMemo, useRef, useState } from "preact/hooks";
import { failureText, type Transport } from "../transport";
import { McpClient, mergeRows, toolCounts, type AvailableCommand, type McpMemoryRow, type McpServerInfo, type McpTransport, type ProfileMcpServer } from "./mcp_client";

type Attempt = <T>(work: () => Promise<T>) => Promise<T | undefined>;

interface Profile {
  id: number;
  name: string;
}

const lines = (text: string) => text.split("\n").map((line) => line.trim()).filter(Boolean);
const megabytes = (bytes: number) => `${(bytes / 1048576).toFixed(1)} MB`;

// `runtimes` is null while the machine is still being searched for them.
function AddServer({ client, runtimes, attempt, onAdded }: { client: McpClient; runtimes: AvailableCommand[] | null; attempt: Attempt; onAdded: () => void }) {
  const [kind, setKind] = useState<"stdio" | "http">("stdio");
  const [name, setName] = useState("");
  const [id, setId] = useState("");
  const [command, setCommand] = useState("");
  const [args, setArgs] = useState("");
  const [url, setUrl] = useState("");
  const [autoConnect, setAutoConnect] = useState(true);
  const [verdict, setVerdict] = useState<{ ok: boolean; text: string } | null>(null);
  const transport = (): McpTransport =>
    kind === "stdio" ? { type: "stdio", command: command.trim() || runtimes?.[0]?.name || "", args: lines(args), env: {} } : { type: "http", url: url.trim(), headers: {} };
  const test = async () => {
    setVerdict(null);
    const result = await attempt(() => client.test(transport()));
    if (result) setVerdict({ ok: result.success, text: result.message });
  };
  const add = async () => {
    const serverId = id.trim() || name.trim().toLowerCase().replace(/ /g, "-").replace(/[^\p{L}\p{N}-]/gu, "");
    const added = await attempt(() => client.add({ id: serverId, name: name.trim(), transport: transport(), enabled: true, auto_connect: autoConnect }));
    if (added) {
      setName("");
      setId("");
      setArgs("");
      setUrl("");
      setVerdict(null);
      onAdded();
    }
  };
  return (
    <form class="card" data-testid="mcp-add" noValidate onSubmit={(e) => { e.preventDefault(); void add(); }}>
      <h3>Add a server</h3>
      <div class="settings-grid">
        <label>
          Name
          <input aria-label="Server name" value={name} onInput={(e) => setName((e.target as HTMLInputElement).value)} />
        </label>
        <label>
          Id
          <input aria-label="Server id" placeholder="from the name" value={id} onInput={(e) => setId((e.target as HTMLInputElement).value)} />
        </label>
        <label>
          Connection
          <select aria-label="Connection" value={kind} onChange={(e) => setKind((e.target as HTMLSelectElement).value as "stdio" | "http")}>
            <option value="stdio">A program on this machine</option>
            <option value="http">An HTTP address</option>
          </select>
        </label>
        {kind === "stdio" ? (
          <>
            <label>
              Runtime
              <select aria-label="Runtime" value={command || runtimes?.[0]?.name || ""} onChange={(e) => setCommand((e.target as HTMLSelectElement).value)}>
                {runtimes?.map((runtime) => <option key={runtime.name} value={runtime.name}>{runtime.label}</option>)}
                {runtimes === null && <option value="">Looking for runtimes…</option>}
                {runtimes?.length === 0 && <option value="">No runtime found</option>}
              </select>
            </label>
            <label>
              Arguments (one a line)
              <textarea aria-label="Arguments" rows={3} value={args} onInput={(e) => setArgs((e.target as HTMLTextAreaElement).value)} />
            </label>
          </>
        ) : (
          <label>
            URL
            <input aria-label="URL" placeholder="https://…" value={url} onInput={(e) => setUrl((e.target as HTMLInputElement).value)} />
          </label>
        )}
        <label class="inline">
          <input type="checkbox" checked={autoConnect} onChange={(e) => setAutoConnect((e.target as HTMLInputElement).checked)} /> Connect at start-up
        </label>
      </div>
      {verdict && <p class={verdict.ok ? "note" : "error"} role="status" data-testid="mcp-test-verdict">{verdict.text}</p>}
      <div class="actions">
        <button type="button" onClick={() => void test()}>Test connection</button>
        <button type="submit">Add server</button>
      </div>
    </form>
  );
}

function ServerCard({ server, tools, memory, client, attempt, reload }: { server: McpServerInfo; tools: number; memory?: McpMemoryRow; client: McpClient; attempt: Attempt; reload: () => Promise<void> }) {
  const [removing, setRemoving] = useState(false);
  const act = (work: () => Promise<unknown>) => attempt(async () => { await work(); await reload(); });
  const where = server.transport.type === "http" ? server.transport.url : [server.transport.command, ...(server.transport.args ?? [])].join(" ");
  return (
    <li class="card" data-testid="mcp-server" data-server={server.id}>
      <div class="card-head">
        <span class="role">{server.name}</span>
        <span class="note" data-testid="mcp-status">{server.status}</span>
        <span class="note" data-testid="mcp-tool-count">{tools} tool(s)</span>
        {memory && <span class="note">{megabytes(memory.memory_bytes)} · {memory.process_count} process(es)</span>}
      </div>
      <p class="preview">{where}</p>
      {server.error_msg && <p class="error" data-testid="mcp-error">{server.error_msg}</p>}
      <div class="actions">
        <label class="inline">
          <input type="checkbox" aria-label={`Enable ${server.name}`} checked={server.enabled} onChange={(e) => act(() => client.toggle(server.id, (e.target as HTMLInputElement).checked))} /> Enabled
        </label>
        <button onClick={() => act(() => client.reconnect(server.id))}>Reconnect</button>
        <button onClick={() => act(() => client.disconnect(server.id))}>Disconnect</button>
        <button onClick={() => act(() => client.refresh(server.id))}>Refresh tools</button>
        {removing ? (
          <>
            <span class="note">Remove {server.name}?</span>
            <button onClick={() => act(() => client.remove(server.id))}>Yes, remove</button>
            <button onClick={() => setRemoving(false)}>Keep</button>
          </>
        ) : (
          <button onClick={() => setRemoving(true)}>Remove</button>
        )}
      </div>
    </li>
  );
}

function ProfileSwitches({ client, profiles, attempt, version }: { client: McpClient; profiles: Profile[]; attempt: Attempt; version: number }) {
  const [profileId, setProfileId] = useState<number | null>(profiles[0]?.id ?? null);
  const [rows, setRows] = useState<ProfileMcpServer[]>([]);
  const load = useCallback(
    () => (profileId === null ? Promise.resolve() : attempt(async () => setRows(await client.profileServers(profileId)))),
    [attempt, client, profileId],
  );
  // Read again whenever the page read its servers again.
  useEffect(() => {
    void load();
  }, [load, version]);
  if (profiles.length === 0) return null;
  return (
    <section class="card" data-testid="mcp-profiles">
      <h3>Per workspace profile</h3>
      <select aria-label="Workspace profile" value={profileId ?? ""} onChange={(e) => setProfileId(Number((e.target as HTMLSelectElement).value))}>
        {profiles.map((profile) => <option key={profile.id} value={profile.id}>{profile.name}</option>)}
      </select>
      <ul>
        {rows.map((row) => (
          <li key={row.server_id}>
            <label class="inline">
              <input type="checkbox" checked={row.profile_enabled} onChange={(e) => profileId !== null && attempt(async () => {
                await client.setProfileEnabled(profileId, row.server_id, (e.target as HTMLInputElement).checked);
                await load();
              })} /> {row.server_name} <span class="note">({row.tool_count} tool(s), {row.status})</span>
            </label>
          </li>
        ))}
      </ul>
    </section>
  );
}

export function McpServersPage({ transport, profiles, attempt }: { transport: Transport; profiles: Profile[]; attempt: Attempt }) {
  const client = useMemo(() => new McpClient(transport), [transport]);
  const [servers, setServers] = useState<McpServerInfo[] | null>(null);
  const [counts, setCounts] = useState<Record<string, number>>({});
  const [memory, setMemory] = useState<McpMemoryRow[]>([]);
  const [runtimes, setRuntimes] = useState<AvailableCommand[] | null>(null);
  const [idle, setIdle] = useState<string[]>([]);
  const [version, setVersion] = useState(0);
  const importPicker = useRef<HTMLInputElement>(null);
  const reload = useCallback(async () => {
    const [rows, tools, stats] = await Promise.all([client.servers(), client.tools(), client.memory()]);
    setServers(rows.sort((a, b) => a.name.localeCompare(b.name)));
    setCounts(toolCounts(tools));
    setMemory(stats);
    setVersion((v) => v + 1);
  }, [client]);
  useEffect(() => {
    void attempt(reload);
    // A failed search (its failure shown) leaves the list empty rather than searching for ever.
    void attempt(async () => setRuntimes(await client.runtimes())).then(() => setRuntimes((found) => found ?? []));
    const stops = [
      transport.listen("mcp-server-health", (rows) => {
        setServers((current) => mergeRows(current ?? [], rows, current === null));
        client.tools().then((tools) => setCounts(toolCounts(tools)), () => undefined);
      }),
      transport.listen("mcp-idle-disconnect", setIdle),
    ];
    return () => stops.forEach((stop) => stop.then((unlisten) => unlisten()));
  }, [attempt, transport, client, reload]);
  const exportFile = () => attempt(async () => {
    const configs = await client.exportAll();
    const link = document.createElement("a");
    link.href = URL.createObjectURL(new Blob([JSON.stringify(configs, null, 2)], { type: "application/json" }));
    link.download = "mcp_servers.json";
    link.click();
    URL.revokeObjectURL(link.href);
  });
  const importFile = (file: File | undefined) => file && attempt(async () => {
    let configs: unknown;
    try {
      configs = JSON.parse(await file.text());
    } catch (failure) {
      throw `The file is not JSON: ${failureText(failure)}`;
    }
    if (!Array.isArray(configs)) throw "The file does not hold a list of servers.";
    await client.importAll(configs);
    await reload();
  });
  return (
    <section class="settings-page" data-testid="mcp-servers">
      {idle.length > 0 && (
        <div class="banner" role="status" data-testid="mcp-idle">
          <span>{idle.join(", ")} stopped after 10 minutes without use; it starts again on its next tool call.</span>
          <button aria-label="Dismiss" onClick={() => setIdle([])}>×</button>
        </div>
      )}
      <div class="actions">
        <button onClick={() => void attempt(reload)}>Reload</button>
        <button onClick={() => void exportFile()}>Export…</button>
        <button onClick={() => importPicker.current?.click()}>Import…</button>
        <input ref={importPicker} type="file" accept="application/json,.json" aria-label="Import servers" hidden onChange={(e) => void importFile((e.target as HTMLInputElement).files?.[0])} />
      </div>
      {servers && servers.length === 0 && <p class="empty">No MCP servers yet.</p>}
      <ul class="cards">
        {servers?.map((server) => (
          <ServerCard key={server.id} server={server} tools={counts[server.id] ?? 0} memory={memory.find((row) => row.server_id === server.id)} client={client} attempt={attempt} reload={reload} />
        ))}
      </ul>
      <AddServer client={client} runtimes={runtimes} attempt={attempt} onAdded={() => void attempt(reload)} />
      <ProfileSwitches client={client} profiles={profiles} attempt={attempt} version={version} />
    </section>
  );
}
