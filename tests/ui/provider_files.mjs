// The storage panel's provider files at its route in headless Chromium, through the test bridge against the real
// program, whose Gemini address is a loopback Files stand-in: the panel lists the two files the service holds, and
// Delete sends one DELETE and leaves one row.
// Usage: node provider_files.mjs <morvane binary> <built interface folder> <repository root>
// Exits 77 (skipped) when Chromium, the browser driver or the built interface is missing.

import assert from "node:assert/strict";
import { createServer } from "node:http";
import { browserDriver, startBrowserTest, testHome } from "./browser.mjs";

const [morvane, dist, root] = process.argv.slice(2);
const chromium = browserDriver(root, dist);

// The Files service: its listing and its delete, in the service's own JSON.
let files = [
  { name: "files/clip-one", displayName: "clip one.mp4", sizeBytes: "2048", state: "ACTIVE", expirationTime: "2030-01-02T03:04:05Z" },
  { name: "files/clip-two", displayName: "clip two.mp4", sizeBytes: "4096", state: "PROCESSING", expirationTime: "2030-01-03T03:04:05Z" },
];
const deletes = [];
const standin = createServer((request, response) => {
  const path = new URL(request.url, "http://127.0.0.1").pathname;
  const reply = (status, body) => {
    response.writeHead(status, { "Content-Type": "application/json" });
    response.end(JSON.stringify(body));
  };
  if (request.headers["x-goog-api-key"] !== "gm-panel") return reply(403, { error: { message: "bad key" } });
  if (request.method === "GET" && path === "/v1beta/files") return reply(200, { files });
  if (request.method === "DELETE" && path.startsWith("/v1beta/files/")) {
    const name = path.slice("/v1beta/".length);
    deletes.push(name);
    files = files.filter((file) => file.name !== name);
    return reply(200, {});
  }
  reply(404, { error: { message: "not found" } });
});
await new Promise((resolve) => standin.listen(0, "127.0.0.1", resolve));

const { home, env } = testHome("morvane-ui-files-");
env.MORVANE_BASE_URL_GEMINI = `http://127.0.0.1:${standin.address().port}`;
const test = await startBrowserTest({ name: "ui_provider_files", chromium, morvane, dist, home, env });
const { bridge } = test;
const panel = await test.page("panel");

await test.run(async () => {
  await bridge.call("set_provider_api_key", { providerId: "gemini", key: "gm-panel" });
  await panel.goto(`${bridge.url}#/storage-window`);
  const rows = panel.getByTestId("provider-file");
  await panel.getByText("clip two.mp4").waitFor();
  assert.equal(await rows.count(), 2);
  await panel.getByText("files/clip-one").waitFor();
  await panel.getByText("PROCESSING").waitFor();

  await panel.getByRole("button", { name: "Delete clip one.mp4" }).click();
  await panel.getByText("clip one.mp4").waitFor({ state: "detached" });
  assert.equal(await rows.count(), 1);
  await panel.getByText("clip two.mp4").waitFor();
  assert.deepEqual(deletes, ["files/clip-one"]);
}, { after: [() => standin.close()] });
