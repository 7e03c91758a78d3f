// Test-only bridge between a browser and the headless program: serves the built interface folder on 127.0.0.1 and
// relays the WebSocket carrier's messages to `morvane --headless` (JSON lines on its standard input and output). It
// speaks what the remote-access server speaks, taking any PIN. In: {"type":"Auth","pin"} and
// {"type":"Invoke","id","command","args"}, and {"type":"Emit","event","payload"} (an event of the page, handed to the
// program as its window's). Out: {"type":"AuthResult","success":true,"error":null},
// {"type":"Result","id","ok","err"} and {"type":"Event","event","data"} (the events of the page's window, which a panel
// page names in the socket's address, "/ws?window=<label>"; "main" when it names none).

import { spawn } from "node:child_process";
import { createHash } from "node:crypto";
import { readFile } from "node:fs/promises";
import { createServer } from "node:http";
import { extname, join, normalize, sep } from "node:path";
import { createInterface } from "node:readline";

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".woff2": "font/woff2",
  ".woff": "font/woff",
  ".ttf": "font/ttf",
};

// One server-side WebSocket: text frames only, as the carrier uses them.
class Socket {
  constructor(stream, onText) {
    this.stream = stream;
    this.buffer = Buffer.alloc(0);
    this.fragments = [];
    this.open = true;
    this.authenticated = false;
    stream.on("data", (data) => {
      this.buffer = Buffer.concat([this.buffer, data]);
      this.parse(onText);
    });
    stream.on("close", () => (this.open = false));
    stream.on("error", () => (this.open = false));
  }

  parse(onText) {
    for (;;) {
      const b = this.buffer;
      if (b.length < 2) return;
      const fin = (b[0] & 0x80) !== 0;
      const opcode = b[0] & 0x0f;
      const masked = (b[1] & 0x80) !== 0;
      let length = b[1] & 0x7f;
      let at = 2;
      if (length === 126) {
        if (b.length < 4) return;
        length = b.readUInt16BE(2);
        at = 4;
      } else if (length === 127) {
        if (b.length < 10) return;
        length = Number(b.readBigUInt64BE(2));
        at = 10;
      }
      const maskAt = at;
      if (masked) at += 4;
      if (b.length < at + length) return;
      const payload = Buffer.from(b.subarray(at, at + length));
      if (masked) for (let i = 0; i < payload.length; i++) payload[i] ^= b[maskAt + (i % 4)];
      this.buffer = b.subarray(at + length);
      if (opcode === 0x8) {
        this.frame(0x8, Buffer.alloc(0));
        this.stream.end();
        this.open = false;
        return;
      }
      if (opcode === 0x9) {
        this.frame(0xa, payload);
        continue;
      }
      if (opcode === 0x1 || opcode === 0x0) {
        this.fragments.push(payload);
        if (fin) {
          const text = Buffer.concat(this.fragments).toString("utf8");
          this.fragments = [];
          onText(text);
        }
      }
    }
  }

  frame(opcode, payload) {
    if (!this.open) return;
    let head;
    if (payload.length < 126) head = Buffer.from([0x80 | opcode, payload.length]);
    else if (payload.length < 65536) {
      head = Buffer.alloc(4);
      head[0] = 0x80 | opcode;
      head[1] = 126;
      head.writeUInt16BE(payload.length, 2);
    } else {
      head = Buffer.alloc(10);
      head[0] = 0x80 | opcode;
      head[1] = 127;
      head.writeBigUInt64BE(BigInt(payload.length), 2);
    }
    this.stream.write(Buffer.concat([head, payload]));
  }

  send(value) {
    this.frame(0x1, Buffer.from(JSON.stringify(value), "utf8"));
  }
}

// The bridge takes any PIN, but the page wants one remembered for its tab (else it goes to the login page).
export function rememberPin(context) {
  return context.addInitScript(() => sessionStorage.setItem("remote-pin", "000000"));
}

// Starts the program and the server. `env` is the program's whole environment.
export async function startBridge({ morvane, dist, env }) {
  let program = null;
  let exited = null;
  let errors = "";
  const sockets = new Set();
  const windows = new Set(); // labels of windows other than "main" that the program has sent events to
  const calls = new Map(); // program-side id -> [socket, carrier id], or the test's own answer callback
  const held = new Map(); // command -> the pages' calls of it held back by the test, in order
  let nextCall = 1;

  const handleLine = (line) => {
    let message;
    try {
      message = JSON.parse(line);
    } catch {
      return;
    }
    if ("id" in message && ("ok" in message || "err" in message)) {
      const call = calls.get(message.id);
      if (!call) return;
      calls.delete(message.id);
      if (typeof call === "function") return call(message);
      const [socket, id] = call;
      socket.send({ type: "Result", id, ok: "err" in message ? null : message.ok, err: message.err ?? null });
    } else if ("event" in message) {
      // A page gets the events of its own window. A panel page whose window the program has not created (panel
      // windows exist only once opened) stands for one the main window would have opened: it hears the main
      // window's events, as every window hears an event sent to all.
      if (message.window !== "main") windows.add(message.window);
      for (const socket of sockets) {
        const mine = socket.window === message.window || (message.window === "main" && !windows.has(socket.window));
        if (socket.authenticated && mine) socket.send({ type: "Event", event: message.event, data: message.payload });
      }
    }
  };

  const launch = () => {
    program = spawn(morvane, ["--headless"], { env, stdio: ["pipe", "pipe", "pipe"] });
    program.stderr.on("data", (data) => {
      errors += data;
      if (errors.length > 200000) errors = errors.slice(-100000);
    });
    const own = program;
    exited = new Promise((resolve) => own.on("exit", (code, signal) => resolve({ code, signal })));
    createInterface({ input: program.stdout }).on("line", handleLine);
  };
  launch();

  const write = (value) => program.stdin.write(JSON.stringify(value) + "\n");

  const server = createServer(async (request, response) => {
    const path = decodeURIComponent(new URL(request.url, "http://127.0.0.1").pathname);
    const file = normalize(join(dist, path === "/" ? "index.html" : path));
    if (!file.startsWith(normalize(dist) + sep)) {
      response.writeHead(404).end();
      return;
    }
    try {
      const body = await readFile(file);
      response.writeHead(200, { "Content-Type": TYPES[extname(file)] ?? "application/octet-stream" }).end(body);
    } catch {
      response.writeHead(404).end();
    }
  });
  server.on("upgrade", (request, stream) => {
    const key = request.headers["sec-websocket-key"];
    if (new URL(request.url, "http://127.0.0.1").pathname !== "/ws" || !key) {
      stream.destroy();
      return;
    }
    const accept = createHash("sha1").update(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest("base64");
    stream.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
    const socket = new Socket(stream, (text) => {
      let frame;
      try {
        frame = JSON.parse(text);
      } catch {
        return;
      }
      if (frame.type === "Auth") {
        socket.authenticated = true;
        socket.send({ type: "AuthResult", success: true, error: null });
      } else if (frame.type === "Invoke" && socket.authenticated) {
        const id = nextCall++;
        calls.set(id, [socket, frame.id]);
        const request = { id, cmd: String(frame.command), args: frame.args ?? {} };
        if (held.has(request.cmd)) held.get(request.cmd).push(request);
        else write(request);
      } else if (frame.type === "Emit" && socket.authenticated) {
        // As the desktop bridge does: the page's event goes to the core, which passes it to the other windows.
        write({ emit: String(frame.event), payload: frame.payload ?? null, window: socket.window });
      }
    });
    socket.window = new URL(request.url, "http://127.0.0.1").searchParams.get("window") || "main";
    sockets.add(socket);
    stream.on("close", () => sockets.delete(socket));
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));

  return {
    url: `http://127.0.0.1:${server.address().port}/`,
    errors: () => errors,
    // A command called by the test itself (to seed stored data): its `ok` value, or a rejection with its `err`.
    call(command, args) {
      return new Promise((resolve, reject) => {
        const id = nextCall++;
        calls.set(id, (message) => ("err" in message ? reject(new Error(message.err)) : resolve(message.ok)));
        write({ id, cmd: command, args });
      });
    },
    // Holds the pages' calls of `command` back from the program until the returned function is called, which sends
    // them on: what a page shows before its data arrive, for as long as the test looks at it.
    hold(command) {
      held.set(command, []);
      return () => {
        const waiting = held.get(command) ?? [];
        held.delete(command);
        for (const request of waiting) write(request);
      };
    },
    // How many of the pages' calls of `command` are held back now.
    waiting: (command) => held.get(command)?.length ?? 0,
    // Kills the program at once (SIGKILL, as a crash would) and starts it again on the same folders. The calls it
    // had not answered get no answer; the pages keep their sockets and reach the new program.
    async killAndRestart() {
      program.kill("SIGKILL");
      await exited;
      calls.clear();
      launch();
    },
    async close() {
      for (const socket of sockets) socket.stream.destroy();
      server.close();
      program.stdin.end();
      const timer = setTimeout(() => program.kill("SIGKILL"), 10000);
      const result = await exited;
      clearTimeout(timer);
      return result;
    },
  };
}
