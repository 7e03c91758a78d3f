// The Git panel at its route in headless Chromium, through the test bridge against the real program: a chat whose
// workspace is a temporary repository shows its modified file; staging it and committing "Subject\n\nBody" leaves
// the file list empty with Subject first in the log, and the repository holds that commit. Files named with a space
// and with an accent are listed, diffed, staged and discarded like any other.
// Usage: node git_panel.mjs <morvane binary> <built interface folder> <repository root>
// Exits 77 (skipped) when Chromium, the browser driver or the built interface is missing.

import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { browserDriver, startBrowserTest, testHome, titled } from "./browser.mjs";

const [morvane, dist, root] = process.argv.slice(2);
const chromium = browserDriver(root, dist);
const { home, env } = testHome("morvane-ui-git-");
// git of the test and of the program: this home's configuration only, fixed dates.
Object.assign(env, {
  GIT_CONFIG_GLOBAL: join(home, "gitconfig"),
  GIT_CONFIG_NOSYSTEM: "1",
  GIT_AUTHOR_DATE: "2024-01-02T03:04:05+00:00",
  GIT_COMMITTER_DATE: "2024-01-02T03:04:05+00:00",
});
writeFileSync(env.GIT_CONFIG_GLOBAL, "[user]\n\tname = Panel Tester\n\temail = panel@example.com\n[init]\n\tdefaultBranch = main\n");
const repo = join(home, "repo");
mkdirSync(repo);
const git = (...args) => execFileSync("git", ["-C", repo, ...args], { env, encoding: "utf8" });
git("init", "-q");
writeFileSync(join(repo, "a.txt"), "one\n");
writeFileSync(join(repo, "café.txt"), "un\n");
git("add", "a.txt", "café.txt");
git("commit", "-q", "-m", "first");
writeFileSync(join(repo, "a.txt"), "two\n");

const test = await startBrowserTest({ name: "ui_git_panel", chromium, morvane, dist, home, env });
const { bridge } = test;
const panel = await test.page("panel");

await test.run(async () => {
  const profileId = await bridge.call("add_workspace_profile", { path: repo, name: "Repo", profileType: "local" });
  await bridge.call("put_chat", { chat: { id: "chat-git", title: "Git chat", updatedAt: Date.now(), workspaceProfileId: profileId } });
  await panel.goto(`${bridge.url}#/git-window?chat=chat-git`);
  await titled(panel, "Git");
  await panel.getByTestId("git-current-branch").getByText("main").waitFor();
  const row = panel.getByTestId("git-file").filter({ hasText: "a.txt" });
  await row.getByText("modified").waitFor();
  await row.getByRole("button", { name: "a.txt" }).click();
  await panel.getByTestId("git-file-diff").getByText("+two", { exact: false }).waitFor();

  await row.getByRole("button", { name: "Stage" }).click();
  await row.getByRole("button", { name: "Unstage" }).waitFor();
  await panel.getByLabel("Commit message").fill("Subject\n\nBody");
  await panel.getByRole("button", { name: "Commit", exact: true }).click();
  await panel.getByTestId("git-committed").getByText("1 file changed, 1 insertion(+), 1 deletion(-)", { exact: false }).waitFor();
  await panel.getByTestId("git-clean").waitFor();
  assert.equal(await panel.getByTestId("git-commit").first().locator(".git-subject").innerText(), "Subject");
  assert.equal(await panel.getByTestId("git-commit").count(), 2);
  assert.equal(git("log", "-1", "--format=%B"), "Subject\n\nBody\n\n");

  // Discarding asks first; a declined question keeps the file, an accepted one deletes the untracked file.
  writeFileSync(join(repo, "My Notes.txt"), "scratch\n");
  await panel.getByRole("button", { name: "Refresh" }).click();
  const scratch = panel.getByTestId("git-file").filter({ hasText: "My Notes.txt" });
  await scratch.getByText("untracked").waitFor();
  panel.once("dialog", (dialog) => dialog.dismiss());
  await scratch.getByRole("button", { name: "Discard" }).click();
  await scratch.waitFor();
  assert.ok(existsSync(join(repo, "My Notes.txt")));
  panel.once("dialog", (dialog) => dialog.accept());
  await scratch.getByRole("button", { name: "Discard" }).click();
  await panel.getByTestId("git-clean").waitFor();
  assert.ok(!existsSync(join(repo, "My Notes.txt")));

  writeFileSync(join(repo, "café.txt"), "deux\n");
  await panel.getByRole("button", { name: "Refresh" }).click();
  const accented = panel.getByTestId("git-file").filter({ hasText: "café.txt" });
  await accented.getByRole("button", { name: "café.txt" }).click();
  await panel.getByTestId("git-file-diff").getByText("+deux", { exact: false }).waitFor();
  await accented.getByRole("button", { name: "Stage" }).click();
  await accented.getByRole("button", { name: "Unstage" }).waitFor();
  assert.equal(git("diff", "--cached", "--name-only", "-z"), "café.txt\0");

  // A failure shows the core's own text.
  await panel.getByLabel("New branch name").fill("-x");
  await panel.getByRole("button", { name: "Create branch" }).click();
  await panel.getByText("Branch name cannot begin with '-': -x").waitFor();
});
