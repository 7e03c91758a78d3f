// A new chat as a person starts one, against the real program and a scripted stand-in: Send with a provider that
// has no key opens that key's field and stores nothing; a workspace picked with no chat open is kept by the chat its
// first message stores (the record and the Git panel say so); an agent answer with text between its tool calls
// reads after a reload in the order it streamed; New chat on a chat with messages, twice, stores nothing; the
// context figures read on one line each; at 1024 px the message box shows the provider, model and workspace by their
// whole names; a search shows the words it matched, as text with the match highlighted; a new chat's mode follows its
// workspace; "As the system" follows the colour scheme the browser reports.
// Usage: node agent_chat.mjs <morvane binary> <built interface folder> <repository root>
// Exits 77 (skipped) when Chromium, the browser driver or the built interface is missing.

import assert from "node:assert/strict";
import { mkdirSync, rmSync } from "node:fs";
import { join } from "node:path";
import { checkAccessibility } from "./accessibility.mjs";
import { browserDriver, chatView, cutChoices, focusOn, gitRepository, lookAt, SHOWN, startBrowserTest, testHome, titled, until } from "./browser.mjs";
import { chooseStandIn, pointProvidersAt, startStandIn, step } from "./provider_standin.mjs";

const [morvane, dist, root] = process.argv.slice(2);
const chromium = browserDriver(root, dist);
const { home, env } = testHome("morvane-ui-agent-chat-");
const { repo } = gitRepository("morvane-ui-agent-chat-repo-", home);

const standin = await startStandIn({ title: "Repo look" });
pointProvidersAt(standin, env, root);
const test = await startBrowserTest({ name: "ui_agent_chat", chromium, morvane, dist, home, env, persistent: true,
                                      contextOptions: { viewport: { width: 1024, height: 700 } } });
const { bridge } = test;
const page = await test.page("page");
const { composer, lastAnswer, waitIdle, ask } = chatView(page);
const composerBox = page.locator(".composer");
const chats = () => bridge.call("get_chat_summaries");

// The answer's steps as they stand in the page: each text block and each tool card, in document order.
const steps = () =>
  lastAnswer().getByTestId("answer").evaluate((answer) =>
    [...answer.querySelectorAll(":scope > .markdown, :scope > [data-testid=tool]")].map((part) =>
      part.matches("[data-testid=tool]") ? "tool: " + part.querySelector("[data-testid=tool-summary]").textContent : "text: " + part.textContent.trim()));

await test.run(async () => {
  const profileId = await bridge.call("add_workspace_profile", { path: repo, name: "Repo", profileType: "local" });
  await page.goto(bridge.url);
  await page.getByTestId("first-run").waitFor();
  assert.deepEqual(await cutChoices(composerBox), [], "choices of the message box cut short at the first start");
  await chooseStandIn(page, "sk-standin-ui");

  // A provider without a key: Send says so and opens that provider's key field in Settings; nothing is stored or
  // sent.
  const lacking = (await bridge.call("get_providers")).filter((p) => p.requires_api_key && !p.has_api_key).at(-1);
  const asked = standin.chatRequests().length;
  await composerBox.getByLabel("Provider").selectOption(lacking.id);
  await ask("Hello there");
  await composerBox.getByTestId("key-missing").getByText(`${lacking.display_name} has no API key yet`).waitFor();
  const settings = page.getByTestId("settings-window");
  await settings.getByRole("heading", { name: "Providers and keys" }).waitFor();
  await focusOn(page, `${lacking.display_name} API key`);
  assert.equal(await composer().inputValue(), "Hello there", "the message stays in the box");
  assert.deepEqual(await chats(), []);
  assert.equal(standin.chatRequests().length, asked);
  await page.keyboard.press("Escape");
  await composerBox.getByLabel("Provider").selectOption("openrouter");
  await composerBox.locator('select option[value="openrouter/standin/model-a"]').waitFor({ state: "attached" });
  await composerBox.getByLabel("Model").selectOption("openrouter/standin/model-a");

  // With no chat open, a workspace is picked (the mode turns to Agent) and the first message sent.
  await page.getByLabel("Workspace").selectOption(String(profileId));
  assert.equal(await page.getByLabel("Run mode").inputValue(), "single");
  standin.script(step.text("Let me look at `README.md`."), step.toolCall("read_file", { path: "README.md" }, "call-read"));
  standin.script(step.text("Now the folder, "), step.text("café ☕."), step.toolCall("list_directory", { path: "." }, "call-list"));
  const end = step.gate();
  standin.script(step.text("All done: the README has one heading."), end);
  await ask("Look at the repository");
  await lastAnswer().getByText("All done: the README has one heading.").waitFor();
  const streamed = await steps();
  assert.deepEqual(streamed, ["text: Let me look at README.md.", "tool: Read README.md", "text: Now the folder, café ☕.", "tool: Listed .",
                              "text: All done: the README has one heading."]);
  end.open();
  await waitIdle();
  await until(async () => (await chats()).some((chat) => chat.title === "Repo look"), "the made title");
  assert.deepEqual(await steps(), streamed, "the saved answer as it streamed");
  // The chat open when the page was left opens again.
  await page.reload();
  await lastAnswer().getByText("All done: the README has one heading.").waitFor();
  assert.deepEqual(await steps(), streamed, "the answer after a reload as it streamed");

  assert.deepEqual(await cutChoices(composerBox), [], "choices of the message box cut short in a workspace");

  // Searched by the answer's words, the chat shows the words around the match.
  // (The window is narrow: Ctrl+K shows the sidebar with its search.)
  await page.keyboard.press("Control+KeyK");
  await page.getByLabel("Search chats").fill("one heading");
  await page.getByTestId("chat-snippet").filter({ hasText: "the README has one heading." }).waitFor();
  // The snippet reads as text: no Markdown marks, the match highlighted.
  await page.getByLabel("Search chats").fill("readme.md");
  const snippet = page.getByTestId("chat-snippet").filter({ hasText: "README.md" });
  await snippet.waitFor();
  assert.deepEqual(await snippet.locator("mark").allInnerTexts(), ["README.md"]);
  assert.ok(!(await snippet.innerText()).includes("`"), await snippet.innerText());
  await checkAccessibility(page, root, { include: "[data-testid=chat-list]" });
  await page.getByLabel("Search chats").fill("");

  // The chat was stored with its workspace and mode; the Git panel works in that repository.
  const [chat] = await chats();
  assert.equal(String(chat.workspaceProfileId), String(profileId));
  assert.equal(chat.agentMode, "single");
  const panel = await test.page("panel");
  await panel.goto(`${bridge.url}#/git-window?chat=${encodeURIComponent(chat.id)}`);
  await titled(panel, "Git");
  await panel.getByTestId("git-current-branch").getByText("main").waitFor();
  await panel.close();

  // The context figures: each value on one line, its column as wide as the widest.
  await page.locator(".context-details summary").click();
  const figures = page.getByTestId("context-details").locator("dd");
  await figures.first().waitFor();
  for (const figure of await figures.all()) {
    const fit = await figure.evaluate((dd) => {
      const range = document.createRange();
      range.selectNodeContents(dd);
      const lines = new Set([...range.getClientRects()].map((rect) => Math.round(rect.top))).size;
      return { lines, text: range.getBoundingClientRect().width, column: dd.getBoundingClientRect().width };
    });
    assert.ok(fit.lines === 1 && fit.column + 0.5 >= fit.text, `${await figure.innerText()}: ${JSON.stringify(fit)}`);
  }
  await page.locator(".context-details summary").click();

  // New chat on a chat with messages shows an empty one; again, it stays; neither is stored.
  await page.getByRole("button", { name: "New chat" }).click();
  await page.getByRole("button", { name: "New chat" }).click();
  await page.keyboard.press("Control+n");
  await page.locator(SHOWN).locator(".message").first().waitFor({ state: "detached" });
  assert.equal((await chats()).length, 1);
  // Its mode follows what it can do, not the Agent mode of the chat left: Agent in the workspace kept, Chat without.
  assert.equal(await page.getByLabel("Run mode").inputValue(), "single");
  await page.getByLabel("Workspace", { exact: true }).selectOption("");
  assert.equal(await page.getByLabel("Run mode").inputValue(), "regular");
  // A stored Chat chat without a workspace opened after the Agent chat is Chat again, without a workspace, not the
  // mode and workspace of the chat left.
  standin.script(step.text("Just this."));
  await ask("A plain question");
  await lastAnswer().getByText("Just this.").waitFor();
  await waitIdle();
  await until(async () => (await chats()).filter((row) => row.title === "Repo look").length === 2, "the plain chat's made title");
  // Both chats bear the made title: the one not open is the other.
  const other = page.getByTestId("chat-list").locator(".chat-title:not([aria-current])");
  await other.click();
  await until(async () => (await page.getByLabel("Run mode").inputValue()) === "single", "Agent for the Agent chat");
  await other.click();
  await until(async () => (await page.getByLabel("Run mode").inputValue()) === "regular", "Chat for the Chat chat");
  assert.equal(await page.getByLabel("Workspace", { exact: true }).inputValue(), "", "the Chat chat's own workspace: none");

  // "As the system": light or dark as the colour scheme says, and changing with it.
  const background = () => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  await page.getByRole("button", { name: "Settings", exact: true }).click();
  await settings.getByLabel("Theme").selectOption("system");
  await page.keyboard.press("Escape");
  for (const [scheme, colour] of [["light", "rgb(255, 255, 255)"], ["dark", "rgb(15, 23, 42)"], ["light", "rgb(255, 255, 255)"]]) {
    await page.emulateMedia({ colorScheme: scheme });
    await until(async () => (await background()) === colour, async () => `the ${scheme} page, not ${await background()}`);
  }

  // "Add a folder…" at the end of the workspace choice: in a browser the folder's path is typed beside the chip; a
  // folder that does not exist is refused in the core's words and the path stays to be mended; a real one becomes a
  // workspace named for it, chosen at once.
  const workspace = page.getByLabel("Workspace", { exact: true });
  await workspace.selectOption({ label: "Add a folder…" });
  const adding = page.getByTestId("add-folder");
  await focusOn(page, "Folder path");
  assert.equal(await workspace.inputValue(), "", "the chip still names the workspace chosen");
  await adding.getByLabel("Folder path").fill(repo + "-missing");
  await adding.getByRole("button", { name: "Add" }).click();
  await page.getByRole("alert").filter({ hasText: `No folder at ${repo}-missing.` }).waitFor();
  assert.equal(await adding.getByLabel("Folder path").inputValue(), repo + "-missing");
  await lookAt(page, "add-folder");
  const project = join(home, "project-folder");
  mkdirSync(project);
  await adding.getByLabel("Folder path").fill(project);
  await adding.getByRole("button", { name: "Add" }).click();
  await adding.waitFor({ state: "detached" });
  const made = (await bridge.call("get_workspace_profiles")).find((profile) => profile.path === project);
  assert.equal(made?.name, "project-folder");
  await until(async () => (await workspace.inputValue()) === String(made.id), "the new workspace chosen");
}, { after: [() => standin.close(), () => rmSync(repo, { recursive: true, force: true })] });
