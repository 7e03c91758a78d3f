// What the open chat has cost, in the currency chosen in the settings. Every answer of the chat counts, on every
// branch and in the trash (each was paid for): its billed cost when the provider sent one, else its stored usage
// priced from the catalog (`get_model_cost`, one call per model). Dollars become the chosen currency at its stored
// exchange rate (`get_exchange_rates`); without one the figure stays in dollars and says so.

import { useEffect, useState } from "preact/hooks";
import type { StoredMessage } from "./branches";
import { ProvidersClient } from "../clients/providers";
import { messageModel, usageCounts } from "../panels/metadata/usage";
import type { Transport } from "../transport";

export interface ModelTokens {
  input: number;
  output: number;
  cached: number;
}

// The dollars billed outright, and the tokens of the other answers by model (output with the reasoning, as the
// catalog prices both at the output rate).
export function chatUsage(messages: StoredMessage[]): { billed: number; byModel: Map<string, ModelTokens> } {
  let billed = 0;
  const byModel = new Map<string, ModelTokens>();
  for (const message of messages) {
    if (message.role !== "model") continue;
    const cost = message.request_cost_usd;
    if (typeof cost === "number" && Number.isFinite(cost) && cost > 0) {
      billed += cost;
      continue;
    }
    const counts = usageCounts(message.usageMetadata ?? message.usage);
    const model = messageModel(message.model);
    if (!counts || !model) continue;
    const sum = byModel.get(model) ?? { input: 0, output: 0, cached: 0 };
    sum.input += counts.input;
    sum.output += counts.output + counts.thought;
    sum.cached += counts.cached;
    byModel.set(model, sum);
  }
  return { billed, byModel };
}

// The rate of `currency` against the dollar in a stored rates document, or null when it holds none.
export function rateOf(rates: unknown, currency: string): number | null {
  if (currency === "USD") return 1;
  const entry = (rates as { value?: Record<string, { rate?: unknown }> } | null)?.value?.[currency.toLowerCase()];
  const rate = entry?.rate;
  return typeof rate === "number" && Number.isFinite(rate) && rate > 0 ? rate : null;
}

export function formatAmount(amount: number, currency: string): string {
  const digits = amount !== 0 && Math.abs(amount) < 0.01 ? 4 : 2;
  return currency === "USD" ? `$${amount.toFixed(digits)}` : `${amount.toFixed(digits)} ${currency}`;
}

export interface ChatCostFigure {
  usd: number;
  amount: number;
  currency: string;
  // The chosen currency had no stored rate: the amount is in dollars.
  unconverted: string | null;
}

export async function chatCost(transport: Transport, messages: StoredMessage[]): Promise<ChatCostFigure | null> {
  const { billed, byModel } = chatUsage(messages);
  if (billed === 0 && byModel.size === 0) return null;
  const providers = new ProvidersClient(transport);
  const priced = await Promise.all(
    [...byModel].map(([model, tokens]) => providers.modelCost(model, tokens.input, tokens.output, tokens.cached).then((cost) => cost.total, () => 0)),
  );
  const usd = billed + priced.reduce((a, b) => a + b, 0);
  const preferences = await transport.invoke<Record<string, unknown>>("get_all_preferences").catch(() => ({} as Record<string, unknown>));
  const chosen = typeof preferences.preferred_currency === "string" && preferences.preferred_currency ? preferences.preferred_currency.toUpperCase() : "USD";
  const rate = rateOf(chosen === "USD" ? null : await transport.invoke("get_exchange_rates").catch(() => null), chosen);
  if (rate === null) return { usd, amount: usd, currency: "USD", unconverted: chosen };
  return { usd, amount: usd * rate, currency: chosen, unconverted: null };
}

// The chat header's cost figure; read again whenever the chat's tree changes.
export function ChatCost({ transport, messages }: { transport: Transport; messages: StoredMessage[] | null }) {
  const [figure, setFigure] = useState<ChatCostFigure | null>(null);
  useEffect(() => {
    if (!messages) return setFigure(null);
    let current = true;
    chatCost(transport, messages).then((value) => current && setFigure(value), () => current && setFigure(null));
    return () => {
      current = false;
    };
  }, [transport, messages]);
  if (!figure) return null;
  const title = figure.unconverted
    ? `What this chat's answers cost; no exchange rate is stored for ${figure.unconverted}, so it is shown in dollars`
    : `What this chat's answers cost (${formatAmount(figure.usd, "USD")})`;
  return <span class="chat-cost" data-testid="chat-cost" title={title}>{formatAmount(figure.amount, figure.currency)}</span>;
}
