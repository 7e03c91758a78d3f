// @vitest-environment node
import { describe, expect, it } from "vitest";
import { chatCost, formatAmount, rateOf, type ChatCosts } from "./chat_cost";
import { Transport, type Carrier } from "../transport";

describe("chat cost", () => {
  it.each([
    ["USD", null, 1],
    ["EUR", { value: { eur: { code: "EUR", rate: 0.9 } }, timestamp: 1 }, 0.9],
    ["EUR", { value: { gbp: { code: "GBP", rate: 0.8 } }, timestamp: 1 }, null],
    ["EUR", { value: { eur: { code: "EUR", rate: null } }, timestamp: 1 }, null],
    ["EUR", null, null],
  ])("the rate of %s", (currency, rates, rate) => {
    expect(rateOf(rates, currency)).toBe(rate);
  });

  it("takes the core's prices of the chat's answers and converts at the stored rate, or stays in dollars without one", async () => {
    const calls: [string, unknown][] = [];
    let rates: unknown = { value: { eur: { code: "EUR", rate: 2 } }, timestamp: 1 };
    let costs: ChatCosts = { messages: { a1: { input: 1, cache: 0, output: 0.5, total: 1.5, saved: 0 }, a2: { input: 0.25, cache: 0, output: 0, total: 0.25, saved: 0 } }, total: 1.75 };
    const carrier: Carrier = {
      invoke: async (command, args) => {
        calls.push([command, args]);
        if (command === "get_chat_costs") return costs;
        if (command === "get_all_preferences") return { preferred_currency: "eur" };
        if (command === "get_exchange_rates") return rates;
        throw "unexpected";
      },
      listen: async () => () => undefined,
      emit: async () => undefined,
      openChannel: () => ({ reference: null, close: () => undefined }),
    };
    const transport = new Transport(carrier);
    expect(await chatCost(transport, "c1")).toEqual({ usd: 1.75, amount: 3.5, currency: "EUR", unconverted: null });
    expect(calls[0]).toEqual(["get_chat_costs", { chatId: "c1" }]);
    rates = null;
    expect(await chatCost(transport, "c1")).toEqual({ usd: 1.75, amount: 1.75, currency: "USD", unconverted: "EUR" });
    costs = { messages: {}, total: 0 };
    expect(await chatCost(transport, "c1")).toBeNull();
  });

  it.each([[0.001234, "USD", "$0.0012"], [12.5, "EUR", "12.50 EUR"], [0, "USD", "$0.00"]])("shows %d %s as %s", (amount, currency, shown) => {
    expect(formatAmount(amount, currency)).toBe(shown);
  });
});
