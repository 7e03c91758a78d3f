// The comparison server for bench/remote_fanout.mjs: npm `ws` broadcasting the same frames, with the same line
// protocol on standard input and output as bench_remote_fanout_server.
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const { WebSocketServer } = createRequire(import.meta.url)(join(root, "tests/npm/node_modules/ws"));

const pin = "246810";
const clients = new Set();
const server = new WebSocketServer({ host: "127.0.0.1", port: 0, path: "/ws" });
server.on("connection", (socket) => {
  socket.on("message", (data) => {
    let message;
    try {
      message = JSON.parse(String(data));
    } catch {
      return;
    }
    if (message.type !== "Auth") return;
    const success = message.pin === pin;
    if (success) clients.add(socket);
    socket.send(JSON.stringify({ type: "AuthResult", success, error: success ? null : "Invalid PIN" }));
  });
  socket.on("close", () => clients.delete(socket));
});
server.on("listening", () => console.log(`PORT ${server.address().port} PIN ${pin}`));

createInterface({ input: process.stdin }).on("line", (line) => {
  const [command, count, bytes] = line.trim().split(/\s+/);
  if (command === "go") {
    const pad = "x".repeat(Math.max(0, Number(bytes) - 64));
    for (let n = 0; n < Number(count); n++) {
      const data = { n, pad, t: Number(process.hrtime.bigint()) };
      const text = JSON.stringify({ type: "Event", event: "toast-event", data });
      for (const socket of clients) socket.send(text);
    }
    console.log("SENT");
  } else if (command === "quit") {
    const peak = /VmHWM:\s*(\d+)/.exec(require_status())?.[1] ?? "-1";
    console.log(`PEAK_RSS_KB ${peak}`);
    process.exit(0);
  }
});

function require_status() {
  return createRequire(import.meta.url)("node:fs").readFileSync("/proc/self/status", "utf8");
}
