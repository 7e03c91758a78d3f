// A run calls a tool of a real MCP server: server-everything over standard input and output, configured in the
// settings folder, connected on its first call through the firewall; the chat shows the echo, and the next run is
// offered the server's tools.
// Usage: node mcp_call.mjs <morvane binary> <built interface folder> <repository root>
// Exits 77 (skipped) when Chromium or the browser driver is missing.

import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { browserDriver, chatView, startBrowserTest, testHome } from "./browser.mjs";
import { chooseStandIn, pointProvidersAt, startStandIn, step } from "./provider_standin.mjs";

const [morvane, dist, root] = process.argv.slice(2);
const chromium = browserDriver(root, dist);
const { home, env } = testHome("morvane-ui-mcp-");
const settings = join(env.XDG_DATA_HOME, "com.calderwyn.morvane", "user_settings");
mkdirSync(settings, { recursive: true, mode: 0o700 });
const everything = join(root, "tests/npm/node_modules/@modelcontextprotocol/server-everything/dist/index.js");
const server = {
  id: "everything",
  name: "Everything",
  transport: { type: "stdio", command: "node", args: [everything, "stdio"] },
  enabled: true,
  auto_connect: false,
};
writeFileSync(join(settings, "mcp_servers.json"), JSON.stringify([{ config: server }], null, 2), { mode: 0o600 });

const standin = await startStandIn({ title: "Echo chat" });
pointProvidersAt(standin, env, root);
const test = await startBrowserTest({ name: "ui_mcp_call", chromium, morvane, dist, home, env, persistent: true });
const { bridge } = test;
const page = await test.page();
const { lastAnswer, composer, waitIdle } = chatView(page);
const toolNames = (request) => (request.json.tools ?? []).map((tool) => tool.function?.name ?? tool.name);

await test.run(async () => {
  await page.goto(bridge.url);
  await chooseStandIn(page, "sk-standin-mcp", { mode: "single" });

  // The first run: the server is not connected yet, so its tools are not offered; the model calls one anyway and
  // the call connects the server.
  standin.script(step.toolCall("mcp__everything__echo", { message: "hello from the stand-in" }));
  standin.script(step.text("The server echoed."));
  await composer().fill("Echo something");
  await composer().press("Enter");
  await lastAnswer().getByText("The server echoed.").waitFor();
  await waitIdle();
  const tool = lastAnswer().getByTestId("tool");
  await tool.locator("summary").click();
  await tool.getByText("Echo: hello from the stand-in").waitFor();
  const streamed = () => standin.chatRequests().filter((r) => r.json.stream === true);
  const afterCall = streamed()[1].json.messages.at(-1);
  assert.equal(afterCall.role, "tool");
  assert.match(JSON.stringify(afterCall.content), /Echo: hello from the stand-in/);

  // The next run is offered the connected server's tools.
  standin.script(step.text("Done."));
  await composer().fill("And now?");
  await composer().press("Enter");
  await lastAnswer().getByText("Done.").waitFor();
  await waitIdle();
  assert.ok(!toolNames(streamed()[0]).includes("mcp__everything__echo"));
  assert.ok(toolNames(streamed().at(-1)).includes("mcp__everything__echo"), toolNames(streamed().at(-1)).join(", "));
}, { after: [() => standin.close()] });
