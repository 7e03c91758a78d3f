// Fan-out of the remote-access server: 50,000 events of 1 KB to five signed-in browsers on 127.0.0.1, one of which
// stops reading after it signed in. Measures, for the four that read, the delivery latency of each event (from the
// moment the server queued it) and the time until the last one arrived, and the server's peak memory; then the same
// against npm `ws` broadcasting the same frames.
// Usage: node bench/remote_fanout.mjs build/bench/bench_remote_fanout_server [count] [bytes]

import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { createRequire } from "node:module";
import { connect } from "node:net";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const WebSocket = createRequire(import.meta.url)(join(here, "../tests/npm/node_modules/ws"));
const [helper, countText = "50000", bytesText = "1024"] = process.argv.slice(2);
if (!helper) {
  console.error("usage: node bench/remote_fanout.mjs <bench_remote_fanout_server> [count] [bytes]");
  process.exit(2);
}
const count = Number(countText);
const bytes = Number(bytesText);
const READERS = 4;

function startServer(command, args) {
  const child = spawn(command, args, { stdio: ["pipe", "pipe", "inherit"] });
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  lines.on("line", (line) => waiting.shift()?.(line));
  const next = () => new Promise((resolve) => waiting.push(resolve));
  return { child, next, say: (line) => child.stdin.write(line + "\n") };
}

function reader(port, pin) {
  return new Promise((resolve, reject) => {
    const socket = new WebSocket(`ws://127.0.0.1:${port}/ws`);
    const state = { socket, received: 0, latencies: [], last: 0n };
    socket.on("open", () => socket.send(JSON.stringify({ type: "Auth", pin })));
    socket.on("error", reject);
    socket.on("message", (data) => {
      const message = JSON.parse(String(data));
      if (message.type === "AuthResult") return resolve(state);
      if (message.type !== "Event" || message.event !== "toast-event") return;
      const now = process.hrtime.bigint();
      state.latencies.push(Number(now - BigInt(message.data.t)) / 1e6);
      state.received++;
      state.last = now;
    });
  });
}

// A browser that signs in and then never reads again: a raw socket, paused after the upgrade.
function stalled(port, pin) {
  return new Promise((resolve) => {
    const socket = connect(port, "127.0.0.1", () => {
      const key = randomBytes(16).toString("base64");
      socket.write(`GET /ws HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
        `Sec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\n\r\n`);
      const payload = Buffer.from(JSON.stringify({ type: "Auth", pin }));
      const mask = randomBytes(4);
      const masked = Buffer.from(payload.map((b, i) => b ^ mask[i % 4]));
      socket.write(Buffer.concat([Buffer.from([0x81, 0x80 | payload.length]), mask, masked]));
      socket.once("data", () => setTimeout(() => {
        socket.pause();
        resolve(socket);
      }, 200));
    });
    socket.on("error", () => undefined);
  });
}

const percentile = (sorted, p) => sorted[Math.min(sorted.length - 1, Math.floor(p * sorted.length))];

async function run(name, command, args) {
  const server = startServer(command, args);
  const [, port, , pin] = (await server.next()).split(" ");
  const readers = await Promise.all(Array.from({ length: READERS }, () => reader(Number(port), pin)));
  const stuck = await stalled(Number(port), pin);
  await new Promise((resolve) => setTimeout(resolve, 200));
  const started = process.hrtime.bigint();
  server.say(`go ${count} ${bytes}`);
  await server.next(); // SENT
  const deadline = Date.now() + 120000;
  while (readers.some((r) => r.received < count) && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 20));
  server.say("quit");
  const peak = Number((await server.next()).split(" ")[1]);
  const all = readers.flatMap((r) => r.latencies).sort((a, b) => a - b);
  const finished = readers.reduce((late, r) => (r.last > late ? r.last : late), 0n);
  console.log(
    `${name.padEnd(8)} delivered ${readers.map((r) => r.received).join("/")} of ${count}` +
      `  all delivered after ${(Number(finished - started) / 1e6).toFixed(0)} ms` +
      `  latency p50 ${percentile(all, 0.5).toFixed(1)} ms, p99 ${percentile(all, 0.99).toFixed(1)} ms, max ${all[all.length - 1].toFixed(1)} ms` +
      `  peak RSS ${(peak / 1024).toFixed(1)} MiB`,
  );
  for (const r of readers) r.socket.terminate();
  stuck.destroy();
  server.child.kill();
}

console.log(`${count} events of ${bytes} bytes to ${READERS} reading browsers and 1 stalled one, on 127.0.0.1`);
await run("morvane", helper, []);
await run("ws", process.execPath, [join(here, "remote_fanout_ws.mjs")]);
