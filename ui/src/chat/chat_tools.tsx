// The open chat's header tools: the context window's figures (folded behind the tokens in use, with a
// recalculation), export of the chat as Markdown or JSON, and what the chat has cost.

import { call } from "../commands";
import { Fragment } from "preact";
import { useState } from "preact/hooks";
import { StorageClient } from "../clients/storage";
import type { Transport } from "../transport";

export interface CwState {
  summaryPreview?: string;
  activeTurnCount?: number;
  totalUnCachedTokens?: number;
  totalTokens?: number;
  calibratedTotalTokens?: number;
  calibrationRatio?: number;
  triggerReason?: string;
  evictedTurnCount?: number;
  modelName?: string;
  safetyNetThreshold?: number;
  hardLimitThreshold?: number;
  payloadCap?: number;
  systemPromptTokenCount?: number;
  toolsSchemaTokenCount?: number;
}

const FIGURES: [keyof CwState, string][] = [
  ["modelName", "Model"],
  ["activeTurnCount", "Turns in the window"],
  ["totalUnCachedTokens", "Uncached tokens"],
  ["calibratedTotalTokens", "Calibrated tokens"],
  ["calibrationRatio", "Calibration ratio"],
  ["systemPromptTokenCount", "System prompt tokens"],
  ["toolsSchemaTokenCount", "Tool schema tokens"],
  ["safetyNetThreshold", "Summarised from"],
  ["hardLimitThreshold", "Hard limit"],
  ["payloadCap", "Payload cap"],
  ["evictedTurnCount", "Turns summarised"],
  ["triggerReason", "Last summary because"],
];

const shown = (value: unknown) => (typeof value === "number" ? value.toLocaleString("en-US") : String(value));

// The tokens a request of the chat sends: its turns plus the system prompt and the tool schemas that go with every
// request.
export function contextUsed(state: CwState): number | null {
  if (typeof state.totalTokens !== "number") return null;
  return state.totalTokens + (state.systemPromptTokenCount ?? 0) + (state.toolsSchemaTokenCount ?? 0);
}

// From this share of the summary threshold on, the meter takes the warning colour: the next turns may be summarised.
const NEAR_SUMMARY = 0.9;

export function ContextDetails({ state, onRecalculate }: { state: CwState; onRecalculate(): void }) {
  const used = contextUsed(state), limit = state.hardLimitThreshold;
  if (used === null || typeof limit !== "number" || limit <= 0) return null;
  const summaryAt = typeof state.safetyNetThreshold === "number" && state.safetyNetThreshold > 0 ? state.safetyNetThreshold : limit;
  const near = used >= summaryAt * NEAR_SUMMARY;
  return (
    <details class={`context-details${near ? " near" : ""}`}>
      <summary title={near ? "Context window: near the point where older turns are summarised" : "Context window: tokens in use and the limit"}>
        <span class="context" data-testid="context">{used.toLocaleString("en-US")} / {limit.toLocaleString("en-US")} tokens</span>
        <meter min={0} max={limit} value={used} low={summaryAt * NEAR_SUMMARY} high={summaryAt} optimum={0} aria-label="Context window use" />
      </summary>
      <div class="popover" data-testid="context-details">
        <dl class="figures">
          <dt>Turns</dt><dd>{(state.totalTokens ?? 0).toLocaleString("en-US")} tokens</dd>
          {FIGURES.filter(([key]) => state[key] !== undefined).map(([key, name]) => (
            <Fragment key={key}><dt>{name}</dt><dd>{shown(state[key])}</dd></Fragment>
          ))}
        </dl>
        {state.summaryPreview && <p class="note">Summary: {state.summaryPreview}</p>}
        <button onClick={onRecalculate}>Recalculate</button>
      </div>
    </details>
  );
}

// A file name from a chat title: no path separators or control characters, never empty.
export function exportName(title: string, extension: "md" | "json"): string {
  const base = title.replace(/[\u0000-\u001f\u007f/\\:*?"<>|]+/g, " ").replace(/\s+/g, " ").trim().slice(0, 80) || "chat";
  return `${base}.${extension}`;
}

function download(name: string, text: string, type: string) {
  const url = URL.createObjectURL(new Blob([text], { type }));
  const link = document.createElement("a");
  link.href = url;
  link.download = name;
  link.click();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

const FORMATS = {
  md: { name: "Markdown", type: "text/markdown" },
  json: { name: "JSON", type: "application/json" },
} as const;

// In the desktop the file goes through the native save dialog (the `save_as` tool, run on this machine whatever the
// chat's workspace); the answer is the chosen path, or null when the dialog was cancelled. In a browser the file is
// downloaded (the browser may be on another machine than the core).
export async function saveExport(transport: Transport, name: string, extension: "md" | "json", text: string): Promise<string | null> {
  if (!window.__MORVANE__) {
    download(name, text, FORMATS[extension].type);
    return name;
  }
  const answer = await call(transport, "call_mcp_tool", {
    name: "save_as",
    args: { content: text, filename: name, title: "Export chat", filters: [{ name: FORMATS[extension].name, extensions: [extension] }] },
    workspacePath: "",
    workspaceProfileId: 1,
    chatId: null,
  });
  // The tool's answer as the model reads it ("Save cancelled by user.", or "✓ Saved" with the path on a line of its
  // own), or the tool's own record ({"status": "cancelled" | "success", "path", "message"}). A cancelled dialog is
  // the user's choice, not a failure.
  const blocks = (answer as { content?: { text?: unknown }[] } | null)?.content ?? [];
  const said = blocks.map((block) => (typeof block?.text === "string" ? block.text : "")).join("\n");
  if (said.startsWith("Save cancelled")) return null;
  if (said.startsWith("✓ Saved")) return /\n\s*Path: (.+)/.exec(said)?.[1] ?? name;
  let record: { status?: unknown; path?: unknown; message?: unknown } | null = null;
  try {
    record = JSON.parse(said);
  } catch {
    // not a record: the text is the failure
  }
  const status = typeof record?.status === "string" ? record.status.toLowerCase() : "";
  if (status === "cancel" || status === "cancelled") return null;
  if (status === "success") return typeof record!.path === "string" ? record!.path : name;
  throw typeof record?.message === "string" ? record.message : said;
}

export function ExportMenu({ transport, chatId, title, attempt }: {
  transport: Transport;
  chatId: string;
  title: string;
  attempt<T>(work: () => Promise<T>): Promise<T | undefined>;
}) {
  const [open, setOpen] = useState(false);
  const [saved, setSaved] = useState("");
  const storage = new StorageClient(transport);
  const save = (extension: "md" | "json") =>
    attempt(async () => {
      setOpen(false);
      const text = extension === "md" ? await storage.exportMarkdown(chatId) : await storage.exportJson(chatId);
      const where = await saveExport(transport, exportName(title, extension), extension, text);
      setSaved(where && window.__MORVANE__ ? `Saved to ${where}` : "");
    });
  return (
    <span class="export-menu">
      <button aria-expanded={open} onClick={() => setOpen(!open)}>Export</button>
      {open && (
        <span class="popover" role="menu">
          <button role="menuitem" onClick={() => save("md")}>{FORMATS.md.name}</button>
          <button role="menuitem" onClick={() => save("json")}>{FORMATS.json.name}</button>
        </span>
      )}
      {saved && <span class="note" role="status" data-testid="export-saved">{saved}</span>}
    </span>
  );
}
