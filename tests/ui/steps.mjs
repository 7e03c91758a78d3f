// An agent's steps as a person reads them, against the real program and a scripted model on a temporary git
// repository: idle and while the answer runs, the message box shows the provider, model and workspace where they
// were, by their whole names (a workspace's and a model's of about 30 characters), at 1024 and 1440 px in every theme; a command writing to standard error shows one terminal block without
// marks, the same after a reload; a patch whose search text is missing and a command stopped by "Stop command" say
// so; a task reads as a checklist line, not a record; each reads in every theme (the accessibility check).
// Usage: node steps.mjs <morvane binary> <built interface folder> <repository root>
// Exits 77 (skipped) when Chromium, the browser driver or the built interface is missing.

import assert from "node:assert/strict";
import { rmSync } from "node:fs";
import { browserDriver, chatView, cutChoices, gitRepository, lookAt, startBrowserTest, testHome, until } from "./browser.mjs";
import { checkAccessibility } from "./accessibility.mjs";
import { chooseStandIn, pointProvidersAt, startStandIn, step } from "./provider_standin.mjs";

const [morvane, dist, root] = process.argv.slice(2);
const chromium = browserDriver(root, dist);
const { home, env } = testHome("morvane-ui-steps-");
const { repo } = gitRepository("morvane-ui-steps-repo-", home);

// Names as long as the catalog's longest model name and a workspace named for what it holds: each reads whole.
// A model named with 58 characters, to see what gives way at 1024 px.
const LONG_MODEL = "Stand-in Research Preview 2.5 Long Context Instruct Builds";
const standin = await startStandIn({ title: "Steps", models: [{ id: "standin/model-a", name: "Stand-in UI 3.1 Custom Tools" },
                                                              { id: "standin/model-long", name: LONG_MODEL }] });
pointProvidersAt(standin, env, root);
const test = await startBrowserTest({ name: "ui_steps", chromium, morvane, dist, home, env, persistent: true,
                                      contextOptions: { viewport: { width: 1440, height: 900 } } });
const { bridge } = test;
const page = await test.page("page");
const { lastAnswer, waitIdle, ask } = chatView(page);
const composerBox = page.locator(".composer");

// The window at `width` × `height`, once the sidebar has followed the width (shown above 1100 px).
async function resize(width, height) {
  await page.setViewportSize({ width, height });
  await until(() => page.evaluate((wide) => !!document.querySelector("aside.sidebar") === wide, width > 1100), `the sidebar at ${width} px`);
}

// How wide the message box's choices are drawn, and on which line (a sidebar that follows the window's width moves
// the column sideways, which is no change to the box).
const choiceBoxes = () => composerBox.locator("select").evaluateAll((selects) => selects.map((select) => {
  const { top, width } = select.getBoundingClientRect();
  const line = Math.round(top - select.closest(".composer").getBoundingClientRect().top);
  return `${select.getAttribute("aria-label")} ${Math.round(width)} px wide, ${line} px down the message box`;
}));

// Each step of the answer: its line, its state, and its output block (the text, and the standard error's runs).
const steps = () => lastAnswer().getByTestId("tool").evaluateAll((cards) => cards.map((card) => {
  const block = card.nextElementSibling?.matches("[data-testid=command-output]") ? card.nextElementSibling : null;
  return {
    line: card.querySelector("[data-testid=tool-summary]").textContent,
    state: card.querySelector(".tool-state").getAttribute("aria-label"),
    output: block?.querySelector("pre")?.textContent ?? null,
    stderr: block ? [...block.querySelectorAll("pre .stderr")].map((run) => run.textContent) : [],
  };
}));

await test.run(async () => {
  const profileId = await bridge.call("add_workspace_profile", { path: repo, name: "Python JSON Pointer Workspace", profileType: "local" });
  await page.goto(bridge.url);
  await chooseStandIn(page, "sk-standin-ui");
  await page.getByLabel("Workspace").selectOption(String(profileId));
  assert.equal(await page.getByLabel("Run mode").inputValue(), "single");

  const idle = {};
  for (const [width, height] of [[1024, 700], [1440, 900]]) {
    await resize(width, height);
    assert.deepEqual(await cutChoices(composerBox), [], `choices cut short at ${width} px`);
    idle[width] = await choiceBoxes();
  }
  const running = step.gate();
  standin.script(step.text("Running the tests."), running,
                 step.toolCall("execute_command", { command: "echo built; printf 'Ran 1 test\\n\\nOK\\n' >&2" }, "call-tests"));
  standin.script(step.toolCall("patch_file", { path: "README.md", search_text: "no such text", replace_text: "x" }, "call-patch"));
  standin.script(step.toolCall("execute_command", { command: "sleep 60 && echo late" }, "call-sleep"));
  standin.script(step.toolCall("create_task", { title: "Ship the fix", description: "After the tests pass" }, "call-task"));
  standin.script(step.text("All done."));
  await ask("Run the tests, then fix the pointer");

  // While the answer runs, Stop takes Send's place and Queue the text's corner: the choices keep their room, and their
  // whole names.
  await lastAnswer().getByText("Running the tests.").waitFor();
  await composerBox.getByRole("button", { name: "Queue" }).waitFor();
  for (const [width, height] of [[1440, 900], [1024, 700]]) {
    await resize(width, height);
    assert.deepEqual(await cutChoices(composerBox), [], `choices cut short while the answer runs at ${width} px`);
    assert.deepEqual(await choiceBoxes(), idle[width], `the choices moved when the answer started at ${width} px`);
  }
  await resize(1440, 900);
  await checkAccessibility(page, root, { include: ".composer" });
  running.open();

  // The command of its own Stop button: named for what it does, and the answer goes on after it.
  const stop = lastAnswer().getByRole("button", { name: "Stop command" });
  await lastAnswer().getByTestId("tool-summary").getByText("Running sleep 60 && echo late").waitFor();
  await stop.click();
  await lastAnswer().getByText("All done.").waitFor();
  await waitIdle();

  const expected = [
    { line: "Ran echo built; printf 'Ran 1 test\\n\\nOK\\n' >&2", state: "Done", output: "built\nRan 1 test\n\nOK\n", stderr: ["Ran 1 test\n\nOK\n"] },
    { line: "Could not edit README.md", state: "Failed", output: null, stderr: [] },
    { line: "Stopped: sleep 60 && echo late", state: "Stopped", output: null, stderr: [] },
    { line: "Added the task “Ship the fix”", state: "Done", output: null, stderr: [] },
  ];
  assert.deepEqual(await steps(), expected, "the steps as they ran");
  assert.equal(await lastAnswer().getByText("[STDERR", { exact: false }).count(), 0);

  // The task reads as a checklist line: title, state, description; no key of its record.
  const task = lastAnswer().getByTestId("tool").nth(3);
  await task.locator("summary").click();
  const line = task.getByTestId("task-line");
  assert.equal(await line.locator(".task-line-title").innerText(), "Ship the fix");
  assert.equal(await line.locator(".task-line-state").innerText(), "To do");
  const card = await task.innerText();
  for (const key of ["chatId", "isImmune", "orderIndex", "skipReason", "createdAt", "{"])
    assert.ok(!card.includes(key), `the task card shows "${key}": ${card}`);
  await checkAccessibility(page, root, { include: "[data-testid=answer]" });

  // After a reload the stored answer shows the same steps and the same output block.
  await page.reload();
  await lastAnswer().getByText("All done.").waitFor();
  assert.deepEqual(await steps(), expected, "the steps after a reload");

  // The plan in view: the chat's tasks as one checklist above the message box, each ticking in place as the model
  // changes it, and every status change in the answer names its task.
  const plan = page.getByTestId("plan");
  await plan.getByTestId("plan-count").getByText("0 of 1 done").waitFor();
  const [{ id: chatId }] = await bridge.call("get_chat_summaries");
  const [shipped] = await bridge.call("get_tasks", { chatId });
  const started = step.gate();
  standin.script(step.toolCall("update_task_status", { task_id: shipped.id, status: "in_progress" }, "call-start"));
  standin.script(step.toolCall("create_task", { title: "Write the release note" }, "call-note"));
  standin.script(started, step.toolCall("update_task_status", { task_id: shipped.id, status: "completed" }, "call-done"));
  standin.script(step.text("Shipped."));
  await ask("Ship it");
  const planStep = (title) => plan.getByTestId("plan-step").filter({ hasText: title });
  await planStep("Ship the fix").and(page.locator('[data-status="in_progress"]')).waitFor();
  await planStep("Write the release note").and(page.locator('[data-status="pending"]')).waitFor();
  await plan.getByTestId("plan-count").getByText("0 of 2 done").waitFor();
  await lookAt(page, "plan");
  started.open();
  await planStep("Ship the fix").and(page.locator('[data-status="completed"]')).waitFor();
  await plan.getByTestId("plan-count").getByText("1 of 2 done").waitFor();
  await lastAnswer().getByText("Shipped.").waitFor();
  await waitIdle();
  assert.deepEqual((await steps()).map((each) => each.line),
                   ["Marked “Ship the fix” in progress", "Added the task “Write the release note”", "Marked “Ship the fix” done"]);
  await checkAccessibility(page, root, { include: "[data-testid=plan]" });
  // Folded to its one line, and opened again.
  await plan.getByRole("button", { name: /Plan/ }).click();
  assert.equal(await plan.getByTestId("plan-step").count(), 0);
  await plan.getByRole("button", { name: /Plan/ }).click();
  await planStep("Write the release note").waitFor();

  // An output long enough to scroll takes the focus in its turn, named for its command, and scrolls by keyboard; the
  // accessibility check runs on it in every theme.
  standin.script(step.toolCall("execute_command", { command: "seq 1 150" }, "call-long"));
  standin.script(step.text("Counted."));
  await ask("Count to 150");
  await lastAnswer().getByText("Counted.").waitFor();
  await waitIdle();
  const output = lastAnswer().getByRole("region", { name: "Output of seq 1 150" });
  await output.focus();
  const scrolled = await output.evaluate((element) => element.scrollTop);
  await page.keyboard.press("Home");
  // The browser scrolls by keyboard in an animation: the output is read until it has moved.
  await page.waitForFunction(([element, before]) => element.scrollTop < before, [await output.elementHandle(), scrolled], { timeout: 10000 })
    .catch(() => assert.fail("Home did not scroll the output"));
  await checkAccessibility(page, root, { include: "[data-testid=answer]" });
  await lookAt(page, "long-output");

  // A model name of 58 characters at 1024 px: the model gives way (its tooltip names it whole), the provider keeps
  // its whole name.
  await page.getByLabel("Model", { exact: true }).selectOption("openrouter/standin/model-long");
  await resize(1024, 700);
  const cut = await cutChoices(composerBox);
  assert.ok(cut.length > 0 && cut.every((line) => line.includes(`Model: "${LONG_MODEL}"`)), `cut at 1024 px: ${cut.join("; ")}`);
  assert.deepEqual(await cutChoices(composerBox, { untitled: true }), []);
  await lookAt(page, "long-model");
}, { after: [() => standin.close(), () => rmSync(repo, { recursive: true, force: true })] });
