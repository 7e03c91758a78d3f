// The Watcher panel in headless Chromium, through the test bridge against the real program, with the local Ollama
// server's embedding model answered by the stand-in on 127.0.0.1: index a workspace, see it watched, edit a file
// and see it "modified" then "indexed", find it by search.
// Usage: node watcher.mjs <morvane binary> <built interface folder> <repository root>
// Exits 77 (skipped) when Chromium, the browser driver or the built interface is missing.

import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { browserDriver, startBrowserTest, testHome, until } from "./browser.mjs";
import { pointProvidersAt, startStandIn } from "./provider_standin.mjs";

const [morvane, dist, root] = process.argv.slice(2);
const chromium = browserDriver(root, dist);
const { home, env } = testHome("morvane-ui-watcher-");
const workspace = join(home, "orchard");
mkdirSync(join(workspace, "notes"), { recursive: true });
writeFileSync(join(workspace, "notes/fruit.txt"), "apples and pears in the garden\n");
writeFileSync(join(workspace, "readme.md"), "how to build the project\n");
const standin = await startStandIn();
pointProvidersAt(standin, env, root);
env.MORVANE_BASE_URL_OLLAMA = standin.ollamaOrigin;
const test = await startBrowserTest({ name: "ui_watcher", chromium, morvane, dist, home, env });
const { bridge } = test;
const panel = await test.page("panel");

await test.run(async () => {
  await bridge.call("add_workspace_profile", { path: workspace, name: "Orchard", profileType: "local" });
  const [profile] = await bridge.call("get_workspace_profiles");

  await panel.goto(`${bridge.url}#/watcher-window`);
  assert.equal(await panel.title(), "Watcher");
  const watcher = panel.getByTestId("watcher");
  await watcher.waitFor();
  await watcher.getByText("No workspace is watched.").waitFor();

  // Index: the workspace is listed as watched (the panel reads the list again on "watcher-status-changed").
  await panel.getByTestId(`profile-${profile.id}`).getByRole("button", { name: "Index", exact: true }).click();
  await panel.getByTestId("watched").getByText(workspace, { exact: true }).waitFor();
  await panel.getByTestId("watcher-log").getByText("started").waitFor();
  // The list shows once the watcher runs, before the walk: wait for the walk's one request per file.
  await until(() => standin.embeddingRequests().length >= 2, "the walk's requests");
  assert.equal(standin.embeddingRequests().length, 2, "one request per file");

  // An edit: "modified", then "indexed" once the debounced batch is handled.
  writeFileSync(join(workspace, "notes/fruit.txt"), "ripe plums in the orchard basket\n");
  const log = panel.getByTestId("watcher-log");
  const line = (type) => log.locator(`tr.log-${type}`).filter({ hasText: "notes/fruit.txt" });
  await line("modified").waitFor();
  await line("indexed").waitFor();

  // The edited text is found by meaning.
  await panel.getByLabel("Search by meaning").fill("ripe plums in the orchard basket");
  await panel.getByRole("button", { name: "Search", exact: true }).click();
  const results = panel.getByTestId("search-results");
  await results.getByText("notes/fruit.txt", { exact: true }).waitFor();
  await results.getByText("ripe plums in the orchard basket").waitFor();

  // Clear index leaves nothing to find; the watcher stays.
  await panel.getByTestId(`profile-${profile.id}`).getByRole("button", { name: "Clear index" }).click();
  // The hits of the cleared index go once the clearing is done; a search before that could still find them.
  await results.waitFor({ state: "detached" });
  await panel.getByRole("button", { name: "Search", exact: true }).click();
  await results.getByText("Nothing in this workspace's index is near enough.").waitFor();
  assert.deepEqual(await bridge.call("get_active_watchers"), [workspace]);
}, { after: [() => standin.close()] });
