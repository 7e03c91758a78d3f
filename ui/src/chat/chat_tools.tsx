// The open chat's header tools: the context window's figures (folded behind the tokens in use, with a
// recalculation), and export of the chat as Markdown or JSON.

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

export function ContextDetails({ state, onRecalculate }: { state: CwState; onRecalculate(): void }) {
  const used = state.totalTokens, limit = state.hardLimitThreshold;
  if (typeof used !== "number" || typeof limit !== "number" || limit <= 0) return null;
  return (
    <details class="context-details">
      <summary title="Context window: tokens in use and the limit">
        <span class="context" data-testid="context">{used.toLocaleString("en-US")} / {limit.toLocaleString("en-US")} tokens</span>
        <meter min={0} max={limit} value={used} high={limit * 0.8} />
      </summary>
      <div class="popover" data-testid="context-details">
        <dl class="figures">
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

export function ExportMenu({ transport, chatId, title, attempt }: {
  transport: Transport;
  chatId: string;
  title: string;
  attempt<T>(work: () => Promise<T>): Promise<T | undefined>;
}) {
  const [open, setOpen] = useState(false);
  const storage = new StorageClient(transport);
  const save = (extension: "md" | "json") =>
    attempt(async () => {
      const text = extension === "md" ? await storage.exportMarkdown(chatId) : await storage.exportJson(chatId);
      download(exportName(title, extension), text, extension === "md" ? "text/markdown" : "application/json");
      setOpen(false);
    });
  return (
    <span class="export-menu">
      <button aria-expanded={open} onClick={() => setOpen(!open)}>Export</button>
      {open && (
        <span class="popover" role="menu">
          <button role="menuitem" onClick={() => save("md")}>Markdown</button>
          <button role="menuitem" onClick={() => save("json")}>JSON</button>
        </span>
      )}
    </span>
  );
}
