// The Tasks panel and the main window's message queue in headless Chromium, through the test bridge against the
// real program, whose providers all point at a scripted stand-in on 127.0.0.1: queued, edited, removed, handed back
// by Stop, shown by a reload and a second page, held while edited, and back in the box after the program was killed.
// Usage: node tasks.mjs <morvane binary> <built interface folder> <repository root>
// Exits 77 (skipped) when Chromium, the browser driver or the built interface is missing.

import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { browserDriver, lookAt, startBrowserTest, testHome, titled, until } from "./browser.mjs";
import { chooseStandIn, pointProvidersAt, startStandIn, step } from "./provider_standin.mjs";

const [morvane, dist, root] = process.argv.slice(2);
const chromium = browserDriver(root, dist);
const { home, env } = testHome("morvane-ui-tasks-");
const workspace = join(home, "workspace");
mkdirSync(workspace);
const standin = await startStandIn({ title: "Queue chat" });
pointProvidersAt(standin, env, root);
const test = await startBrowserTest({ name: "ui_tasks", chromium, morvane, dist, home, env });
const { bridge } = test;
const panel = await test.page("panel");
const page = await test.page("page");

await test.run(async () => {
  // A chat on a local workspace profile.
  await bridge.call("add_workspace_profile", { path: workspace, name: "Work", profileType: "local" });
  const [profile] = await bridge.call("get_workspace_profiles");
  const chat = { id: "chat-tasks", title: "Planning", updatedAt: Date.now(), workspaceProfileId: String(profile.id), currentLeafId: "q" };
  await bridge.call("put_message", { chat, message: { id: "q", role: "user", parentId: null, timestamp: Date.now(), text: "Plan" } });

  await panel.goto(`${bridge.url}#/task-window?chat=chat-tasks`);
  await titled(panel, "Tasks");
  const tasks = panel.getByTestId("tasks");
  await tasks.waitFor();
  const row = (title) => tasks.getByTestId("task").filter({ hasText: title });

  // A parent and a child under it.
  await panel.getByLabel("New task title").fill("Parent");
  await panel.getByRole("button", { name: "Add", exact: true }).click();
  await row("Parent").waitFor();
  await panel.getByLabel("New task title").fill("Child");
  await panel.getByLabel("New task description").fill("a | detail");
  await panel.getByLabel("Parent task").selectOption({ label: "Parent" });
  await panel.getByRole("button", { name: "Add", exact: true }).click();
  await row("Child").waitFor();
  const stored = await bridge.call("get_tasks", { chatId: "chat-tasks" });
  assert.deepEqual(stored.map((t) => [t.title, t.parentId]), [["Parent", null], ["Child", stored[0].id]]);

  // Two clicks on the child's icon: in progress, then completed.
  const status = () => row("Child").getByRole("button", { name: /^Status of Child/ });
  await status().click();
  await tasks.locator('[data-status="in_progress"]', { hasText: "Child" }).waitFor();
  await status().click();
  await tasks.locator('[data-status="completed"]', { hasText: "Child" }).waitFor();
  // Drawn as the interface's own icon, not an emoji no font may have.
  assert.equal(await status().innerText(), "");
  assert.equal(await status().locator("svg").count(), 1);

  // Clear Done removes the completed child; the parent stays.
  await panel.getByRole("button", { name: "Clear Done" }).click();
  await row("Child").waitFor({ state: "detached" });
  await row("Parent").waitFor();
  await panel.getByTestId("tasks-note").getByText("Cleared 1 tasks with status: completed, skipped.").waitFor();

  // Export writes task.md in the chat's workspace folder.
  await panel.getByRole("button", { name: "Export" }).click();
  await panel.getByTestId("tasks-note").getByText("Exported 1 tasks to task.md.").waitFor();
  const file = join(workspace, "task.md");
  assert.ok(existsSync(file), "task.md is in the workspace");
  assert.match(readFileSync(file, "utf8"), /\| ⬜ \| ⬜ Parent \|  \|/);

  // The main window: during a slow answer messages are queued (Enter and the Queue button). Each shows at once under
  // the answer as a turn still to come, where it can be changed or taken back; the stand-in's next request carries
  // the two left, as one user turn, and they leave the queue's place when the answer takes them.
  await page.goto(bridge.url);
  await chooseStandIn(page, "sk-standin-ui", { mode: "single" });
  const working = step.gate();
  standin.script(step.text("Working on it"), working, step.text(" done."));
  standin.script(step.text("Both read."));
  const composer = page.getByLabel("Message", { exact: true });
  const pending = page.getByTestId("pending-turn");
  await composer.fill("Start");
  await composer.press("Enter");
  await page.getByText("Working on it").waitFor();
  await composer.fill("first queued");
  await composer.press("Enter");
  await pending.filter({ hasText: "first queued" }).waitFor();
  await composer.fill("second queued");
  await page.getByRole("button", { name: "Queue" }).click();
  await composer.fill("third queued");
  await composer.press("Enter");
  await until(async () => (await pending.count()) === 3, "three queued turns");
  assert.equal(await composer.inputValue(), "");
  await pending.filter({ hasText: "second queued" }).getByRole("button", { name: "Edit" }).click();
  await page.getByLabel("Edit message").fill("second, changed");
  await page.getByRole("button", { name: "Save", exact: true }).click();
  await pending.filter({ hasText: "second, changed" }).waitFor();
  await pending.filter({ hasText: "third queued" }).getByRole("button", { name: "Remove" }).click();
  await until(async () => (await pending.count()) === 2, "the third taken back");
  await lookAt(page, "queued");
  working.open();
  await page.getByText("Both read.").waitFor();
  await pending.first().waitFor({ state: "detached" });
  await page.getByRole("button", { name: "Send" }).waitFor();
  let streamed = standin.chatRequests().filter((r) => r.json.stream === true);
  assert.equal(streamed.length, 2);
  assert.deepEqual(streamed[1].json.messages.at(-1), { role: "user", content: "first queued\n\nsecond, changed" });
  // The queued messages the loop took read as the user's turn at their place in the answer, before the reply to
  // them: live, and after a reload from what the core stored.
  const answerOrder = () => page.locator('[data-testid="message-model"]').last().evaluate((answer) =>
    [...answer.querySelectorAll(".markdown, [data-testid=user-turn]")].map((piece) =>
      (piece.matches("[data-testid=user-turn]") ? "user: " : "text: ") + piece.textContent.trim()));
  const expectedOrder = ["text: Working on it done.", "user: first queued\n\nsecond, changed", "text: Both read."];
  await until(async () => JSON.stringify(await answerOrder()) === JSON.stringify(expectedOrder), "the queued turn in the live answer");
  await page.reload();
  await page.getByText("Both read.").waitFor();
  await until(async () => JSON.stringify(await answerOrder()) === JSON.stringify(expectedOrder), "the queued turn after a reload");

  // Stopped with a message queued: it comes back into the message box, and the next message goes without it.
  standin.script(step.text("Working again"), step.hold(" and on", 200));
  standin.script(step.text("Next answered."));
  await composer.fill("Go on");
  await composer.press("Enter");
  await page.getByText("Working again").waitFor();
  await composer.fill("left over");
  await composer.press("Enter");
  await pending.filter({ hasText: "left over" }).waitFor();
  await page.getByRole("button", { name: "Stop" }).click();
  await until(async () => (await composer.inputValue()) === "left over", "the queued text back in the box");
  assert.equal(await pending.count(), 0);
  await composer.fill("Only this");
  await composer.press("Enter");
  await page.getByText("Next answered.").waitFor();
  streamed = standin.chatRequests().filter((r) => r.json.stream === true);
  assert.equal(streamed.length, 4);
  assert.ok(!JSON.stringify(streamed[3].json.messages).includes("left over"), "the handed-back text never reached the model");

  // A reload and a second page show what waits, and follow it: an edit holds the message back, so the answer that
  // ends meanwhile never reads the old text, and Save puts what was typed into the box.
  const finishing = step.gate();
  standin.script(step.text("Still working"), finishing, step.text(" and finished."));
  await composer.fill("Keep at it");
  await composer.press("Enter");
  await page.getByText("Still working").waitFor();
  await composer.fill("delete the old tests");
  await composer.press("Enter");
  await pending.filter({ hasText: "delete the old tests" }).waitFor();
  await page.reload();
  await pending.filter({ hasText: "delete the old tests" }).waitFor();
  const second = await test.page("second");
  await second.goto(bridge.url);
  const secondPending = second.getByTestId("pending-turn");
  await secondPending.filter({ hasText: "delete the old tests" }).waitFor();
  await pending.getByRole("button", { name: "Edit" }).click();
  await page.getByLabel("Edit message").fill("-- NO WAIT, KEEP THEM");
  await secondPending.getByText("Being edited").waitFor();
  finishing.open();
  await page.getByText("and finished.").waitFor();
  await page.getByRole("button", { name: "Send" }).waitFor();
  assert.equal(await page.getByLabel("Edit message").inputValue(), "-- NO WAIT, KEEP THEM", "the edit stays open");
  await page.getByRole("button", { name: "Save", exact: true }).click();
  await until(async () => (await composer.inputValue()) === "-- NO WAIT, KEEP THEM", "the edited text in the box");
  await until(async () => (await pending.count()) === 0 && (await secondPending.count()) === 0, "the queue empty");
  streamed = standin.chatRequests().filter((r) => r.json.stream === true);
  assert.equal(streamed.length, 5);
  assert.ok(!JSON.stringify(streamed[4].json.messages).includes("delete the old tests"), "the held text never reached the model");
  await second.close();

  // Killed with a message queued: after the start the chat's box has it back.
  await composer.fill("");
  standin.script(step.text("Long job"), step.hold(" going", 200));
  await composer.fill("Start the long job");
  await composer.press("Enter");
  await page.getByText("Long job").waitFor();
  await composer.fill("after the crash");
  await composer.press("Enter");
  await pending.filter({ hasText: "after the crash" }).waitFor();
  await bridge.killAndRestart();
  await page.reload();
  await until(async () => (await composer.inputValue()) === "after the crash", "the queued text back in the box after a restart");
  assert.equal(await pending.count(), 0);
}, { after: [() => standin.close()] });
