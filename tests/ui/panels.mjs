// The tool panels end to end: each panel's page at its route, in headless Chromium through the test bridge against
// the real program (providers pointed at the scripted stand-in on 127.0.0.1), beside the main window's page, which
// follows what a panel changes.
// Usage: node panels.mjs <morvane binary> <built interface folder> <repository root>
// Exits 77 (skipped) when Chromium, the browser driver or the built interface is missing.

import assert from "node:assert/strict";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { browserDriver, focusOn, startBrowserTest, testHome, titled } from "./browser.mjs";
import { chooseStandIn, pointProvidersAt, startStandIn, step } from "./provider_standin.mjs";

const [morvane, dist, root] = process.argv.slice(2);
const chromium = browserDriver(root, dist);
const { home, env } = testHome("morvane-ui-panels-");
const standin = await startStandIn();
pointProvidersAt(standin, env, root);
const test = await startBrowserTest({ name: "ui_panels", chromium, morvane, dist, home, env });
const { bridge, context } = test;
const main = await test.page("main");
const panel = await test.page("panel");
const dialogs = [];
for (const page of [main, panel]) {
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
  await main.locator(".chat-list li.current", { hasText: title }).waitFor();
};

await test.run(async () => {
  // Trash: a message deleted in the main window is restored from the panel, and the main window shows it again;
  // emptying the trash (a deletion takes the message's answers with it) warns first and leaves only the live rest.
  await seedChat("chat-trash", "Trash chat", ["one", "two", "three"]);
  await openChat("Trash chat");
  await main.locator(".message.user", { hasText: "Question: three" }).getByRole("button", { name: "Delete" }).click();
  await main.locator(".message.user", { hasText: "Question: three" }).waitFor({ state: "detached" });
  await openPanel("trash-window", { chat: "chat-trash" });
  await titled(panel, "Trash");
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

  // Storage: every chat with its size and the total. Answers left "processing" by an earlier program are recovered
  // as the program starts; one of the program that runs may still be written, so the button leaves it alone.
  await seedChat("chat-stuck", "Stuck chat", ["late"]);
  await bridge.call("put_message", {
    chat: { id: "chat-stuck", title: "Stuck chat", updatedAt: Date.now(), currentLeafId: "chat-stuck-a0" },
    message: { id: "chat-stuck-a0", role: "model", parentId: "chat-stuck-q0", timestamp: Date.now(), status: "processing", text: "Answer: late" },
  });
  await openPanel("storage-window", { chat: "chat-stuck" });
  const storage = panel.getByTestId("storage");
  await storage.locator("tr", { hasText: "Trash chat" }).waitFor();
  assert.match(await storage.locator('tr[aria-current="true"]').innerText(), /Stuck chat/);
  assert.match(await panel.getByTestId("storage-total").innerText(), /^2 chats, [\d.]+ (B|KB) in all$/);
  await storage.getByRole("button", { name: "Recover stuck messages" }).click();
  await panel.getByTestId("recovered").filter({ hasText: "No message was stuck." }).waitFor();
  const stuck = await bridge.call("get_tree_snapshot", { chatId: "chat-stuck" });
  assert.equal(stuck.messages.find((m) => m.id === "chat-stuck-a0").status, "processing");

  // Checkpoints: a summary with its flags; read whole; branching from the message it hangs under makes a copy of
  // that message the current branch in the main window.
  await seedChat("chat-cp", "Checkpoint chat", ["first", "second"]);
  const summary = "Summary: the user asked twice. " + "More detail. ".repeat(30);
  await bridge.call("put_message", {
    chat: { id: "chat-cp", title: "Checkpoint chat", updatedAt: Date.now(), currentLeafId: "chat-cp-a1" },
    message: { id: "chat-cp-s", role: "model", parentId: "chat-cp-a0", timestamp: Date.now(), isSummary: 1, content: summary, cumulative_evicted_turn_count: 2, trigger_reason: "threshold" },
  });
  await openChat("Checkpoint chat");
  await openPanel("checkpoint-window", { chat: "chat-cp" });
  const checkpoint = panel.getByTestId("checkpoint");
  await checkpoint.getByText("on the current branch").waitFor();
  await checkpoint.getByText("2 turns folded").waitFor();
  assert.match(await checkpoint.locator(".preview").innerText(), /\.\.\.$/);
  await checkpoint.getByRole("button", { name: /Read whole/ }).click();
  await checkpoint.locator(".markdown", { hasText: "More detail. More detail." }).waitFor();
  assert.ok((await checkpoint.locator(".markdown").innerText()).trim().length >= summary.trim().length - 2);
  await checkpoint.getByRole("button", { name: "Branch from here" }).click();
  await main.locator(".message.model", { hasText: "Answer: first" }).getByTestId("branches").getByText("2/2").waitFor();
  await main.locator(".message.user", { hasText: "Question: second" }).waitFor({ state: "detached" });

  // Flowchart: lanes for the branches; a click on a node of another branch makes it current in the main window.
  await openPanel("flowchart-window", { chat: "chat-cp" });
  const chart = panel.getByTestId("flowchart");
  await chart.locator('[data-testid="flowchart-node"][data-id="chat-cp-q1"]').waitFor();
  assert.equal(await chart.locator('[data-testid="flowchart-node"][aria-current="true"]').count(), 1);
  await chart.locator('[data-testid="flowchart-node"][data-id="chat-cp-q1"]').click();
  await main.locator(".message.user", { hasText: "Question: second" }).waitFor();
  await chart.locator('[data-testid="flowchart-node"][data-id="chat-cp-a1"][aria-current="true"]').waitFor();
  // Labels are plain text cut to their box: no Markdown marks, nothing past the box's edge however wide the letters.
  await seedChat("chat-wide", "Wide chat", ["**WIDE** `MMMM` WWWW MMMM WWWW MMMM WWWW MMMM"]);
  await openPanel("flowchart-window", { chat: "chat-wide" });
  await chart.locator('[data-testid="flowchart-node"][data-id="chat-wide-a0"]').waitFor();
  const labels = await chart.getByTestId("flowchart-node").evaluateAll((nodes) => nodes.map((node) => {
    const [edge, text] = [node.querySelector("rect"), node.querySelector("text")].map((e) => e.getBoundingClientRect());
    return { text: node.querySelector("text").textContent, inside: text.left >= edge.left && text.right <= edge.right - 4 };
  }));
  assert.equal(labels.length, 2);
  for (const label of labels) assert.ok(label.inside, `"${label.text}" runs past its box`);
  assert.match(labels[0].text, /^Q Question: WIDE MMMM W[WM ]*…$/);

  // API keys: a saved key shows only its last four characters, stays out of the address and the page's storage,
  // and reaches the provider in the connection test.
  const secret = "sk-standin-panel-9f3k";
  await openPanel("api-keys-window", {});
  const router = panel.locator('[data-testid="provider-key"][data-provider="openrouter"]');
  await router.getByLabel("OpenRouter AI API key").fill(secret);
  await router.getByRole("button", { name: "Save" }).click();
  await router.getByTestId("key-hint").filter({ hasText: "Saved …9f3k" }).waitFor();
  assert.equal(await router.getByLabel("OpenRouter AI API key").inputValue(), "");
  assert.ok(!(await panel.locator("body").innerText()).includes(secret));
  await router.getByRole("button", { name: "Test connection" }).click();
  await router.getByTestId("key-verdict").filter({ hasNotText: "Testing…" }).waitFor();
  const tested = standin.requests().filter((r) => r.path.endsWith("/chat/completions"));
  assert.ok(tested.length >= 1, "the connection test reached the stand-in");
  assert.equal(tested.at(-1).headers.authorization, `Bearer ${secret}`);
  for (const page of [main, panel]) {
    assert.ok(!page.url().includes(secret));
    assert.ok(!(await page.evaluate(() => JSON.stringify({ ...localStorage }) + JSON.stringify({ ...sessionStorage }))).includes(secret));
  }
  // Removing asks first, saying which key goes.
  await router.getByRole("button", { name: "Remove" }).click();
  await router.getByText("Not set").waitFor();
  assert.match(dialogs.at(-1), /Remove the OpenRouter AI key ending in 9f3k/);
  await router.getByLabel("OpenRouter AI API key").fill(secret);
  await router.getByRole("button", { name: "Save" }).click();
  await router.getByTestId("key-hint").waitFor();

  // Model comparison: the stand-in's live model beside the catalog's priced ones; sorting and comparing two.
  await openPanel("model-comparison-window", {});
  const models = panel.getByTestId("model-comparison");
  await models.locator('[data-model="openrouter/standin/model-a"]').waitFor();
  await models.getByLabel("Filter models").fill("GLM-5.2");
  const priced = models.locator('[data-model="commandcode/zai-org/GLM-5.2"]');
  assert.equal(await priced.getByTestId("input-price").innerText(), "$1.40");
  await models.getByLabel("Filter models").fill("");
  await models.getByLabel("Provider").selectOption("commandcode");
  await models.getByRole("button", { name: /^Input \/ M/ }).click();
  await models.getByRole("button", { name: /^Input \/ M/ }).click();
  const prices = await models.getByTestId("input-price").allInnerTexts();
  const numbers = prices.map((p) => (p === "free" ? 0 : Number(p.slice(1))));
  assert.ok(numbers.length > 2 && numbers.every(Number.isFinite), prices.join());
  assert.deepEqual(numbers, [...numbers].sort((a, b) => b - a), "sorted by input price, highest first");
  await models.getByTestId("model-row").first().getByRole("checkbox").check();
  await models.getByLabel("Provider").selectOption("openrouter");
  await models.getByLabel("Pick Stand-in A").check();
  await models.getByRole("button", { name: "Compare 2" }).click();
  assert.equal(await panel.getByTestId("comparison").locator("thead th").count(), 3);
  assert.equal(await panel.getByTestId("comparison").locator("tr", { hasText: "Provider" }).locator("td").last().innerText(), "OpenRouter AI");

  // Message metadata: a run through the stand-in, then its usage and its diagnostics, the raw chunks read when opened.
  await main.goto(bridge.url);
  await main.getByRole("button", { name: "New chat" }).click();
  // The key is saved (above); the provider and model are chosen beside the message box.
  const composerBox = main.locator(".composer");
  await composerBox.getByLabel("Provider").selectOption("openrouter");
  await composerBox.locator('select option[value="openrouter/standin/model-a"]').waitFor({ state: "attached" });
  await composerBox.getByLabel("Model").selectOption("openrouter/standin/model-a");
  standin.script({ kind: "text", text: "Measured answer" });
  await main.getByLabel("Message", { exact: true }).fill("Measure me");
  await main.getByLabel("Message", { exact: true }).press("Enter");
  await main.locator(".message.model", { hasText: "Measured answer" }).waitFor();
  await main.getByRole("button", { name: "Send" }).waitFor();
  const [details] = await Promise.all([
    context.waitForEvent("page"),
    main.locator(".message.model", { hasText: "Measured answer" }).getByRole("button", { name: "Details" }).click(),
  ]);
  await details.waitForLoadState();
  assert.match(details.url(), /#\/metadata-window\?/);
  const record = details.getByTestId("metadata");
  await record.getByTestId("metadata-model").filter({ hasText: "openrouter/standin/model-a" }).waitFor();
  assert.equal(await record.getByTestId("usage-input").innerText(), "12");
  assert.equal(await record.getByTestId("usage-output").innerText(), "7");
  await record.getByTestId("metadata-cost").waitFor();
  const stepView = record.getByTestId("diagnostic-step").first();
  await stepView.getByRole("button", { name: "Raw chunks" }).click();
  await stepView.locator(".json-view", { hasText: "chat.completion.chunk" }).waitFor();
  await stepView.getByRole("button", { name: "Request and headers" }).click();
  await stepView.locator(".json-view", { hasText: "Measure me" }).waitFor();
  await details.close();

  // The main window's chat tools: the context window's figures with a recalculation, export as Markdown and JSON.
  await main.locator(".context-details summary").click();
  const figures = main.getByTestId("context-details");
  await figures.getByText("Hard limit").waitFor();
  await figures.getByRole("button", { name: "Recalculate" }).click();
  await main.waitForTimeout(500);
  assert.equal(await main.locator(".error.banner").count(), 0, "the recalculation failed");
  for (const [format, check] of [["Markdown", (text) => assert.match(text, /Measure me[\s\S]*Measured answer/)], ["JSON", (text) => assert.ok(JSON.stringify(JSON.parse(text)).includes("Measured answer"))]]) {
    await main.getByRole("button", { name: "Export" }).click();
    const [download] = await Promise.all([main.waitForEvent("download"), main.getByRole("menuitem", { name: format }).click()]);
    assert.match(download.suggestedFilename(), format === "JSON" ? /\.json$/ : /\.md$/);
    const saved = join(home, download.suggestedFilename());
    await download.saveAs(saved);
    check(readFileSync(saved, "utf8"));
  }

  // Shortcuts: Alt+[ and Alt+] move between the branches of the last answer; Alt+N starts a new chat, which greets
  // with the provider and model it will use.
  await openChat("Checkpoint chat");
  const position = main.locator(".message.model", { hasText: "Answer: first" }).getByTestId("branches").locator(".branch-position");
  await position.filter({ hasText: "1/2" }).waitFor();
  await main.keyboard.press("Alt+BracketRight");
  await position.filter({ hasText: "2/2" }).waitFor();
  await main.keyboard.press("Alt+BracketLeft");
  await position.filter({ hasText: "1/2" }).waitFor();
  await main.keyboard.press("Alt+KeyN");
  await main.getByTestId("welcome").getByText(/OpenRouter AI · Stand-in A/).waitFor();
  await main.keyboard.press("Alt+KeyM");
  await focusOn(main, "Message");

  // Settings: a temperature and a thinking level saved for chats without a workspace reach the next request;
  // a skill of the home folder is listed and activated; the e-mail is kept.
  await main.getByRole("button", { name: "Settings", exact: true }).click();
  const settings = main.getByTestId("settings-window");
  await settings.getByRole("button", { name: "Models" }).click();
  const answerSettings = main.getByTestId("answer-settings");
  await answerSettings.getByLabel("Temperature").fill("0.3");
  await answerSettings.getByLabel("Thinking level").selectOption("high");
  await answerSettings.getByRole("button", { name: "Save" }).click();
  await answerSettings.getByText("Saved.").waitFor();
  const stored = await bridge.call("get_workspace_settings", {});
  assert.equal(stored.temperature, 0.3);
  assert.equal(stored.thinkingLevel, "high");
  await answerSettings.getByLabel("Temperature").fill("7");
  await answerSettings.getByRole("button", { name: "Save" }).click();
  await settings.locator(".error.banner", { hasText: "The temperature must be a number from 0 to 2." }).waitFor();
  await settings.locator(".error.banner").getByRole("button", { name: "Dismiss" }).click();
  mkdirSync(join(home, ".agents/skills/greeter"), { recursive: true });
  writeFileSync(join(home, ".agents/skills/greeter/SKILL.md"), "---\nname: greeter\ndescription: Greets <b>warmly</b>\n---\nSay hello to everyone.\n");
  await settings.getByRole("button", { name: "Skills" }).click();
  const skills = main.getByTestId("skills");
  await skills.getByRole("button", { name: "Reload" }).click();
  await skills.locator(".card", { hasText: "greeter" }).getByText("Greets <b>warmly</b>").waitFor();
  await skills.locator(".card", { hasText: "greeter" }).getByRole("button", { name: "Activate" }).click();
  await skills.locator(".json-view", { hasText: "Say hello to everyone." }).waitFor();
  await settings.getByRole("button", { name: "General" }).click();
  await main.getByLabel("E-mail").fill("ada@example.invalid");
  await main.getByLabel("E-mail").press("Enter");
  await main.getByTestId("general-settings").getByText("Saved.").waitFor();
  assert.equal(await bridge.call("get_db_key", { key: "user_email" }), "ada@example.invalid");
  await main.keyboard.press("Escape");
  await settings.waitFor({ state: "detached" });
  // Without a workspace a chat runs as a plain chat until a mode is picked.
  assert.equal(await main.getByLabel("Run mode", { exact: true }).inputValue(), "regular");
  await main.getByLabel("Run mode", { exact: true }).selectOption({ label: "Agent" });
  standin.script({ kind: "text", text: "Cooler answer" });
  await main.getByLabel("Message", { exact: true }).fill("Be precise");
  await main.getByLabel("Message", { exact: true }).press("Enter");
  await main.locator(".message.model", { hasText: "Cooler answer" }).waitFor();
  const lastRun = () => standin.chatRequests().filter((r) => r.json.stream === true).at(-1).json;
  assert.equal(lastRun().temperature, 0.3);

  // Run modes: an agent run is offered the tools, a plain chat at most the two light ones, a plan run starts with
  // the plan notice; the choice is kept.
  const toolNames = (request) => (request.tools ?? []).map((tool) => tool.function?.name ?? tool.name);
  assert.ok(toolNames(lastRun()).includes("read_file"), toolNames(lastRun()).join());
  const runIn = async (mode, text) => {
    await main.getByLabel("Run mode", { exact: true }).selectOption({ label: mode });
    standin.script({ kind: "text", text: `Answer to ${text}` });
    await main.getByLabel("Message", { exact: true }).fill(text);
    await main.getByLabel("Message", { exact: true }).press("Enter");
    await main.locator(".message.model", { hasText: `Answer to ${text}` }).waitFor();
    await main.getByRole("button", { name: "Send" }).waitFor();
    return lastRun();
  };
  const plain = await runIn("Chat", "Just talk");
  assert.ok(toolNames(plain).every((name) => name === "search_youtube" || name === "get_weather"), toolNames(plain).join());
  const planned = await runIn("Plan", "Look around");
  assert.match(String(planned.messages.at(-1).content), /^\[CRITICAL SYSTEM NOTIFICATION \(Invisible to User\)\]: You are in PLAN MODE\.[\s\S]*Look around$/);
  // A text attachment reaches the provider as a numbered file block after the message.
  await main.getByLabel("Run mode", { exact: true }).selectOption({ label: "Chat" });
  await main.getByLabel("Attach files").setInputFiles({ name: "notes.txt", mimeType: "text/plain", buffer: Buffer.from("first line\nsecond <line>\n") });
  await main.getByTestId("attachments").getByText("notes.txt").waitFor();
  const attachedRun = await runIn("Chat", "Read my notes");
  assert.match(String(attachedRun.messages.at(-1).content), /^Read my notes\n\n--- START OF FILE: notes.txt ---\n1 \| \w+ \| first line\n2 \| \w+ \| second <line>\n--- END OF FILE ---$/);
  assert.equal(await main.getByTestId("attachments").count(), 0, "the attachment went with the message");
  await main.getByLabel("Run mode", { exact: true }).selectOption({ label: "Plan" });
  await main.reload();
  assert.equal(await main.getByLabel("Run mode", { exact: true }).inputValue(), "plan");
  await main.getByLabel("Run mode", { exact: true }).selectOption({ label: "Agent" });

  // Resuming: a page reloaded while an answer streams joins the run from its snapshots, goes on with what streams
  // after them, and stores the whole answer when it ends.
  await main.getByRole("button", { name: "New chat" }).click();
  // The stream waits after its first part until the reloaded page has joined the run (an answer whose run ends
  // while no page is open is not kept).
  const rest = step.gate();
  standin.script(step.text("Part one. "), rest, step.text("Part two."));
  await main.getByLabel("Message", { exact: true }).fill("Stream slowly");
  await main.getByLabel("Message", { exact: true }).press("Enter");
  await main.locator(".message.model", { hasText: "Part one." }).waitFor();
  await main.reload();
  await main.locator(".chat-list .chat-title").first().click();
  await main.locator(".message.model", { hasText: "Part one." }).waitFor();
  assert.equal(await main.getByRole("button", { name: "Stop" }).count(), 1, "the joined run shows as running");
  assert.equal(await main.locator(".message.model", { hasText: "Part two." }).count(), 0, "the snapshot came before the end");
  rest.open();
  await main.locator(".message.model", { hasText: "Part one. Part two." }).waitFor();
  await main.getByRole("button", { name: "Send" }).waitFor();
  const [resumedChat] = await bridge.call("get_chat_summaries", {});
  const resumed = (await bridge.call("get_tree_snapshot", { chatId: resumedChat.id })).messages.find((m) => m.role === "model");
  assert.equal(resumed.text, "Part one. Part two.");
  assert.equal(resumed.status, "complete");

  // A panel opened without a chat says what to do.
  await openPanel("trash-window", {});
  await panel.getByText("Choose a chat in the main window", { exact: false }).waitFor();

  // Following the main window: a panel window opened without a chat (as the View menu opens one) asks the main
  // window for its chat once listening, then follows each chat the main window moves to.
  await openChat("Trash chat");
  await bridge.call("open_panel_window", { panel: "trash", chatId: "" });
  // The window's page loads afresh, as a new window's does, once the program has the window.
  await openPanel("trash-window", {});
  await panel.reload();
  await panel.getByTestId("panel-chat").filter({ hasText: "Trash chat" }).waitFor();
  await main.locator(".chat-list .chat-title", { hasText: "Checkpoint chat" }).click();
  await panel.getByTestId("panel-chat").filter({ hasText: "Checkpoint chat" }).waitFor();
  assert.match(panel.url(), /#\/trash-window\?chat=chat-cp$/);
  await bridge.call("close_panel_window", { panel: "trash" });
}, { after: [() => standin.close()] });
