// The Cost Analytics panel at its route in headless Chromium, through the test bridge against the real program, on a
// database seeded with priced replies of different ages: each period shows the totals of the replies it reaches.
// Usage: node cost_panel.mjs <morvane binary> <built interface folder> <repository root>
// Exits 77 (skipped) when Chromium, the browser driver or the built interface is missing.

import assert from "node:assert/strict";
import { browserDriver, startBrowserTest, testHome, titled } from "./browser.mjs";

const [morvane, dist, root] = process.argv.slice(2);
const chromium = browserDriver(root, dist);
const { home, env } = testHome("morvane-ui-cost-");
const test = await startBrowserTest({ name: "ui_cost_panel", chromium, morvane, dist, home, env });
const { bridge } = test;
const panel = await test.page("panel");

const DAY = 86_400_000;
// Replies of these ages and billed costs; the user's question and a deleted reply cost nothing in any period.
const replies = [
  { age: 60_000, cost: 1.25, model: "gemini-2.5-flash" },
  { age: 3 * DAY, cost: 2.5, model: "gemini-2.5-flash" },
  { age: 20 * DAY, cost: 4, model: "kimi-k2" },
  { age: 40 * DAY, cost: 8, model: "grok-4" },
];

async function seed() {
  const chat = { id: "chat-cost", title: "Costs", updatedAt: Date.now() };
  const now = Date.now();
  let parentId = null;
  for (const [index, reply] of replies.entries()) {
    const question = { id: `q${index}`, role: "user", parentId, timestamp: now - reply.age - 1000, text: "Question" };
    await bridge.call("put_message", { chat: { ...chat, currentLeafId: question.id }, message: question });
    const timing = {
      cost: { request_cost_usd: reply.cost, source: "test-billed" },
      usage: { total_input_tokens: 100, total_output_tokens: 20, total_thought_tokens: 5 },
    };
    const answer = {
      id: `a${index}`, role: "model", parentId: question.id, timestamp: now - reply.age, status: "complete",
      text: "Answer", model: reply.model, diagnostics: [{ step: 1, timing }],
    };
    await bridge.call("put_message", { chat: { ...chat, currentLeafId: answer.id }, message: answer });
    parentId = answer.id;
  }
  const deleted = { id: "gone", role: "model", parentId, timestamp: now - 1000, is_deleted: 1, text: "x",
    model: "gemini-2.5-flash", diagnostics: [{ step: 1, timing: { cost: { request_cost_usd: 100, source: "test-billed" } } }] };
  await bridge.call("put_message", { chat, message: deleted });
}

await test.run(async () => {
  await seed();
  await panel.goto(`${bridge.url}#/cost-analytics-window`);
  await titled(panel, "Cost Analytics");
  const total = panel.getByTestId("cost-total");
  // The panel starts with 14 days.
  await total.getByText("$3.75").waitFor();
  await panel.getByTestId("cost-today").getByText("$1.25").waitFor();
  await panel.getByTestId("cost-breakdown").getByText("gemini-2.5-flash").waitFor();
  const periods = [["7 days", "$3.75", "2 replies"], ["30 days", "$7.75", "3 replies"], ["All time", "$15.75", "4 replies"], ["14 days", "$3.75", "2 replies"]];
  for (const [label, cost, calls] of periods) {
    await panel.getByRole("button", { name: label }).click();
    await total.getByText(cost).waitFor();
    await total.getByText(calls, { exact: false }).waitFor();
  }
  await panel.getByRole("button", { name: "All time" }).click();
  await panel.getByTestId("cost-breakdown").getByText("grok-4").waitFor();
  await panel.getByTestId("cost-tokens").getByText("400").first().waitFor();
  assert.equal(await panel.getByTestId("cost-days").locator("li").count(), 4);

  // Trends only where there is something to compare with: "new" against nothing spent (today, after an empty
  // yesterday; the week, after an empty week before), a change against spending, and nothing for a period before
  // the one chosen (the 7 days before, with 7 days shown).
  const trend = (card) => panel.getByTestId(card).locator(".trend");
  assert.equal(await trend("cost-today").innerText(), "new");
  assert.equal(await trend("cost-week").innerText(), "new");
  assert.equal(await trend("cost-month").innerText(), "▼ 3%");
  await panel.getByRole("button", { name: "7 days" }).click();
  await total.getByText("$3.75").waitFor();
  assert.equal(await trend("cost-week").count(), 0);
  assert.equal(await trend("cost-today").innerText(), "new");
});
