// Tools end to end: the agent loop of the real program runs the tool calls of a scripted model on a local workspace
// over a temporary git repository (write, read back, status), the chat shows each tool's card, and the Tools panel
// runs a tool by hand there.
// Usage: node tools.mjs <morvane binary> <built interface folder> <repository root>
// Exits 77 (skipped) when Chromium, the browser driver or the built interface is missing.

import assert from "node:assert/strict";
import { readFileSync, rmSync } from "node:fs";
import { join } from "node:path";
import { browserDriver, chatView, gitRepository, startBrowserTest, testHome, titled } from "./browser.mjs";
import { chooseStandIn, pointProvidersAt, startStandIn, step } from "./provider_standin.mjs";

const [morvane, dist, root] = process.argv.slice(2);
const chromium = browserDriver(root, dist);
const { home, env } = testHome("morvane-ui-tools-");
const { repo } = gitRepository("morvane-ui-tools-repo-", home);

const standin = await startStandIn({ title: "Tool chat" });
pointProvidersAt(standin, env, root);
const test = await startBrowserTest({ name: "ui_tools", chromium, morvane, dist, home, env });
const { bridge } = test;
const page = await test.page("page");

const { composer } = chatView(page);
const tools = () => page.getByTestId("tool");

await test.run(async () => {
  const profileId = await bridge.call("add_workspace_profile", { path: repo, name: "Repo", profileType: "local" });
  await page.goto(bridge.url);
  await chooseStandIn(page, "sk-standin-ui");
  // A chat first, so the workspace picked next is stored with it.
  await page.getByRole("button", { name: "New chat" }).click();
  await page.getByLabel("Workspace").selectOption(String(profileId));
  await page.getByLabel("Run mode").selectOption("single");

  standin.script(step.toolCall("write_file", { path: "notes/todo.txt", content: "one\ntwo\n" }, "call-write"));
  standin.script(step.toolCall("read_file", { path: "notes/todo.txt" }, "call-read"));
  standin.script(step.toolCall("git_status", {}, "call-status"));
  standin.script(step.text("All done."));
  await composer().fill("Write the notes, read them back, then show the status");
  await composer().press("Enter");
  await page.getByText("All done.").waitFor();

  assert.equal(readFileSync(join(repo, "notes/todo.txt"), "utf8"), "one\ntwo\n");
  assert.equal(await tools().count(), 3);
  const [write, read, status] = [tools().nth(0), tools().nth(1), tools().nth(2)];
  for (const card of [write, read, status]) await card.evaluate((details) => (details.open = true));
  // Each card says in one line what the step did, with its state; the arguments are fields, texts unescaped.
  assert.deepEqual(await tools().getByTestId("tool-summary").allInnerTexts(), ["Wrote notes/todo.txt +2 −0", "Read notes/todo.txt", "git status"]);
  assert.equal(await tools().locator('.tool-state[aria-label="Done"]').count(), 3);
  const writeArgs = write.getByTestId("tool-args");
  assert.match(await writeArgs.locator("dd pre").first().innerText(), /^one\ntwo\n?$/);
  assert.ok(!(await writeArgs.innerText()).includes("\\n"), "no escaped line breaks in the arguments");
  assert.equal(await write.getByTestId("diff-added").count(), 2, await write.evaluate((details) => details.outerHTML));
  const listing = read.getByTestId("file-listing");
  await listing.getByText("--- File: notes/todo.txt (Showing lines 1 to 2 of 2 total lines) ---").waitFor();
  await listing.locator(".file-row-text", { hasText: "one" }).waitFor();
  // The status card: the branch of the repository and the new file, not yet tracked.
  const statusText = await status.locator(".tool-result").innerText();
  assert.match(statusText, /^Branch: main\n/);
  assert.match(statusText, /notes\//);
  // The model got the rendered results: the diff, the numbered lines, the status.
  const sent = standin.chatRequests().filter((r) => r.json.stream === true);
  const results = sent.at(-1).json.messages.filter((m) => m.role === "tool");
  assert.equal(results.length, 3);
  assert.match(results[0].content, /^--- a\/notes\/todo\.txt\n\+\+\+ b\/notes\/todo\.txt\n/);
  assert.match(results[1].content, /\n1 \| [0-9a-f]+ \| one\n2 \| [0-9a-f]+ \| two\n$/);
  assert.equal(results[2].content, statusText);

  // The Tools panel runs a tool in the chat's workspace.
  const chats = await bridge.call("get_chat_summaries");
  const chat = chats.find((row) => String(row.workspaceProfileId) === String(profileId));
  assert.ok(chat, "the chat keeps its workspace profile");
  const panel = await test.page("panel");
  await panel.goto(`${bridge.url}#/tools-window?chat=${encodeURIComponent(chat.id)}`);
  await titled(panel, "Tools");
  await panel.getByTestId("tool-workspace").getByText(repo, { exact: false }).waitFor();
  await panel.getByLabel("Filter tools").fill("list_dir");
  await panel.getByRole("option", { name: "list_directory" }).click();
  await panel.getByTestId("tool-name").getByText("list_directory").waitFor();
  await panel.getByTestId("tool-args").fill('{"path": "."}');
  await panel.getByRole("button", { name: "Run" }).click();
  const result = panel.getByTestId("tool-result");
  await result.waitFor();
  const text = await result.innerText();
  assert.match(text, /\[DIR\] notes/);
  assert.match(text, /\[FILE\] README\.md/);
  // A failure shows the core's text.
  await panel.getByTestId("tool-args").fill("{}");
  await panel.getByRole("button", { name: "Run" }).click();
  await panel.getByTestId("tool-failure").getByText("Invalid arguments for tool 'list_directory'", { exact: false }).waitFor();
}, { after: [() => standin.close(), () => rmSync(repo, { recursive: true, force: true })] });
