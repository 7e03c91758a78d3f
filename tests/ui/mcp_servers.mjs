// The MCP Servers settings page against the real program: server-everything (tests/npm) added over standard input
// and output after a connection test, shown connected with its tools, switched off; then a scripted model's
// remove_mcp_server waits for the dialog in the main window, and approving it removes the server.
// Usage: node mcp_servers.mjs <morvane binary> <built interface folder> <repository root>
// Exits 77 (skipped) when Chromium or the browser driver is missing.

import assert from "node:assert/strict";
import { join } from "node:path";
import { browserDriver, chatView, startBrowserTest, testHome } from "./browser.mjs";
import { chooseStandIn, pointProvidersAt, startStandIn, step } from "./provider_standin.mjs";

const [morvane, dist, root] = process.argv.slice(2);
const chromium = browserDriver(root, dist);
const { home, env } = testHome("morvane-ui-mcp-servers-");
const everything = join(root, "tests/npm/node_modules/@modelcontextprotocol/server-everything/dist/index.js");

const standin = await startStandIn({ title: "MCP chat" });
pointProvidersAt(standin, env, root);
const test = await startBrowserTest({ name: "ui_mcp_servers", chromium, morvane, dist, home, env, persistent: true });
const { bridge } = test;
const page = await test.page();
const { lastAnswer, composer } = chatView(page);
const openMcpPage = async () => {
  await page.getByRole("button", { name: "Settings", exact: true }).click();
  await page.getByTestId("settings-window").getByRole("button", { name: "MCP servers" }).click();
  return page.getByTestId("mcp-servers");
};

await test.run(async () => {
  await page.goto(bridge.url);
  await chooseStandIn(page, "sk-standin-mcp", { mode: "single" });

  // Added after a connection test; connected, with its tools counted.
  const mcp = await openMcpPage();
  await mcp.getByText("No MCP servers yet.").waitFor();
  const form = mcp.getByTestId("mcp-add");
  await form.getByLabel("Server name").fill("Everything");
  await form.getByLabel("Server id").fill("everything");
  await form.locator('select[aria-label="Runtime"] option[value="node"]').waitFor({ state: "attached" });
  await form.getByLabel("Runtime").selectOption("node");
  await form.getByLabel("Arguments").fill(`${everything}\nstdio`);
  await form.getByRole("button", { name: "Test connection" }).click();
  await form.getByTestId("mcp-test-verdict").getByText(/Connected successfully\. \d+ tool\(s\) available\./).waitFor();
  await form.getByRole("button", { name: "Add server" }).click();
  const card = mcp.locator('[data-testid="mcp-server"][data-server="everything"]');
  await card.getByTestId("mcp-status").getByText("connected", { exact: true }).waitFor();
  await card.getByTestId("mcp-tool-count").getByText(/^[1-9]\d* tool\(s\)$/).waitFor();

  // Switched off: disconnected, no tools offered.
  await card.getByLabel("Enable Everything").click();
  await card.getByTestId("mcp-status").getByText("disconnected", { exact: true }).waitFor();
  await card.getByTestId("mcp-tool-count").getByText("0 tool(s)").waitFor();
  await card.getByLabel("Enable Everything").click();
  await card.getByTestId("mcp-status").getByText("connected", { exact: true }).waitFor();

  // The model asks to remove it: the main window asks, approving removes it.
  await page.keyboard.press("Escape");
  await page.getByTestId("settings-window").waitFor({ state: "detached" });
  standin.script(step.toolCall("remove_mcp_server", { server_ids: ["everything"] }));
  standin.script(step.text("It is gone."));
  await composer().fill("Remove the everything server");
  await composer().press("Enter");
  const dialog = page.getByTestId("mcp-confirmation");
  await dialog.getByText("Everything (everything)", { exact: false }).waitFor();
  await dialog.getByLabel("Comment").fill("fine");
  await dialog.getByRole("button", { name: "Approve" }).click();
  await lastAnswer().getByText("It is gone.").waitFor();
  const afterCall = standin.chatRequests().filter((r) => r.json.stream === true).at(-1).json.messages.at(-1);
  assert.equal(afterCall.role, "tool");
  assert.match(JSON.stringify(afterCall.content), /Removed 1\/1 MCP server\(s\)/);
  const again = await openMcpPage();
  await again.getByText("No MCP servers yet.").waitFor();
}, { after: [() => standin.close()] });
