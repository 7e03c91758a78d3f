import { describe, expect, it } from "vitest";
import type { StoredMessage } from "./branches";
import { chatCost, chatUsage, formatAmount, rateOf } from "./chat_cost";
import { Transport, type Carrier } from "../transport";

const answer = (id: string, fields: Partial<StoredMessage>): StoredMessage => ({ id, role: "model", parentId: null, timestamp: 0, status: "complete", model: null, ...fields });

const messages = [
  { id: "q", role: "user", parentId: null, timestamp: 0, status: null, model: null, usage: { total_input_tokens: 999 } },
  answer("a1", { model: "p/m", usage: { total_input_tokens: 100, total_output_tokens: 10, total_thought_tokens: 5, total_cached_tokens: 20 } }),
  // Stored by earlier versions of the interface under the run's own names.
  answer("a2", { model: ["p/m"] as never, usage: { prompt_tokens: 50, candidates_tokens: 4 } }),
  answer("a3", { model: "q/n", usage: { promptTokenCount: 7, candidatesTokenCount: 3 } }),
  answer("a4", { model: "p/m", request_cost_usd: 0.5, usage: { total_input_tokens: 1000 } }),
  answer("a5", { model: "p/m" }),
] as StoredMessage[];

describe("chat cost", () => {
  it("sums billed answers and the tokens of the others by model", () => {
    const { billed, byModel } = chatUsage(messages);
    expect(billed).toBe(0.5);
    expect(Object.fromEntries(byModel)).toEqual({
      "p/m": { input: 150, output: 19, cached: 20 },
      "q/n": { input: 7, output: 3, cached: 0 },
    });
  });

  it.each([
    ["USD", null, 1],
    ["EUR", { value: { eur: { code: "EUR", rate: 0.9 } }, timestamp: 1 }, 0.9],
    ["EUR", { value: { gbp: { code: "GBP", rate: 0.8 } }, timestamp: 1 }, null],
    ["EUR", { value: { eur: { code: "EUR", rate: null } }, timestamp: 1 }, null],
    ["EUR", null, null],
  ])("the rate of %s", (currency, rates, rate) => {
    expect(rateOf(rates, currency)).toBe(rate);
  });

  it("prices each model once and converts at the stored rate, or stays in dollars without one", async () => {
    const calls: [string, unknown][] = [];
    let rates: unknown = { value: { eur: { code: "EUR", rate: 2 } }, timestamp: 1 };
    const carrier: Carrier = {
      invoke: async (command, args) => {
        calls.push([command, args]);
        if (command === "get_model_cost") return { input: 0, cache: 0, output: 0, total: (args as { modelId: string }).modelId === "p/m" ? 1 : 0.25 };
        if (command === "get_all_preferences") return { preferred_currency: "eur" };
        if (command === "get_exchange_rates") return rates;
        throw "unexpected";
      },
      listen: async () => () => undefined,
      emit: async () => undefined,
      openChannel: () => ({ reference: null, close: () => undefined }),
    };
    const transport = new Transport(carrier);
    expect(await chatCost(transport, messages)).toEqual({ usd: 1.75, amount: 3.5, currency: "EUR", unconverted: null });
    expect(calls.filter(([command]) => command === "get_model_cost").map(([, args]) => args)).toEqual([
      { modelId: "p/m", promptTokens: 150, candidateTokens: 19, cachedTokens: 20 },
      { modelId: "q/n", promptTokens: 7, candidateTokens: 3 },
    ]);
    rates = null;
    expect(await chatCost(transport, messages)).toEqual({ usd: 1.75, amount: 1.75, currency: "USD", unconverted: "EUR" });
    expect(await chatCost(transport, messages.slice(0, 1))).toBeNull();
  });

  it.each([[0.001234, "USD", "$0.0012"], [12.5, "EUR", "12.50 EUR"], [0, "USD", "$0.00"]])("shows %d %s as %s", (amount, currency, shown) => {
    expect(formatAmount(amount, currency)).toBe(shown);
  });
});
