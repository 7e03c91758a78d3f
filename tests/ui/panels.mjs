// The tool panels end to end: each panel's page at its route, in headless Chromium through the test bridge against
// the real program (providers pointed at the scripted stand-in on 127.0.0.1), beside the main window's page, which
// follows what a panel changes.
// Usage: node panels.mjs <morvane binary> <built interface folder> <repository root>
// Exits 77 (skipped) when Chromium, the browser driver or the built interface is missing.

import assert from "node:assert/strict";
import { rmSync } from "node:fs";
import { join } from "node:path";
import { rememberPin, startBridge } from "./bridge.mjs";
import { browserDriver, launchOptions, reportFailure, testHome } from "./browser.mjs";
import { pointProvidersAt, startStandIn } from "./provider_standin.mjs";

const [morvane, dist, root] = process.argv.slice(2);
const chromium = browserDriver(root, dist);
const { home, env } = testHome("morvane-ui-panels-");
const standin = await startStandIn();
pointProvidersAt(standin, env, root);
const bridge = await startBridge({ morvane, dist, env });
const browser = await chromium.launch(launchOptions);
const context = await browser.newContext();
await rememberPin(context);
const main = await context.newPage();
const panel = await context.newPage();
const pageErrors = [];
const dialogs = [];
for (const page of [main, panel]) {
  page.on("pageerror", (error) => pageErrors.push(String(error)));
  page.on("dialog", (dialog) => {
    dialogs.push(dialog.message());
    dialog.accept();
  });
}

// A chat of one question and one answer per text, each question under the previous answer.
async function seedChat(id, title, texts) {
  const chat = { id, title, updatedAt: Date.now() };
  let parentId = null;
  let at = Date.now() - 100000;
  for (const [index, text] of texts.entries()) {
    const question = { id: `${id}-q${index}`, role: "user", parentId, timestamp: at++, text: `Question: ${text}` };
    await bridge.call("put_message", { chat: { ...chat, currentLeafId: question.id }, message: question });
    const answer = { id: `${id}-a${index}`, role: "model", parentId: question.id, timestamp: at++, status: "complete", text: `Answer: ${text}`, model: "openrouter/standin/model-a" };
    await bridge.call("put_message", { chat: { ...chat, currentLeafId: answer.id }, message: answer });
    parentId = answer.id;
  }
  return chat;
}

const openPanel = (label, params) => panel.goto(`${bridge.url}#/${label}?${new URLSearchParams(params)}`);
const openChat = async (title) => {
  await main.goto(bridge.url);
  await main.locator(".chat-list .chat-title", { hasText: title }).click();
};

let failed = false;
try {
  // Trash: a message deleted in the main window is restored from the panel, and the main window shows it again;
  // emptying the trash (a deletion takes the message's answers with it) warns first and leaves only the live rest.
  await seedChat("chat-trash", "Trash chat", ["one", "two", "three"]);
  await openChat("Trash chat");
  await main.locator(".message.user", { hasText: "Question: three" }).getByRole("button", { name: "Delete" }).click();
  await main.locator(".message.user", { hasText: "Question: three" }).waitFor({ state: "detached" });
  await openPanel("trash-window", { chat: "chat-trash" });
  assert.equal(await panel.title(), "Trash");
  await panel.getByTestId("panel-chat").filter({ hasText: "Trash chat" }).waitFor();
  const trash = panel.getByTestId("trash");
  await trash.locator(".card", { hasText: "Question: three" }).getByRole("button", { name: "Restore" }).click();
  await main.locator(".message.user", { hasText: "Question: three" }).waitFor();
  await trash.getByText("The trash is empty.", { exact: false }).waitFor();
  await main.locator(".message.user", { hasText: "Question: two" }).getByRole("button", { name: "Delete" }).click();
  await trash.locator(".card", { hasText: "Question: two" }).waitFor();
  await trash.getByRole("button", { name: "Empty trash" }).click();
  await trash.getByText("The trash is empty.", { exact: false }).waitFor();
  assert.match(dialogs.at(-1), /deleted for good and cannot be restored/);
  const left = await bridge.call("get_tree_snapshot", { chatId: "chat-trash" });
  assert.deepEqual(left.messages.map((m) => m.id).sort(), ["chat-trash-a0", "chat-trash-q0"]);
  assert.deepEqual(left.deletedMessages, []);

  // A panel opened without a chat says what to do.
  await openPanel("trash-window", {});
  await panel.getByText("Choose a chat in the main window", { exact: false }).waitFor();

  assert.deepEqual(pageErrors, []);
  console.log("panels end to end: passed");
} catch (error) {
  failed = true;
  console.error(error);
  await reportFailure("ui_panels", { main, panel }, bridge);
} finally {
  await browser.close();
  await bridge.close();
  await standin.close();
  rmSync(home, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
