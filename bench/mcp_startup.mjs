// MCP start-up with ten child-process servers (server-everything from tests/npm, each connecting at start-up): the
// time from starting `morvane --headless` to its first "mcp-server-health" event (every server connected and its
// tools listed), against the SDK's own client connecting the same ten servers at once and listing their tools.
// Usage: node bench/mcp_startup.mjs <morvane binary> <repository root> [rounds]

import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { pathToFileURL } from "node:url";

const [morvane, root, roundsText = "5"] = process.argv.slice(2);
const rounds = Number(roundsText);
const npm = join(root, "tests/npm/node_modules");
const everything = join(npm, "@modelcontextprotocol/server-everything/dist/index.js");
const SERVERS = 10;

const { Client } = await import(pathToFileURL(join(npm, "@modelcontextprotocol/sdk/dist/esm/client/index.js")).href);
const { StdioClientTransport } = await import(pathToFileURL(join(npm, "@modelcontextprotocol/sdk/dist/esm/client/stdio.js")).href);

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

async function morvaneRound() {
  const home = mkdtempSync(join(tmpdir(), "morvane-bench-mcp-"));
  const data = join(home, "data");
  const settings = join(data, "com.calderwyn.morvane", "user_settings");
  mkdirSync(settings, { recursive: true, mode: 0o700 });
  const servers = Array.from({ length: SERVERS }, (_, i) => ({
    config: { id: `s${i}`, name: `Server ${i}`, transport: { type: "stdio", command: "node", args: [everything, "stdio"] }, enabled: true, auto_connect: true },
  }));
  writeFileSync(join(settings, "mcp_servers.json"), JSON.stringify(servers), { mode: 0o600 });
  const env = { ...process.env, HOME: home, XDG_DATA_HOME: data, XDG_STATE_HOME: join(home, "state"), MORVANE_CONNECTIVITY_TARGETS: "127.0.0.1:9" };
  const started = performance.now();
  const child = spawn(morvane, ["--headless"], { env, stdio: ["pipe", "pipe", "ignore"] });
  const lines = createInterface({ input: child.stdout });
  const elapsed = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("no mcp-server-health within 120 s")), 120000);
    lines.on("line", (line) => {
      let message;
      try {
        message = JSON.parse(line);
      } catch {
        return;
      }
      if (message.event !== "mcp-server-health") return;
      clearTimeout(timer);
      const connected = message.payload.filter((row) => row.status === "connected").length;
      if (connected !== SERVERS) reject(new Error(`${connected} of ${SERVERS} servers connected`));
      resolve(performance.now() - started);
    });
  });
  child.stdin.end();
  await new Promise((resolve) => child.on("exit", resolve));
  rmSync(home, { recursive: true, force: true });
  return elapsed;
}

async function sdkRound() {
  const started = performance.now();
  const clients = await Promise.all(
    Array.from({ length: SERVERS }, async (_, i) => {
      const client = new Client({ name: `bench-${i}`, version: "1.0.0" });
      await client.connect(new StdioClientTransport({ command: "node", args: [everything, "stdio"], stderr: "ignore" }));
      await client.listTools();
      return client;
    }),
  );
  const elapsed = performance.now() - started;
  await Promise.all(clients.map((client) => client.close()));
  return elapsed;
}

const ours = [];
const sdk = [];
for (let round = 0; round < rounds; round += 1) {
  ours.push(await morvaneRound());
  sdk.push(await sdkRound());
}
const show = (values) => values.map((v) => v.toFixed(0)).join(", ");
console.log(`morvane --headless, start to first mcp-server-health (${SERVERS} stdio servers): median ${median(ours).toFixed(0)} ms [${show(ours)}]`);
console.log(`SDK client, ${SERVERS} connects and tool lists at once:                    median ${median(sdk).toFixed(0)} ms [${show(sdk)}]`);
