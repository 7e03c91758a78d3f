// A stored answer reads as the run showed it, whoever stored it: the program killed while the answer after a tool
// step streams, then started again, draws that step in the reopened chat (the core stored it, no page saved it);
// a command that Stop ended with the answer reads "Stopped: …" live and after a reload; and a command the program was
// killed during reads "Stopped: …" after the restart, below the sentence the answer wrote before it.
// Usage: node stored_answer.mjs <morvane binary> <built interface folder> <repository root>
// Exits 77 (skipped) when Chromium, the browser driver or the built interface is missing.

import assert from "node:assert/strict";
import { existsSync, rmSync } from "node:fs";
import { join } from "node:path";
import { browserDriver, chatView, gitRepository, startBrowserTest, testHome, until } from "./browser.mjs";
import { chooseStandIn, pointProvidersAt, startStandIn, step } from "./provider_standin.mjs";

const [morvane, dist, root] = process.argv.slice(2);
const chromium = browserDriver(root, dist);
const { home, env } = testHome("morvane-ui-stored-");
const { repo } = gitRepository("morvane-ui-stored-repo-", home);

const standin = await startStandIn({ title: "Stored answer" });
pointProvidersAt(standin, env, root);
const test = await startBrowserTest({ name: "ui_stored_answer", chromium, morvane, dist, home, env });
const { bridge } = test;
const page = await test.page("page");
const { lastAnswer, ask } = chatView(page);

// Each step of the answer as its card reads: its line and its state.
const steps = () => lastAnswer().getByTestId("tool").evaluateAll((cards) => cards.map((card) =>
  `${card.querySelector(".tool-state").getAttribute("aria-label")}: ${card.querySelector("[data-testid=tool-summary]").textContent}`));

await test.run(async () => {
  const profileId = await bridge.call("add_workspace_profile", { path: repo, name: "Stored", profileType: "local" });
  await page.goto(bridge.url);
  await chooseStandIn(page, "sk-standin-ui");
  await page.getByLabel("Workspace").selectOption(String(profileId));

  standin.script(step.text("Writing it."), step.toolCall("write_file", { path: "kept.txt", content: "kept\n" }, "call-kept"));
  standin.script(step.text("Almost"), step.hold(" there"));
  await ask("Write kept.txt");
  await lastAnswer().getByText("Almost").waitFor();
  assert.deepEqual(await steps(), ["Done: Wrote kept.txt +1 −0"], "the step live");

  // Killed as a crash would, then started again: the reopened chat draws the step the run had shown.
  await bridge.killAndRestart();
  assert.ok(existsSync(join(repo, "kept.txt")), "the tool's effect is there");
  await page.reload();
  await lastAnswer().getByText("Writing it.").waitFor();
  await until(async () => (await steps()).length === 1, "the stored step after the restart");
  assert.deepEqual(await steps(), ["Done: Wrote kept.txt +1 −0"], "the step after the restart");

  // Stop during a command ends the command with the answer: the step says so, live and after a reload.
  standin.script(step.toolCall("execute_command", { command: "sleep 60" }, "call-sleep"));
  await ask("Wait a minute");
  await until(async () => (await steps()).includes("Running: Running sleep 60"), "the command running");
  await page.getByRole("button", { name: "Stop", exact: true }).click();
  await page.getByRole("button", { name: "Send" }).waitFor();
  await until(async () => (await steps()).includes("Stopped: Stopped: sleep 60"), "the stopped command live");
  assert.match(await lastAnswer().getByTestId("command-output").textContent(), /Stopped with the answer after \d+\.\d s/);
  await page.reload();
  await lastAnswer().getByTestId("tool").first().waitFor();
  assert.deepEqual(await steps(), ["Stopped: Stopped: sleep 60"], "the stopped command after a reload");

  // Killed while a command runs: after the restart the sentence before it and the command are drawn, the command as
  // stopped (it never answered), not as done.
  standin.script(step.text("Testing now."), step.toolCall("execute_command", { command: "sleep 61" }, "call-killed"));
  await ask("Run the slow tests");
  await until(async () => (await steps()).includes("Running: Running sleep 61"), "the command running before the kill");
  await bridge.killAndRestart();
  await page.reload();
  await lastAnswer().getByText("Testing now.").waitFor();
  await until(async () => (await steps()).length === 1, "the stored call after the restart");
  assert.deepEqual(await steps(), ["Stopped: Stopped: sleep 61"], "the killed command after the restart");
}, { after: [() => standin.close(), () => rmSync(repo, { recursive: true, force: true })] });
