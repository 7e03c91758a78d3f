// One answer's record: model and provider, status and timings, token usage, cost (as the core prices every cost
// figure, and the stored snapshots in other currencies), the diagnostics of each request step (its raw chunks and
// request payload read when opened) and the whole stored data. Everything is shown as text.

import { Fragment } from "preact";
import { useEffect, useMemo, useState } from "preact/hooks";
import type { StoredMessage } from "../../chat/branches";
import { chatCosts, type MessageCost } from "../../chat/chat_cost";
import { readableText, storedSteps } from "../../chat/steps";
import { StorageClient, type MessageData } from "../../clients/storage";
import { replaceParams } from "../../router";
import { formatCount, formatTime, plainLabel } from "../format";
import { JsonView } from "../json_view";
import type { PanelProps } from "../panel_props";
import { messageModel, usageCounts } from "./usage";

interface Step {
  step: number;
  timing?: unknown;
  [key: string]: unknown;
}

function steps(data: MessageData | null): Step[] {
  const list = data?.diagnostics;
  return Array.isArray(list) ? list.filter((entry): entry is Step => !!entry && typeof entry === "object" && typeof entry.step === "number") : [];
}

function StepView({ client, chatId, messageId, step }: { client: StorageClient; chatId: string; messageId: string; step: Step }) {
  const [chunks, setChunks] = useState<unknown>(undefined);
  const [payload, setPayload] = useState<unknown>(undefined);
  const [failure, setFailure] = useState("");
  const read = (work: () => Promise<unknown>, keep: (value: unknown) => void) =>
    work().then((value) => keep(value ?? "This step has no stored row."), (error) => setFailure(String(error)));
  return (
    <li class="card" data-testid="diagnostic-step">
      <div class="card-head">
        <span class="role">Step {step.step}</span>
      </div>
      {step.timing != null && <JsonView title="Timing" value={step.timing} />}
      <div class="actions">
        {chunks === undefined && <button onClick={() => read(() => client.diagnosticChunks(chatId, messageId, step.step), setChunks)}>Raw chunks</button>}
        {payload === undefined && <button onClick={() => read(() => client.diagnosticPayload(chatId, messageId, step.step), setPayload)}>Request and headers</button>}
      </div>
      {failure && <p class="error">{failure}</p>}
      {chunks !== undefined && <JsonView title="Raw chunks" value={chunks} open />}
      {payload !== undefined && <JsonView title="Request payload and response headers" value={payload} open />}
    </li>
  );
}

export function MetadataPanel({ transport, chatId, params, attempt }: PanelProps) {
  const storage = useMemo(() => new StorageClient(transport), [transport]);
  const [answers, setAnswers] = useState<StoredMessage[] | null>(null);
  const [data, setData] = useState<MessageData | null>(null);
  const [cost, setCost] = useState<MessageCost | null>(null);
  const chosen = params.message || answers?.at(-1)?.id || "";
  const light = answers?.find((m) => m.id === chosen) ?? null;

  useEffect(() => {
    attempt(async () => setAnswers((await storage.messages(chatId)).messages.filter((m) => m.role === "model")));
  }, [attempt, storage, chatId]);

  useEffect(() => {
    setData(null);
    if (!chosen) return;
    attempt(async () => setData(await storage.messageData(chatId, chosen)));
  }, [attempt, storage, chatId, chosen]);

  // The stored data holds no model: it comes with the light message.
  const model = messageModel(data?.model ?? light?.model);
  const counts = usageCounts(data?.usageMetadata ?? data?.usage ?? light?.usage);
  // Priced by the core as every cost figure of the program is.
  useEffect(() => {
    setCost(null);
    if (!chosen) return;
    let current = true;
    chatCosts(transport, chatId).then((costs) => current && setCost(costs.messages[chosen] ?? null), () => undefined);
    return () => {
      current = false;
    };
  }, [transport, chatId, chosen]);

  if (answers === null) return null;
  if (answers.length === 0) return <p class="empty">This chat has no answers yet. Details of each answer appear here once there is one.</p>;
  const snapshots = data?.cost_snapshots && typeof data.cost_snapshots === "object" ? Object.entries(data.cost_snapshots as Record<string, Record<string, unknown>>) : [];
  const elapsed = data?.elapsed_time ?? data?.elapsedTime ?? light?.elapsed_time;
  return (
    <div class="metadata" data-testid="metadata">
      <div class="toolbar">
        <select aria-label="Answer" value={chosen} onChange={(e) => replaceParams({ ...params, chat: chatId, message: (e.target as HTMLSelectElement).value })}>
          {answers.map((m) => (
            <option key={m.id} value={m.id}>{formatTime(m.timestamp)} — {plainLabel(readableText(storedSteps(m, [])) || String(m.text ?? "")).slice(0, 60) || m.id}</option>
          ))}
        </select>
      </div>
      {data && (
        <>
          <dl class="figures" data-testid="metadata-facts">
            <dt>Model</dt><dd data-testid="metadata-model">{model || "—"}</dd>
            <dt>Provider</dt><dd>{model.includes("/") ? model.slice(0, model.indexOf("/")) : "—"}</dd>
            <dt>Status</dt><dd>{String(light?.status ?? data.status ?? "—")}</dd>
            <dt>Time</dt><dd>{formatTime(light?.timestamp)}</dd>
            {typeof elapsed === "number" && (<><dt>Elapsed</dt><dd>{(elapsed / 1000).toFixed(1)} s</dd></>)}
            {counts && (<>
              <dt>Input tokens</dt><dd data-testid="usage-input">{formatCount(counts.input)}</dd>
              <dt>Cached tokens</dt><dd>{formatCount(counts.cached)}</dd>
              <dt>Output tokens</dt><dd data-testid="usage-output">{formatCount(counts.output)}</dd>
              <dt>Thought tokens</dt><dd>{formatCount(counts.thought)}</dd>
            </>)}
            {cost && (<><dt>{cost.source ? "Cost (billed)" : "Cost (estimate)"}</dt><dd data-testid="metadata-cost">${cost.total.toFixed(6)} (input ${cost.input.toFixed(6)}, cache ${cost.cache.toFixed(6)}, output ${cost.output.toFixed(6)})</dd></>)}
            {typeof data.request_cost_usd === "number" && (<><dt>Billed</dt><dd>${data.request_cost_usd.toFixed(6)}</dd></>)}
            {snapshots.map(([currency, snapshot]) => (
              <Fragment key={currency}><dt>Cost in {currency}</dt><dd>{typeof snapshot?.total === "number" ? `${snapshot.total.toFixed(4)} ${currency}` : "—"}{typeof snapshot?.rate === "number" ? ` at ${snapshot.rate}` : ""}{typeof snapshot?.timestamp === "number" ? `, ${formatTime(snapshot.timestamp)}` : ""}</dd></Fragment>
            ))}
          </dl>
          <h2 class="section">Diagnostics</h2>
          {steps(data).length === 0 ? (
            <p class="note">No request steps were recorded for this answer.</p>
          ) : (
            <ul class="cards">
              {steps(data).map((step) => <StepView key={step.step} client={storage} chatId={chatId} messageId={chosen} step={step} />)}
            </ul>
          )}
          <h2 class="section">Stored data</h2>
          <JsonView title="Message data" value={data} />
        </>
      )}
    </div>
  );
}
