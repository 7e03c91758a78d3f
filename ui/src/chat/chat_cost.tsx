// What the open chat has cost, in the currency chosen in the settings. Every answer of the chat counts, on every
// branch and in the trash (each was paid for), priced by the core as the cost analytics price it (`get_chat_costs`):
// one pricing path, so the header, the message record and the analytics agree. Dollars become the chosen currency
// at its stored exchange rate (`get_exchange_rates`); without one the figure stays in dollars and says so.

import { call } from "../commands";
import { useEffect, useState } from "preact/hooks";
import type { StoredMessage } from "./branches";
import type { Transport } from "../transport";

export interface MessageCost {
  input: number;
  cache: number;
  output: number;
  total: number;
  saved: number;
  source?: string;
}

export interface ChatCosts {
  messages: Record<string, MessageCost>;
  total: number;
}

export function chatCosts(transport: Transport, chatId: string): Promise<ChatCosts> {
  return call(transport, "get_chat_costs", { chatId }) as Promise<ChatCosts>;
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

export async function chatCost(transport: Transport, chatId: string): Promise<ChatCostFigure | null> {
  const costs = await chatCosts(transport, chatId);
  if (Object.keys(costs.messages).length === 0) return null;
  const usd = costs.total;
  const preferences = await (call(transport, "get_all_preferences") as Promise<Record<string, unknown>>).catch((): Record<string, unknown> => ({}));
  const chosen = typeof preferences.preferred_currency === "string" && preferences.preferred_currency ? preferences.preferred_currency.toUpperCase() : "USD";
  const rate = rateOf(chosen === "USD" ? null : await call(transport, "get_exchange_rates").catch(() => null), chosen);
  if (rate === null) return { usd, amount: usd, currency: "USD", unconverted: chosen };
  return { usd, amount: usd * rate, currency: chosen, unconverted: null };
}

// The chat header's cost figure; read again whenever the chat's tree (`messages`) changes.
export function ChatCost({ transport, chatId, messages }: { transport: Transport; chatId: string; messages: StoredMessage[] | null }) {
  const [figure, setFigure] = useState<ChatCostFigure | null>(null);
  useEffect(() => {
    if (!messages) return setFigure(null);
    let current = true;
    chatCost(transport, chatId).then((value) => current && setFigure(value), () => current && setFigure(null));
    return () => {
      current = false;
    };
  }, [transport, chatId, messages]);
  if (!figure) return null;
  const title = figure.unconverted
    ? `What this chat's answers cost; no exchange rate is stored for ${figure.unconverted}, so it is shown in dollars`
    : `What this chat's answers cost (${formatAmount(figure.usd, "USD")})`;
  return <span class="chat-cost" data-testid="chat-cost" title={title}>{formatAmount(figure.amount, figure.currency)}</span>;
}
