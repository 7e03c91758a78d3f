// What the remote-access browser tests share: a free loopback port, the server started from the desktop page's
// Settings as a person starts it, a PIN sent as a guesser sends it, and a phone's browser.

import assert from "node:assert/strict";
import { connect as tcpConnect, createServer } from "node:net";

// A browser context as a phone's: narrow, touch, its own storage.
export const PHONE = { viewport: { width: 390, height: 844 }, hasTouch: true, isMobile: true, deviceScaleFactor: 2 };

export const freePort = () =>
  new Promise((resolve) => {
    const probe = createServer();
    probe.listen(0, "127.0.0.1", () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });

// The desktop page starts the server on a free port from Settings, Remote access (left open), and shows its PIN. A
// port found free can be taken by another program (any connection's local port) before the server binds it; the
// page then says so, and another is picked as a person would. The port and the PIN.
export async function startRemoteAccess(desktop) {
  await desktop.getByRole("button", { name: "Settings", exact: true }).click();
  await desktop.getByTestId("settings-window").getByRole("button", { name: "Remote access" }).click();
  for (let attempt = 1; ; attempt++) {
    const port = await freePort();
    await desktop.getByLabel("Port").fill(String(port));
    await desktop.getByRole("button", { name: "Start server" }).click();
    const inUse = desktop.getByText(`Port ${port} is already in use`);
    await desktop.getByTestId("remote-pin").or(inUse).waitFor();
    if (!(await inUse.isVisible())) return { port, pin: (await desktop.getByTestId("remote-pin").innerText()).trim() };
    assert.ok(attempt < 5, `every one of ${attempt} free ports was taken before the server could bind it`);
  }
}

// One PIN sent as a guesser sends it: a WebSocket from `source` (an address of 127.0.0.0/8) that sends one "Auth".
// Resolves with the answer's error text, or null when the server closes the connection without one.
export const guess = (port, source, pin) =>
  new Promise((resolve) => {
    const socket = tcpConnect({ host: "127.0.0.1", port, localAddress: source });
    let received = Buffer.alloc(0);
    let upgraded = false;
    socket.on("connect", () =>
      socket.write(
        `GET /ws HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
          "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
      ),
    );
    socket.on("data", (chunk) => {
      received = Buffer.concat([received, chunk]);
      if (!upgraded) {
        const end = received.indexOf("\r\n\r\n");
        if (end < 0) return;
        upgraded = true;
        received = received.subarray(end + 4);
        const text = Buffer.from(JSON.stringify({ type: "Auth", pin }));
        socket.write(Buffer.concat([Buffer.from([0x81, 0x80 | text.length, 0, 0, 0, 0]), text]));
      }
      // The server's frame: unmasked, its length in the second byte or, from 126 on, in the two after it.
      if (received.length < 2) return;
      const long = (received[1] & 0x7f) === 126;
      const start = long ? 4 : 2;
      if (received.length < start) return;
      const length = long ? received.readUInt16BE(2) : received[1] & 0x7f;
      if (received.length < start + length) return;
      // A close frame: the server closed the connection (PIN logins paused) before it judged this PIN.
      resolve((received[0] & 0x0f) === 1 ? JSON.parse(received.subarray(start, start + length).toString()).error : null);
      socket.destroy();
    });
    socket.on("close", () => resolve(null));
    socket.on("error", () => resolve(null));
  });

// Ten wrong PINs from ten addresses of 127.0.`network`.x: PIN logins pause.
export async function pauseLogins(port, network, wrong) {
  const wrongs = [];
  for (let n = 2; n <= 11; n++) wrongs.push(guess(port, `127.0.${network}.${n}`, wrong));
  await Promise.all(wrongs);
}

// A way to the server on `port` that the test can cut, as a phone's connection is cut when it sleeps or leaves the
// Wi-Fi: on a port of its own it passes every connection through; `cut()` ends those open and refuses new ones (the
// page's attempts to connect again fail as they would out of reach) until `restore()`. The server takes a WebSocket
// only from a page of its own address and port, so the page's origin is named as the server's on the way.
export async function cuttableWay(port) {
  const open = new Set();
  let cut = false;
  let origin = "";
  const server = createServer((client) => {
    if (cut) return void client.destroy();
    const upstream = tcpConnect({ host: "127.0.0.1", port });
    const pair = { client, upstream };
    open.add(pair);
    const end = () => {
      open.delete(pair);
      client.destroy();
      upstream.destroy();
    };
    for (const socket of [client, upstream]) {
      socket.on("error", end);
      socket.on("close", end);
    }
    client.on("data", (data) => upstream.write(Buffer.from(data.toString("latin1").replaceAll(`Origin: ${origin}\r\n`, `Origin: http://127.0.0.1:${port}\r\n`), "latin1")));
    upstream.pipe(client);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  origin = `http://127.0.0.1:${server.address().port}`;
  return {
    origin,
    cut() {
      cut = true;
      for (const { client, upstream } of [...open]) {
        client.destroy();
        upstream.destroy();
      }
    },
    restore: () => (cut = false),
    close: () => new Promise((resolve) => {
      for (const { client, upstream } of [...open]) {
        client.destroy();
        upstream.destroy();
      }
      server.close(resolve);
    }),
  };
}
