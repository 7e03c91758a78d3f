// The Watcher panel in headless Chromium, through the test bridge against the real program, with the local Ollama
// server's embedding model answered by the stand-in on 127.0.0.1: index a workspace while the model is missing and
// see why nothing was indexed and what to do, then with it and see the files and chunks counted; see it watched,
// edit a file and see it "modified" then "indexed", find it by search; edit one while the server fails and see the
// file counted as waiting, until the server is back.
// Usage: node watcher.mjs <morvane binary> <built interface folder> <repository root>
// Exits 77 (skipped) when Chromium, the browser driver or the built interface is missing.

import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { browserDriver, startBrowserTest, testHome, titled } from "./browser.mjs";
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
  await titled(panel, "Watcher");
  const watcher = panel.getByTestId("watcher");
  await watcher.waitFor();
  await watcher.getByText("No workspace is watched.").waitFor();

  // Index without the embedding model: the workspace is watched all the same (the panel reads the list again on
  // "watcher-status-changed"), and the card says nothing was indexed and how to mend it.
  const card = panel.getByTestId(`profile-${profile.id}`);
  const indexButton = card.getByRole("button", { name: "Index", exact: true });
  standin.listOllamaModels(["llama3.2:latest"]);
  await indexButton.click();
  await panel.getByTestId("watched").getByText(workspace, { exact: true }).waitFor();
  await panel.getByTestId("watcher-log").getByText("started").waitFor();
  const indexing = card.getByTestId("indexing");
  await indexing.getByRole("status").filter({ hasText: "Nothing was indexed" }).waitFor();
  assert.match(await indexing.getByRole("alert").innerText(), /Start Ollama and run: ollama pull nomic-embed-text/);
  assert.equal(standin.embeddingRequests().length, 0);

  // With the model: each file and its chunks counted as the walk goes, one request per file.
  standin.listOllamaModels(["nomic-embed-text:latest"]);
  await indexButton.click();
  await indexing.getByRole("status").filter({ hasText: "Indexed 2 files, 2 new chunks" }).waitFor();
  assert.equal(await indexing.getByRole("alert").count(), 0);
  assert.equal(standin.embeddingRequests().length, 2, "one request per file");

  // An edit: "modified", then "indexed" once the debounced batch is handled.
  writeFileSync(join(workspace, "notes/fruit.txt"), "ripe plums in the orchard basket\n");
  const log = panel.getByTestId("watcher-log");
  const line = (type) => log.locator(`tr.log-${type}`).filter({ hasText: "notes/fruit.txt" });
  await line("modified").waitFor();
  // The walk's own "indexed" line is the older one.
  await line("indexed").nth(1).waitFor();

  // The edited text is found by meaning.
  await panel.getByLabel("Search by meaning").fill("ripe plums in the orchard basket");
  await panel.getByRole("button", { name: "Search", exact: true }).click();
  const results = panel.getByTestId("search-results");
  await results.getByText("notes/fruit.txt", { exact: true }).waitFor();
  await results.getByText("ripe plums in the orchard basket").waitFor();

  // An edit while the embedding server fails: the watched workspace says a file waits and why, until the server is
  // back and the file is indexed on its next try.
  standin.failEmbeddings(500);
  writeFileSync(join(workspace, "readme.md"), "how to test the project\n");
  const waiting = panel.getByTestId("watched").getByTestId("index-waiting");
  await waiting.filter({ hasText: /^1 file waiting: the embedding server fails: Ollama API error: 500 Internal Server Error/ }).waitFor();
  standin.failEmbeddings(0);
  await waiting.waitFor({ state: "detached" });

  // Clear index leaves nothing to find; the watcher stays.
  await panel.getByTestId(`profile-${profile.id}`).getByRole("button", { name: "Clear index" }).click();
  // The hits of the cleared index go once the clearing is done; a search before that could still find them.
  await results.waitFor({ state: "detached" });
  await panel.getByRole("button", { name: "Search", exact: true }).click();
  await results.getByText("Nothing in this workspace's index is near enough.").waitFor();
  assert.deepEqual(await bridge.call("get_active_watchers"), [workspace]);
}, { after: [() => standin.close()] });
