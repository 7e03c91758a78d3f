// The SSH profile form end to end: the built page in headless Chromium, through the test bridge, against the real
// program, whose home's ~/.ssh/config names the test sshd on 127.0.0.1. The host and key are picked, the connection
// tested, the working folder chosen from the server's suggestions, the profile saved; a chat on it, loaded again,
// connects its executor ahead of use, which stores the server's system in the profile.
// Usage: node ssh_profile.mjs <morvane binary> <built interface folder> <repository root> <sshd fixture binary>
// Exits 77 (skipped) when Chromium, the browser driver or the built interface is missing.

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { createInterface } from "node:readline";
import { join } from "node:path";
import { browserDriver, startBrowserTest, testHome, until } from "./browser.mjs";

const [morvane, dist, root, sshdFixture] = process.argv.slice(2);
const chromium = browserDriver(root, dist);

// The sshd runs for as long as its standard input stays open.
const sshd = spawn(sshdFixture, [], { stdio: ["pipe", "pipe", "inherit"] });
const fixture = await new Promise((resolve, reject) => {
  createInterface({ input: sshd.stdout }).once("line", (line) => resolve(JSON.parse(line)));
  sshd.once("exit", (code) => reject(new Error(`the sshd fixture ended with ${code}`)));
});
const home = fixture.home;
writeFileSync(join(home, ".ssh/config"), `Host fixture\n  HostName 127.0.0.1\n  Port ${fixture.port}\n  User ${fixture.user}\n`, { mode: 0o600 });
const target = join(fixture.workspace, "projects", "app");
mkdirSync(target, { recursive: true });
mkdirSync(join(fixture.workspace, "projects", "other"), { recursive: true });
const { env } = testHome("", home);
const test = await startBrowserTest({ name: "ssh_profile", chromium, morvane, dist, env });
const { bridge } = test;
const page = await test.page("main");
page.on("dialog", (dialog) => dialog.accept());

const workspacePicker = () => page.getByLabel("Workspace", { exact: true });

await test.run(async () => {
  await page.goto(bridge.url);
  await page.getByRole("button", { name: "Settings", exact: true }).click();
  await page.getByTestId("settings-window").getByRole("button", { name: "Workspace profiles" }).click();
  await page.getByRole("button", { name: "Add profile" }).click();
  const form = page.getByRole("form", { name: "Profile" });
  await form.getByLabel("Name").fill("Fixture box");
  await form.getByLabel("Kind").selectOption("remote");

  // The host from ~/.ssh/config fills host, port and user; the key comes from ~/.ssh.
  await form.locator("select option", { hasText: "fixture" }).waitFor({ state: "attached" });
  await form.getByLabel("Known host").selectOption({ label: "fixture" });
  assert.equal(await form.getByLabel("Host", { exact: true }).inputValue(), "127.0.0.1");
  assert.equal(await form.getByLabel("Port").inputValue(), String(fixture.port));
  assert.equal(await form.getByLabel("User").inputValue(), fixture.user);
  await form.locator("select option", { hasText: "id_ed25519 (Ed25519)" }).waitFor({ state: "attached" });
  await form.getByLabel("Key", { exact: true }).selectOption({ label: "id_ed25519 (Ed25519)" });
  assert.equal(await form.getByLabel("Key file").inputValue(), join(home, ".ssh/id_ed25519"));

  await form.getByRole("button", { name: "Test connection" }).click();
  const result = form.getByTestId("test-result");
  await result.waitFor();
  assert.match(await result.innerText(), /^Connected successfully: Connected to .*@127\.0\.0\.1:\d+ successfully \(key: id_ed25519\) \(\d+ ms\)$/);

  // The parent and "/" typed: the server's folders are proposed, first twenty at most.
  await form.getByLabel("Working folder").pressSequentially(join(fixture.workspace, "projects") + "/");
  const suggestions = form.getByRole("listbox", { name: "Folder suggestions" });
  const suggestion = suggestions.getByRole("option", { name: target, exact: true });
  await suggestion.waitFor();
  assert.equal(await suggestions.getByRole("option").count(), 2);
  await suggestion.click();
  assert.equal(await form.getByLabel("Working folder").inputValue(), target);
  await form.getByRole("button", { name: "Save" }).click();
  await page.getByTestId("profile-row").filter({ hasText: "Fixture box" }).waitFor();
  let [profile] = await bridge.call("get_workspace_profiles");
  assert.equal(profile.type, "remote");
  assert.equal(profile.remoteWorkingDir, target);
  assert.equal(profile.remoteOs ?? null, null);
  await page.getByRole("button", { name: "Close settings" }).click();

  // A chat on the profile stores it in its record; loading the chat again connects the profile's executor.
  for (const [id, title, updatedAt] of [["chat-other", "Other chat", 1], ["chat-box", "Box chat", 2]])
    await bridge.call("put_chat", { chat: { id, title, updatedAt } });
  await page.reload();
  const openChat = (title) => page.locator(".chat-list .chat-title", { hasText: title }).click();
  await openChat("Box chat");
  await workspacePicker().selectOption({ label: "Fixture box" });
  // The record is written after the picker's change is handled; a loaded machine can take seconds.
  const boxChat = async () => (await bridge.call("get_chat_summaries")).find((chat) => chat.id === "chat-box");
  await until(async () => String((await boxChat()).workspaceProfileId) === String(profile.id), "the chat's record to name the profile");
  await openChat("Other chat");
  await workspacePicker().selectOption({ label: "No workspace" });
  await openChat("Box chat");
  await until(async () => {
    [profile] = await bridge.call("get_workspace_profiles");
    return profile.remoteOs === "linux";
  }, "the profile's system to be probed");
  assert.equal(await workspacePicker().inputValue(), String(profile.id));
}, { after: [() => sshd.stdin.end()] });
