// Sub-agents end to end: a scripted model of the real program spawns a sub-agent on a temporary git repository; the
// child streams under its parent, the group panel shows the spawn's line and a typed post, the deletion's question
// is refused, dismissed and answered twice, a parent's abort stops a streaming child, and Delete removes it. A second
// page on the same program hears the spawn and the resume as the first does: each child run still starts once.
// Usage: node sub_agents.mjs <morvane binary> <built interface folder> <repository root>
// Exits 77 (skipped) when Chromium, the browser driver or the built interface is missing.

import assert from "node:assert/strict";
import { existsSync, rmSync } from "node:fs";
import { join } from "node:path";
import { browserDriver, chatView, gitRepository, SHOWN, startBrowserTest, testHome, until } from "./browser.mjs";
import { chooseStandIn, pointProvidersAt, startStandIn, step } from "./provider_standin.mjs";

const [morvane, dist, root] = process.argv.slice(2);
const chromium = browserDriver(root, dist);
const { home, env } = testHome("morvane-ui-subagents-");
const { repo } = gitRepository("morvane-ui-subagents-repo-", home);

const standin = await startStandIn({ title: "Lead chat" });
pointProvidersAt(standin, env, root);
const test = await startBrowserTest({ name: "ui_sub_agents", chromium, morvane, dist, home, env });
const { bridge } = test;
const page = await test.page("page");

const { composer } = chatView(page);
// A browser beside the window: every page hears the events that start a child's run.
const beside = await test.page("beside");
const pages = [page, beside];
const chatList = () => page.getByRole("navigation", { name: "Chats" });
const dialog = () => page.getByTestId("sub-agent-delete");
const openParent = () => chatList().locator("li:not(.sub-agent) .chat-title").first().click();
const children = async (parentId) => (await bridge.call("get_sub_agents", { parentChatId: parentId })).map((c) => c.id);
// The child's stored messages on its shown branch as [role, text] for a user message and [role, status] for an answer.
const childTurns = async (childId) =>
  (await bridge.call("get_tree_snapshot", { chatId: childId })).activePath.map((m) => [m.role, m.role === "user" ? m.text : m.status]);
// The provider requests whose user turns carry `text`.
const asked = (text) =>
  standin.chatRequests().filter((r) => r.json.stream && r.json.messages.some((m) => m.role === "user" && String(m.content).includes(text))).length;
// No failure on either page: no error bar, failed answer or error toast.
const noErrorShown = async () => {
  for (const shown of pages) assert.deepEqual(await shown.locator('[role="alert"], .toast-error').allInnerTexts(), []);
};

await test.run(async () => {
  const profileId = await bridge.call("add_workspace_profile", { path: repo, name: "Repo", profileType: "local" });
  await page.goto(bridge.url);
  await chooseStandIn(page, "sk-standin-ui");
  await page.getByRole("button", { name: "New chat" }).click();
  await page.getByLabel("Workspace").selectOption(String(profileId));
  await page.getByLabel("Run mode").selectOption("single");
  // The second page has the provider and model the first chose (both keep them in the same browser).
  await beside.goto(bridge.url);
  await beside.getByRole("navigation", { name: "Chats" }).waitFor();

  // The parent spawns; its next answer and the child's first stream in either order, both slowly.
  standin.script(step.toolCall("sub_agent_spawn", { title: "Helper", initial_instruction: "Say hi" }, "call-spawn"));
  standin.script(step.text("Streaming "), step.pause(1500), step.text("reply one."));
  standin.script(step.text("Streaming "), step.pause(1500), step.text("reply two."));
  await composer().fill("Hand the greeting to a helper");
  await composer().press("Enter");
  await page.getByTestId("notice").getByText("Sub-agent spawned: Helper").waitFor();
  const helper = chatList().locator("li.sub-agent", { hasText: "Helper" });
  await helper.waitFor();
  // Listed right under its parent.
  const items = await chatList().locator("li").allInnerTexts();
  const at = items.findIndex((text) => text.includes("Helper"));
  assert.ok(at > 0 && !items[at - 1].includes("Helper"), items.join(" | "));
  const [parentRow] = (await bridge.call("get_chat_summaries")).filter((c) => !c.parentChatId);
  const [childId] = await children(parentRow.id);
  // The child streams in its own chat, on its worktree, with the provider and model chosen on screen.
  await helper.getByRole("button", { name: "Helper" }).click();
  await page.locator(SHOWN).getByTestId("messages").getByText(/Streaming reply (one|two)\./).waitFor();
  const childRow = (await bridge.call("get_chat_summaries")).find((c) => c.id === childId);
  assert.equal(childRow.selectedModel, "openrouter/standin/model-a");
  const childStatus = (await bridge.call("get_sub_agents", { parentChatId: parentRow.id }))[0];
  assert.ok(existsSync(childStatus.worktreePath), "the child has its worktree");
  // Both pages heard the spawn: the child ran once, its first turn asked of the model once, and neither page shows
  // an error.
  await until(async () => !(await childTurns(childId)).some(([, status]) => status === "processing"), "the child's run to end");
  const spawnedTurns = await childTurns(childId);
  assert.equal(spawnedTurns.length, 2, JSON.stringify(spawnedTurns));
  assert.deepEqual(spawnedTurns.map(([role]) => role), ["user", "model"]);
  assert.equal(spawnedTurns[1][1], "complete");
  assert.equal(asked("Say hi"), 1);
  await noErrorShown();

  // The group panel of the parent: the spawn's line, then a typed post as the parent. The child shares the group, and
  // its panel goes with it: while the parent's group is still being read, no panel shows that a line could be typed
  // into and lost as the parent's is drawn.
  const group = page.getByTestId("group-panel");
  const readGroup = bridge.hold("get_group_chat_for_chat");
  await openParent();
  await chatList().locator("li.current:not(.sub-agent)").waitFor();
  assert.equal(await group.count(), 0, "no group panel shows while the parent's group is read");
  readGroup();
  await group.getByText("Sub-agent 'Helper' joined the group chat.").waitFor();
  await group.getByLabel("Message to the group").fill("Keep it short");
  await group.getByRole("button", { name: "Post" }).click();
  await group.getByText("Keep it short").waitFor();
  const groupRow = await bridge.call("get_group_chat_for_chat", { chatId: childId });
  const stored = await bridge.call("get_group_chat_messages", { groupId: groupRow.id });
  assert.deepEqual(stored.map((m) => [m.senderChatId, m.message]), [
    [parentRow.id, "Sub-agent 'Helper' joined the group chat."],
    [parentRow.id, "Keep it short"],
  ]);

  // The question, answered through the page: Keep, then closed; a second answer to the same question fails.
  const asking = bridge.call("sub_agent_delete", { childChatId: childId });
  await dialog().getByText("Helper").waitFor();
  const answered = await dialog().getAttribute("data-request-id");
  await dialog().getByLabel("Comment for the agent").fill("still needed");
  await dialog().getByRole("button", { name: "Keep" }).click();
  const kept = await asking;
  assert.deepEqual([kept.success, kept.cancelled, kept.message], [false, true, "User rejected deletion of sub-agent 'Helper': still needed"]);
  const closing = bridge.call("sub_agent_delete", { childChatId: childId });
  await dialog().waitFor();
  await dialog().getByRole("button", { name: "Close" }).click();
  const dismissed = await closing;
  assert.equal(dismissed.comment, "Dismissed (no action taken)");
  await assert.rejects(bridge.call("confirm_mcp_removal", { requestId: answered, confirmed: true, comment: null }),
    (error) => String(error.message ?? error).includes(`Confirmation request '${answered}' not found or already resolved`));
  assert.deepEqual(await children(parentRow.id), [childId]);

  // The parent resumes the child, which streams until the parent aborts it: its stream stops as with Stop.
  const tool = (name, args) =>
    bridge.call("call_mcp_tool", { name, args, workspacePath: repo, workspaceProfileId: profileId, chatId: parentRow.id });
  const closedBefore = standin.closedStreams();
  standin.script(step.hold("more ", 100));
  await tool("sub_agent_resume", { child_chat_id: childId, instruction: "Keep going" });
  await helper.getByRole("button", { name: "Helper" }).click();
  await page.locator(SHOWN).getByTestId("messages").getByText("Keep going").waitFor();
  await page.locator(SHOWN).getByTestId("messages").getByText("more more", { exact: false }).waitFor();
  // Resumed once for both pages: one user turn with the instruction and one answer under it.
  assert.deepEqual((await childTurns(childId)).slice(2), [["user", "Keep going"], ["model", "processing"]]);
  assert.equal(asked("Keep going"), 1);
  await noErrorShown();
  await tool("sub_agent_abort", { child_chat_id: childId });
  await page.waitForFunction(() => true);
  await until(() => standin.closedStreams() > closedBefore, "the child's stream to be closed");
  assert.equal(standin.closedStreams(), closedBefore + 1, "the child's stream was closed once");
  await openParent();

  // The model deletes the child; Delete in the question removes it from the list.
  standin.script(step.toolCall("sub_agent_delete", { child_chat_id: childId }, "call-delete"));
  standin.script(step.text("Removed."));
  await composer().fill("Remove the helper");
  await composer().press("Enter");
  await dialog().getByText("Helper").waitFor();
  await dialog().getByRole("button", { name: "Delete" }).click();
  await page.getByText("Removed.").waitFor();
  await helper.waitFor({ state: "detached" });
  assert.deepEqual(await children(parentRow.id), []);
  assert.ok(!existsSync(childStatus.worktreePath), "the worktree is gone");
}, { after: [() => standin.close(), () => rmSync(repo, { recursive: true, force: true })] });
