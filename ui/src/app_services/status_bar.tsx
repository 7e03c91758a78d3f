// The main window's status bar, one line: whether the machine is online (in a browser of the remote access, first
// whether the browser reaches the desktop at all), the workspace's git branch, the live
// service tier of a streaming chat, and behind an icon the application's CPU and memory (polled every five seconds
// while shown, with a breakdown by process). It also keeps the machine awake while an answer streams, when chosen.

import { call } from "../commands";
import { useEffect, useRef, useState } from "preact/hooks";
import "./status_bar.css";
import type { Transport } from "../transport";
import { useStore } from "../store";
import { Icon } from "../icons/icons";
import { keepAwake } from "./appearance";
import type { AppCpuStatsResponse, MemoryStatsResponse } from "@morvane/commands";

type CpuStats = AppCpuStatsResponse;

type MemoryStats = MemoryStatsResponse;

export const TIERS = ["default", "flex", "priority"] as const;
const TIER_NAMES: Record<(typeof TIERS)[number], string> = { default: "Standard", flex: "Flexible, cheaper", priority: "Priority" };
const POLL_MS = 5000;

export function megabytes(bytes: number): string {
  return `${(bytes / 1048576).toFixed(0)} MB`;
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
  const [showFigures, setShowFigures] = useState(false);
  const [online, setOnline] = useState<boolean | null>(null);
  // The browser's connection to the desktop: not signed in yet, signed in, or lost after it was (the transport makes
  // it again by itself).
  const [link, setLink] = useState<"connecting" | "connected" | "lost">(() => (transport.connected() ? "connected" : "connecting"));
  const [branch, setBranch] = useState("");
  const preventSleep = useStore(keepAwake);
  const [tier, setTier] = useState("default");
  const noBranch = useRef(new Set<string>());

  useEffect(() => {
    const ask = () => void call(transport, "get_connectivity_status").then(setOnline, () => undefined);
    ask();
    const stop = transport.listen("connectivity-changed", ({ online }) => setOnline(online));
    // Back in reach: the machine's state may have changed meanwhile, unheard.
    const stopLink = transport.followConnection((connected) => {
      setLink((before) => (connected ? "connected" : before === "connecting" ? "connecting" : "lost"));
      if (connected) ask();
    });
    if (transport.connected()) setLink("connected");
    return () => {
      stopLink();
      void stop.then((unlisten) => unlisten());
    };
  }, [transport]);

  // The machine's figures are read only while they are shown.
  useEffect(() => {
    if (!showFigures) return;
    const poll = () => call(transport, "get_app_cpu_stats").then(setCpu, () => undefined);
    poll();
    call(transport, "get_memory_stats").then(setMemory, () => undefined);
    const timer = setInterval(poll, POLL_MS);
    return () => clearInterval(timer);
  }, [transport, showFigures]);

  // A folder without a branch is not asked again.
  useEffect(() => {
    setBranch("");
    if (!workspacePath || noBranch.current.has(workspacePath)) return;
    call(transport, "get_git_branch", { path: workspacePath }).then(setBranch, () => noBranch.current.add(workspacePath));
  }, [transport, workspacePath]);

  // Both commands are harmless when repeated, so each change of either condition just states the wanted one.
  useEffect(() => {
    call(transport, streaming && preventSleep ? "keep_awake_start" : "keep_awake_stop").catch(() => undefined);
  }, [transport, streaming, preventSleep]);

  useEffect(() => setTier("default"), [chatId]);

  const chooseTier = (next: string) => {
    setTier(next);
    if (chatId) attempt(() => call(transport, "set_live_tier", { chatId, tier: next }));
  };

  return (
    <footer class="status-bar" data-testid="status-bar">
      {link === "connected" ? (
        <span class={`online ${online === false ? "offline" : "on"}`} data-testid="online-badge">
          {online === false ? "Offline" : "Online"}
        </span>
      ) : (
        <span class={`online ${link === "lost" ? "offline" : ""}`} data-testid="online-badge" role="status"
          title={link === "lost" ? "The connection to Morvane on the desktop was closed; it is tried again every few seconds" : undefined}>
          {link === "lost" ? "Reconnecting…" : "Connecting…"}
        </span>
      )}
      {branch && <span class="branch" data-testid="git-branch" title="Branch of the workspace">⎇ {branch}</span>}
      {streaming && chatId && (
        <label class="tier" title="The provider's service tier for this answer">
          Speed{" "}
          <select value={tier} onChange={(e) => chooseTier((e.target as HTMLSelectElement).value)} aria-label="Service tier">
            {TIERS.map((name) => <option key={name} value={name}>{TIER_NAMES[name]}</option>)}
          </select>
        </label>
      )}
      <span class="spacer" />
      <button class="icon-button" data-testid="app-stats" aria-label="Machine figures" title="CPU and memory of the application"
        aria-expanded={showFigures} onClick={() => setShowFigures(!showFigures)}>
        <Icon name="gauge" />
      </button>
      {showFigures && (
        <div class="memory-view popover" data-testid="memory-view" role="dialog" aria-label="Machine figures">
          {cpu && (
            <p data-testid="cpu-figures">
              Application: CPU {(cpu.total_cpu_percent ?? 0).toFixed(1)}%, {megabytes(cpu.total_rss_bytes)}
              <br />
              System: CPU {(cpu.system_cpu_load ?? 0).toFixed(0)}%, {megabytes(cpu.system_used_bytes)} of {megabytes(cpu.system_total_bytes)}
            </p>
          )}
          {memory && (
            <>
              <strong>{megabytes(memory.total_rss_bytes)} in {memory.processes.length === 1 ? "1 process" : `${memory.processes.length} processes`}</strong>
              <ul>
                {memory.processes.map((p) => (
                  <li key={p.pid}>{p.name}{p.is_main ? " (main)" : ""} ({p.pid}): {megabytes(p.memory_bytes)}</li>
                ))}
              </ul>
            </>
          )}
          <button onClick={() => setShowFigures(false)}>Close</button>
        </div>
      )}
    </footer>
  );
}
