// The window around the conversation, measured in headless Chromium against the real program: what a first start
// offers, the sidebar with many chats (its own scrolling, groups, search over titles and text, hiding, the last chat
// back after a reload), the Settings window, the shortcut sheet, opaque popovers, the centred column on a wide
// window, a one-line status bar, and every panel at its default size and at 320 px without sideways overflow or a
// table's word split over two lines, showing the shape of its lines until its data arrive.
// Usage: node shell.mjs <morvane binary> <built interface folder> <repository root>
// Exits 77 (skipped) when Chromium, the browser driver or the built interface is missing.

import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { checkAccessibility } from "./accessibility.mjs";
import { browserDriver, cutChoices, focusOn, lookAt, SHOWN, startBrowserTest, testHome, until } from "./browser.mjs";
import { pointProvidersAt, startStandIn } from "./provider_standin.mjs";

const [morvane, dist, root] = process.argv.slice(2);
const chromium = browserDriver(root, dist);
const { home, env } = testHome("morvane-ui-shell-");
const LONG_MODEL = { id: "standin/long-model", name: "Stand-in Model With A Remarkably Long Name, Preview Edition" };
const standin = await startStandIn({ models: [{ id: "standin/model-a", name: "Stand-in A" }, LONG_MODEL] });
pointProvidersAt(standin, env, root);
const test = await startBrowserTest({ name: "ui_shell", chromium, morvane, dist, home, env, contextOptions: { viewport: { width: 1280, height: 800 } } });
const { bridge } = test;
const page = await test.page("page");
page.on("dialog", (dialog) => dialog.accept());

const DAY = 24 * 60 * 60 * 1000;
// The panels with their default window sizes, as the View menu opens them.
const PANELS = [
  ["task-window", 420, 640], ["trash-window", 480, 600], ["tools-window", 420, 600], ["storage-window", 480, 600],
  ["watcher-window", 480, 600], ["checkpoint-window", 520, 640], ["flowchart-window", 960, 800],
  ["metadata-window", 600, 720], ["cost-analytics-window", 960, 800], ["api-keys-window", 480, 600],
  ["model-comparison-window", 800, 720], ["git-window", 720, 760],
];

// The words of a panel's tables split over two lines (a column squeezed narrower than a word). A line may end after a
// hyphen or slash, as text wraps there, so the pieces between them are the words.
const brokenWords = (page) => page.locator("table.grid").evaluateAll((tables) => {
  const broken = [];
  for (const table of tables) {
    const walker = document.createTreeWalker(table, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      for (const word of node.data.matchAll(/[^\s/-]+/g)) {
        const range = document.createRange();
        range.setStart(node, word.index);
        range.setEnd(node, word.index + word[0].length);
        const lines = new Set([...range.getClientRects()].map((rect) => Math.round(rect.top)));
        if (lines.size > 1) broken.push(word[0]);
      }
    }
  }
  return broken;
});
// How far an element's content reaches past its box sideways, in CSS pixels (0 when it fits).
const sideways = (locator) => locator.evaluate((element) => Math.max(0, element.scrollWidth - element.clientWidth));
const box = (locator) => locator.evaluate((element) => element.getBoundingClientRect().toJSON());

await test.run(async () => {
  // A first start: the popular providers first, each part by name; no key, so the model field says so; a plain chat.
  await page.goto(bridge.url);
  const card = page.getByTestId("first-run");
  await card.waitFor();
  const names = await card.getByLabel("Provider").locator("option").allInnerTexts();
  const plain = names.map((name) => name.replace(/ \(no key\)$/, ""));
  assert.deepEqual(plain.slice(0, 3), ["Google Gemini", "OpenAI", "OpenRouter AI"]);
  const rest = plain.slice(3);
  assert.deepEqual(rest, [...rest].sort((a, b) => a.localeCompare(b, undefined, { sensitivity: "base" })));
  assert.equal(await card.getByLabel("Provider").inputValue(), "gemini");
  assert.match(await card.getByLabel("Model").innerText(), /Save the key of Google Gemini first/);
  assert.equal(await card.getByRole("link", { name: /Get one from Google Gemini/ }).getAttribute("target"), "_blank");
  assert.equal(await page.getByLabel("Run mode").inputValue(), "regular");
  await checkAccessibility(page, root);

  // Twenty-seven chats over five weeks; one found only by the text of its message.
  const now = Date.now();
  const ages = [...Array(27).keys()].map((i) => (i < 5 ? 0 : i < 9 ? DAY : i < 17 ? 3 * DAY : 30 * DAY));
  for (const [i, age] of ages.entries()) {
    const chat = { id: `chat-${i}`, title: `A rather long chat title, number ${i}, about planning`, updatedAt: now - age - i * 1000 };
    const text = i === 20 ? `Where is the zebra crossing? ${"We walked along the road past the school and the bakery. ".repeat(4)}` : `Question ${i}`;
    await bridge.call("put_message", { chat: { ...chat, currentLeafId: `q-${i}` }, message: { id: `q-${i}`, role: "user", parentId: null, timestamp: chat.updatedAt, text } });
    // One answer, for the panels that show an answer's details (measured below at their sizes).
    if (i === 12)
      await bridge.call("put_message", { chat: { ...chat, currentLeafId: "a-12" }, message: { id: "a-12", role: "model", parentId: "q-12", timestamp: chat.updatedAt + 1, status: "complete", text: "Answer 12, **in short**", model: `openrouter/${LONG_MODEL.id}` } });
  }
  await page.reload();
  const list = page.getByTestId("chat-list");
  await list.locator(".chat-title").nth(26).waitFor({ state: "attached" });

  // The sidebar itself never scrolls: its list does, and Settings stays in view.
  const sidebar = page.locator("aside.sidebar");
  assert.equal(await sidebar.evaluate((e) => e.scrollHeight - e.clientHeight), 0, "the sidebar scrolls as a whole");
  assert.ok(await list.evaluate((e) => e.scrollHeight > e.clientHeight), "the chat list does not scroll on its own");
  assert.ok((await box(page.getByRole("button", { name: "Settings", exact: true }))).bottom <= 800, "Settings is below the fold");
  assert.deepEqual(await list.locator("h2").allTextContents(), ["Today", "Yesterday", "Previous 7 days", "Older"]);
  // Titles use the row's whole width; a row's actions show only when it is pointed at.
  const row = list.locator("li").first();
  const title = await box(row.locator(".chat-title"));
  assert.ok(title.width >= (await box(row)).width - 1, "an action takes room from the title");
  assert.equal(await list.getByRole("button", { name: "Delete chat" }).filter({ visible: true }).count(), 0);
  await row.hover();
  await until(async () => (await list.getByRole("button", { name: "Delete chat" }).filter({ visible: true }).count()) === 1, "the pointed row's actions");
  await checkAccessibility(page, root, { include: "aside.sidebar" });


  // Search: Ctrl+K; a title fragment, then a word only a message holds; Escape clears.
  await page.keyboard.press("Control+KeyK");
  const search = page.getByLabel("Search chats");
  await focusOn(page, "Search chats");
  await search.fill("number 2,");
  await list.locator(".chat-title").first().filter({ hasText: "number 2," }).waitFor();
  assert.equal(await list.locator(".chat-title").count(), 1);
  await search.fill("ZEBRA");
  await list.locator(".chat-title", { hasText: "number 20," }).waitFor();
  assert.deepEqual(await list.locator(".chat-title").allInnerTexts(), ["A rather long chat title, number 20, about planning"]);
  // The words around the match, in whole lines: none shows in part under the last line the clamp keeps.
  const partLines = await list.getByTestId("chat-snippet").evaluate((snippet) => {
    const edge = snippet.getBoundingClientRect().bottom;
    const range = document.createRange();
    range.selectNodeContents(snippet);
    return [...range.getClientRects()].filter((line) => line.top < edge - 0.5 && line.bottom > edge + 0.5).length;
  });
  assert.equal(partLines, 0, "a line of the snippet shows in part");
  await search.press("Escape");
  await list.locator(".chat-title").nth(26).waitFor();

  // The last open chat is open again after a reload.
  await list.locator(".chat-title", { hasText: "number 12," }).click();
  await page.locator(".chat-header h1", { hasText: "number 12," }).waitFor();
  await page.reload();
  await page.locator(".chat-header h1", { hasText: "number 12," }).waitFor();
  await page.locator(".message.user", { hasText: "Question 12" }).waitFor();

  // Long provider, model and workspace names narrow their choices: Send stays on the line of the message box's
  // controls, inside the box.
  const project = join(home, "project");
  mkdirSync(project);
  await bridge.call("set_provider_api_key", { providerId: "openrouter", key: "sk-shell" });
  await bridge.call("add_workspace_profile", { path: project, name: "A workspace with a rather long descriptive name", profileType: "local" });
  await page.reload();
  // The open chat's messages first: until they are in, the empty view may offer the set-up card's own Provider.
  await page.locator(".message.user", { hasText: "Question 12" }).waitFor();
  await page.getByLabel("Provider").selectOption("openrouter");
  await page.locator(`select[aria-label="Model"] option[value="openrouter/${LONG_MODEL.id}"]`).waitFor({ state: "attached" });
  await page.getByLabel("Model").selectOption(`openrouter/${LONG_MODEL.id}`);
  await page.getByLabel("Workspace", { exact: true }).selectOption({ label: "A workspace with a rather long descriptive name" });
  await page.getByRole("button", { name: "Workspace file" }).waitFor();
  const send = await box(page.getByRole("button", { name: "Send" }));
  const runMode = await box(page.getByLabel("Run mode"));
  const messageBox = await box(page.locator(".composer-box"));
  assert.equal(send.top, runMode.top, "Send wrapped to a line of its own");
  assert.ok(send.right <= messageBox.right, "Send reaches past the message box");
  // A name longer than the row allows is cut with its whole name in its tooltip.
  assert.deepEqual(await cutChoices(page.locator(".composer"), { untitled: true }), [], "a choice cut short without its whole name in its tooltip");

  // Hiding: Ctrl+B and the header's button; Ctrl+K shows the sidebar with its search focused; a narrow window starts
  // without the sidebar.
  await page.keyboard.press("Control+KeyB");
  await sidebar.waitFor({ state: "detached" });
  await page.getByRole("button", { name: "Show the sidebar" }).click();
  await sidebar.waitFor();
  await page.keyboard.press("Control+KeyB");
  await sidebar.waitFor({ state: "detached" });
  await page.keyboard.press("Control+KeyK");
  await focusOn(page, "Search chats");
  await page.setViewportSize({ width: 1024, height: 700 });
  await sidebar.waitFor({ state: "detached" });
  // The status bar keeps to one line at this width; the machine's figures open behind their icon, on an opaque
  // surface with a shadow.
  const status = page.getByTestId("status-bar");
  assert.ok((await box(status)).height <= 30, `the status bar is ${(await box(status)).height} px high`);
  assert.equal(await status.getByText(/CPU/).count(), 0, "machine figures show without being asked for");
  await status.getByRole("button", { name: "Machine figures" }).click();
  const figures = page.getByTestId("memory-view");
  await figures.getByTestId("cpu-figures").waitFor();
  for (const popover of [figures]) {
    const look = await popover.evaluate((e) => ({ background: getComputedStyle(e).backgroundColor, shadow: getComputedStyle(e).boxShadow }));
    assert.match(look.background, /^rgb\(/, `a see-through popover: ${look.background}`);
    assert.notEqual(look.shadow, "none");
  }
  await checkAccessibility(page, root, { include: '[data-testid="memory-view"]' });
  await figures.getByRole("button", { name: "Close" }).click();
  await page.setViewportSize({ width: 1280, height: 800 });
  await sidebar.waitFor();
  await page.getByRole("button", { name: "Panels" }).click();
  const menu = page.getByRole("menu", { name: "Panels" });
  assert.match(await menu.evaluate((e) => getComputedStyle(e).backgroundColor), /^rgb\(/);
  assert.equal(await menu.getByRole("menuitem").count(), 12);
  await checkAccessibility(page, root, { include: '[role="menu"]' });
  await page.keyboard.press("Escape");
  await menu.waitFor({ state: "detached" });

  // Controls answer the pointer.
  const newChat = page.getByRole("button", { name: "New chat" });
  const before = await newChat.evaluate((e) => getComputedStyle(e).backgroundColor);
  await newChat.hover();
  await until(async () => (await newChat.evaluate((e) => getComputedStyle(e).backgroundColor)) !== before, "the hover style of New chat");

  // The Settings window: every page without sideways overflow, one control height, a currency picker, the first
  // runtime chosen, and clearing data only after the word is typed.
  await page.keyboard.press("Control+Comma");
  const settings = page.getByTestId("settings-window");
  await settings.waitFor();
  const body = settings.locator(".settings-body");
  for (const name of ["General", "Providers and keys", "Models", "Skills", "MCP servers", "Workspace profiles", "Remote access", "Data"]) {
    await settings.getByRole("navigation").getByRole("button", { name, exact: true }).click();
    await settings.locator(".settings-title h2", { hasText: name }).waitFor();
    await body.locator("button, select, input").first().waitFor();
    assert.equal(await sideways(body), 0, `the ${name} page overflows sideways`);
    const heights = await body.locator('select, input:not([type="checkbox"]):not([type="radio"]):not([type="file"]), button:not(table button)')
      .evaluateAll((all) => [...new Set(all.filter((e) => e.offsetParent).map((e) => Math.round(e.getBoundingClientRect().height)))]);
    assert.ok(heights.length <= 1, `controls of ${heights.join(", ")} px on the ${name} page`);
    // Drawn by the page in the theme's colours: the desktop window draws a select of native appearance grey.
    const native = await body.locator("select").evaluateAll((all) => all.filter((e) => getComputedStyle(e).appearance !== "none").map((e) => e.getAttribute("aria-label") ?? e.name));
    assert.deepEqual(native, [], `selects of native appearance on the ${name} page`);
    await checkAccessibility(page, root, { include: '[data-testid="settings-window"]' });
  }
  await settings.getByRole("button", { name: "General", exact: true }).click();
  await settings.getByLabel("Currency").locator("option").nth(5).waitFor({ state: "attached" });
  await settings.getByRole("button", { name: "MCP servers", exact: true }).click();
  const runtime = settings.getByLabel("Runtime");
  // The test's PATH holds node: once the search ends the first runtime found is chosen, not a blank.
  await runtime.locator("option", { hasText: "node" }).first().waitFor({ state: "attached" });
  assert.equal(await runtime.evaluate((e) => e.selectedIndex), 0, "the runtime shows blank");
  assert.notEqual(await runtime.inputValue(), "");
  // A workspace's folder comes from the desktop's folder dialog; without a window the program says so, and the folder
  // can still be typed.
  await settings.getByRole("button", { name: "Workspace profiles", exact: true }).click();
  await body.getByRole("button", { name: "Add profile" }).click();
  await body.getByRole("button", { name: "Choose…" }).click();
  await settings.getByRole("alert").filter({ hasText: "No folder dialog: the program runs without a window" }).waitFor();
  await settings.getByRole("button", { name: "Dismiss" }).click();
  await body.getByLabel("Folder").fill("/tmp");
  await settings.getByRole("button", { name: "Data", exact: true }).click();
  const clear = settings.getByTestId("clear-data");
  assert.equal(await clear.getByRole("button", { name: "Clear data" }).isDisabled(), true);
  await clear.getByLabel("Confirmation").fill("delete");
  assert.equal(await clear.getByRole("button", { name: "Clear data" }).isDisabled(), true);
  await clear.getByLabel("Confirmation").fill("DELETE");
  assert.equal(await clear.getByRole("button", { name: "Clear data" }).isDisabled(), false);
  await page.keyboard.press("Escape");
  await settings.waitFor({ state: "detached" });

  // Escape after a click on an empty part of the window (its title, the empty room under a page): the focus stays in
  // the window, and the window closes.
  const inSettings = () => page.evaluate(() => !!document.activeElement?.closest('[data-testid="settings-window"]'));
  for (const empty of [".settings-title h2", ".settings-body"]) {
    await page.keyboard.press("Control+Comma");
    await settings.waitFor();
    await settings.getByRole("button", { name: "Remote access", exact: true }).click();
    const place = await box(settings.locator(empty));
    await page.mouse.click(place.left + place.width - 4, place.top + place.height - 4);
    assert.ok(await inSettings(), `the focus left Settings after a click on ${empty}`);
    await page.keyboard.press("Escape");
    await settings.waitFor({ state: "detached" });
  }

  // The shortcut sheet.
  await page.keyboard.press("Control+Slash");
  const sheet = page.getByTestId("shortcut-sheet");
  await sheet.getByText("Ctrl+N").waitFor();
  await checkAccessibility(page, root, { include: '[data-testid="shortcut-sheet"]' });
  await page.keyboard.press("Escape");
  await sheet.waitFor({ state: "detached" });

  // A wide window: messages and the message box share one centred column.
  await page.setViewportSize({ width: 1920, height: 1080 });
  const chatArea = await box(page.locator("section.chat"));
  const question = await box(page.locator(".message.user", { hasText: "Question 12" }));
  const composer = await box(page.locator(".composer-box"));
  const middle = chatArea.left + chatArea.width / 2;
  assert.ok(composer.width <= 761, `the message box is ${composer.width} px wide`);
  assert.ok(Math.abs(composer.left + composer.width / 2 - middle) <= 1, "the message box is not centred");
  assert.ok(Math.abs(question.right - composer.right) <= 1, "the user's message does not end at the column's edge");
  // Lines of a message are spaced for reading, not at the browser's tight default.
  const spacing = await page.locator(SHOWN).locator(".message.user").first().evaluate((e) => parseFloat(getComputedStyle(e).lineHeight) / parseFloat(getComputedStyle(e).fontSize));
  assert.ok(spacing >= 1.45 && spacing <= 1.65, `a message's line height is ${spacing} times its text size`);

  // Ctrl+N: an empty chat, ready for its first message; nothing is stored until that is sent.
  await page.keyboard.press("Control+KeyN");
  await page.getByTestId("welcome").waitFor();
  assert.equal(await list.locator("li.current").count(), 0);
  assert.equal(await list.locator(".chat-title").count(), 27);
  await checkAccessibility(page, root);

  // Every panel at its default size and at 320 px: nothing reaches past the window sideways.
  const panel = await test.page("panel");
  const overflows = [];
  for (const [label, width, height] of PANELS) {
    for (const size of [{ width, height }, { width: 320, height }]) {
      await panel.setViewportSize(size);
      await panel.goto(`${bridge.url}#/${label}?chat=chat-12`);
      await panel.locator(".panel-body > *").first().waitFor();
      // The panel's first data: its busy mark gone.
      await panel.locator('main.panel-page[aria-busy="false"]').waitFor();
      const window = await panel.evaluate(() => document.scrollingElement.scrollWidth - document.scrollingElement.clientWidth);
      const body = await sideways(panel.locator(".panel-body"));
      if (window || body) overflows.push(`${label} at ${size.width} px: ${Math.max(window, body)} px`);
      for (const word of await brokenWords(panel)) overflows.push(`${label} at ${size.width} px: "${word}" split over two lines`);
      if (size.width === width) await checkAccessibility(panel, root);
      // A tool's Run button is in view without scrolling at the panel's own size.
      if (label === "tools-window" && size.width === width)
        assert.ok((await box(panel.getByRole("button", { name: "Run" }))).bottom <= height, "Run is below the fold");
    }
  }
  assert.deepEqual(overflows, [], "panels that overflow sideways or split words");

  // Until its first data arrive a panel shows the shape of the lines to come, neither a blank page nor an empty state.
  const release = bridge.hold("get_chat_storage_size");
  await panel.setViewportSize({ width: 480, height: 600 });
  await panel.goto(`${bridge.url}#/storage-window?chat=chat-12`);
  await panel.locator('main.panel-page[aria-busy="true"]').waitFor();
  const waiting = await panel.locator(".panel-body").evaluate((e) => ({ children: e.childNodes.length, shape: parseFloat(getComputedStyle(e, "::before").height) || 0 }));
  assert.equal(waiting.children, 0, "the panel shows something before its data");
  assert.ok(waiting.shape > 0, "no skeleton while the panel waits for its data");
  release();
  await panel.getByTestId("storage-total").waitFor();

  // Deleting a chat asks nothing: the chat leaves the list with an Undo that brings it back; deleting another one
  // deletes the first for good.
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.bringToFront();
  if (!(await page.locator("aside.sidebar").count())) await page.keyboard.press("Control+KeyB");
  await list.waitFor();
  const rows = async () => (await bridge.call("get_chat_summaries")).length;
  const stored = await rows();
  const top = list.locator("li").first();
  await top.hover();
  const firstTitle = await top.locator(".chat-title").innerText();
  await top.getByRole("button", { name: "Delete chat" }).click();
  const undo = page.getByTestId("undo-delete-chat");
  await undo.getByText(`Deleted “${firstTitle}”.`).waitFor();
  assert.equal(await list.locator(".chat-title", { hasText: firstTitle }).count(), 0);
  await checkAccessibility(page, root, { include: '[data-testid="undo-delete-chat"]' });
  await lookAt(page, "undo-delete-chat");
  await undo.getByRole("button", { name: "Undo" }).click();
  await list.locator(".chat-title", { hasText: firstTitle }).first().waitFor();
  assert.equal(await rows(), stored);
  const last = list.locator("li").last();
  const lastTitle = await last.locator(".chat-title").innerText();
  await last.hover();
  await last.getByRole("button", { name: "Delete chat" }).click();
  await undo.getByText(`Deleted “${lastTitle}”.`).waitFor();
  const next = list.locator("li").first();
  await next.hover();
  await next.getByRole("button", { name: "Delete chat" }).click();
  await until(async () => (await rows()) === stored - 1, "the first deletion done for good");
  await undo.getByRole("button", { name: "Undo" }).click();
  await until(async () => (await list.locator("li").count()) === stored - 1, "the second chat back");
}, { after: [() => standin.close()] });
