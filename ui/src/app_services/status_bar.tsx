// The main window's status bar: the application's CPU and memory (polled every five seconds, with a breakdown by
// process on demand), whether the machine is online, the workspace's git branch, the colour theme (applied to every
// window), keeping the machine awake while an answer streams, the live service tier of a streaming chat, and the
// dialog that clears the application's data.

import { useEffect, useRef, useState } from "preact/hooks";
import "./status_bar.css";
import type { Transport } from "../transport";
import { ClearDataDialog } from "./clear_data";
import { applyTheme, storedTheme, THEME_KEY } from "./theme";

interface CpuStats {
  total_cpu_percent: number | null;
  total_rss_bytes: number;
  system_cpu_load: number | null;
  system_total_bytes: number;
  system_used_bytes: number;
  process_count: number;
}

interface MemoryStats {
  processes: { pid: number; name: string; memory_bytes: number; is_main: boolean }[];
  total_rss_bytes: number;
}

export const THEMES = ["dark", "light", "parchment", "system"] as const;
export const TIERS = ["default", "flex", "priority"] as const;
const POLL_MS = 5000;

export function megabytes(bytes: number): string {
  return `${(bytes / 1048576).toFixed(0)} MB`;
}

function stored(key: string, fallback: string): string {
  try {
    return localStorage.getItem(key) ?? fallback;
  } catch {
    return fallback;
  }
}

function store(key: string, value: string) {
  try {
    localStorage.setItem(key, value);
  } catch {
    // storage refused: the choice lasts for this page only
  }
}

export function StatusBar({ transport, chatId, workspacePath, streaming, attempt }: {
  transport: Transport;
  chatId: string;
  workspacePath: string;
  // Whether any chat's answer is streaming now.
  streaming: boolean;
  attempt<T>(work: () => Promise<T>): Promise<T | undefined>;
}) {
  const [cpu, setCpu] = useState<CpuStats | null>(null);
  const [memory, setMemory] = useState<MemoryStats | null>(null);
  const [online, setOnline] = useState<boolean | null>(null);
  const [branch, setBranch] = useState("");
  const [theme, setTheme] = useState(storedTheme());
  const [preventSleep, setPreventSleep] = useState(stored("prevent_sleep", "true") === "true");
  const [tier, setTier] = useState("default");
  const [clearing, setClearing] = useState(false);
  const noBranch = useRef(new Set<string>());

  useEffect(() => {
    const poll = () => transport.invoke<CpuStats>("get_app_cpu_stats").then(setCpu, () => undefined);
    poll();
    const timer = setInterval(poll, POLL_MS);
    transport.invoke<boolean>("get_connectivity_status").then(setOnline, () => undefined);
    const stop = transport.listen("connectivity-changed", (payload) => {
      const flag = (payload as { online?: unknown } | null)?.online;
      if (typeof flag === "boolean") setOnline(flag);
    });
    return () => {
      clearInterval(timer);
      void stop.then((unlisten) => unlisten());
    };
  }, [transport]);

  // A folder without a branch is not asked again.
  useEffect(() => {
    setBranch("");
    if (!workspacePath || noBranch.current.has(workspacePath)) return;
    transport.invoke<string>("get_git_branch", { path: workspacePath }).then(setBranch, () => noBranch.current.add(workspacePath));
  }, [transport, workspacePath]);

  useEffect(() => {
    void applyTheme(transport, theme);
  }, [transport, theme]);

  // Both commands are harmless when repeated, so each change of either condition just states the wanted one.
  useEffect(() => {
    transport.invoke(streaming && preventSleep ? "keep_awake_start" : "keep_awake_stop").catch(() => undefined);
  }, [transport, streaming, preventSleep]);

  useEffect(() => setTier("default"), [chatId]);

  const chooseTier = (next: string) => {
    setTier(next);
    if (chatId) attempt(() => transport.invoke("set_live_tier", { chatId, tier: next }));
  };

  return (
    <footer class="status-bar" data-testid="status-bar">
      <span class={`online ${online === false ? "offline" : "on"}`} data-testid="online-badge">
        {online === false ? "Offline" : "Online"}
      </span>
      {branch && <span class="branch" data-testid="git-branch" title="Branch of the workspace">⎇ {branch}</span>}
      {cpu && (
        <button class="stats" data-testid="app-stats" title="Show the memory of each process"
          onClick={() => (memory ? setMemory(null) : attempt(async () => setMemory(await transport.invoke<MemoryStats>("get_memory_stats"))))}>
          CPU {(cpu.total_cpu_percent ?? 0).toFixed(1)}% · {megabytes(cpu.total_rss_bytes)} · system {(cpu.system_cpu_load ?? 0).toFixed(0)}%,{" "}
          {megabytes(cpu.system_used_bytes)} / {megabytes(cpu.system_total_bytes)}
        </button>
      )}
      {streaming && chatId && (
        <label class="tier">
          Tier{" "}
          <select value={tier} onChange={(e) => chooseTier((e.target as HTMLSelectElement).value)} aria-label="Service tier">
            {TIERS.map((name) => <option key={name} value={name}>{name}</option>)}
          </select>
        </label>
      )}
      <span class="spacer" />
      <label title="Keep the machine awake while an answer streams">
        <input type="checkbox" checked={preventSleep} aria-label="Prevent sleep while streaming"
          onChange={(e) => {
            const on = (e.target as HTMLInputElement).checked;
            setPreventSleep(on);
            store("prevent_sleep", String(on));
          }} />{" "}
        Keep awake
      </label>
      <select value={theme} aria-label="Theme" onChange={(e) => {
        const next = (e.target as HTMLSelectElement).value;
        setTheme(next);
        store(THEME_KEY, next);
      }}>
        {THEMES.map((name) => <option key={name} value={name}>{name}</option>)}
      </select>
      <button onClick={() => setClearing(true)}>Clear data…</button>
      {memory && (
        <div class="memory-view" data-testid="memory-view" role="dialog" aria-label="Memory by process">
          <strong>{megabytes(memory.total_rss_bytes)} in {memory.processes.length} processes</strong>
          <ul>
            {memory.processes.map((p) => (
              <li key={p.pid}>{p.name}{p.is_main ? " [MAIN]" : ""} ({p.pid}): {megabytes(p.memory_bytes)}</li>
            ))}
          </ul>
          <button onClick={() => setMemory(null)}>Close</button>
        </div>
      )}
      {clearing && <ClearDataDialog transport={transport} attempt={attempt} onClose={() => setClearing(false)} />}
    </footer>
  );
}
