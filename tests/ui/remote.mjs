// Remote access end to end: the desktop page (through the test bridge, against the real program) starts the
// remote-access server; a second browser page opens it on 127.0.0.1, signs in with the PIN the desktop page shows,
// and uses the interface through the relay that the desktop page answers.
// Usage: node remote.mjs <morvane binary> <built interface folder>
// Exits 77 (skipped) when Chromium, the browser driver or the built interface is missing.

import assert from "node:assert/strict";
import { connect as tcpConnect, createServer } from "node:net";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { browserDriver, startBrowserTest, testHome, until } from "./browser.mjs";

const [morvane, dist] = process.argv.slice(2);
const chromium = browserDriver(join(dirname(fileURLToPath(import.meta.url)), "../.."), dist);

const freePort = () =>
  new Promise((resolve) => {
    const probe = createServer();
    probe.listen(0, "127.0.0.1", () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });

// One PIN sent as a guesser sends it: a WebSocket from `source` (an address of 127.0.0.0/8) that sends one "Auth".
// Resolves with the answer's error text, or null when the server closes the connection without one.
const guess = (port, source, pin) =>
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

const { home, env } = testHome("morvane-ui-remote-");
const test = await startBrowserTest({ name: "ui_remote", chromium, morvane, dist, home, env });
const { bridge } = test;
const desktop = await test.page("desktop");
// The phone: a context of its own (its own tab storage), with the socket in the page so its frames can be watched.
const phoneContext = await test.newContext();
await phoneContext.addInitScript(() => delete window.Worker);
const phone = await test.page("phone", phoneContext);
const received = [];
phone.on("websocket", (socket) => socket.on("framereceived", (frame) => received.push(String(frame.payload))));

await test.run(async () => {
  await bridge.call("put_chat", { chat: { id: "chat-1", title: "New Conversation", updatedAt: Date.now() } });
  await desktop.goto(bridge.url);
  await desktop.locator(".chat-list .chat-title", { hasText: "New Conversation" }).waitFor();

  // The desktop page starts the server on a free port and shows the PIN, the address and its QR code. A port found
  // free can be taken by another program (any connection's local port) before the server binds it; the page then
  // says so, and the test picks another as a person would.
  await desktop.getByRole("button", { name: "Settings", exact: true }).click();
  await desktop.getByTestId("settings-window").getByRole("button", { name: "Remote access" }).click();
  let port;
  for (let attempt = 1; ; attempt++) {
    port = await freePort();
    await desktop.getByLabel("Port").fill(String(port));
    await desktop.getByRole("button", { name: "Start server" }).click();
    const inUse = desktop.getByText(`Port ${port} is already in use`);
    await desktop.getByTestId("remote-pin").or(inUse).waitFor();
    if (!(await inUse.isVisible())) break;
    assert.ok(attempt < 5, `every one of ${attempt} free ports was taken before the server could bind it`);
  }
  const pin = (await desktop.getByTestId("remote-pin").innerText()).trim();
  assert.match(pin, /^\d{6}$/);
  assert.match(await desktop.getByTestId("remote-url").innerText(), new RegExp(`^http://.+:${port}$`));
  await desktop.locator("img.qr").waitFor();

  // The login page, its theme dots, a wrong PIN and then the right one.
  await phone.goto(`http://127.0.0.1:${port}/`);
  assert.equal(await phone.title(), "Morvane — Remote Access");
  await phone.getByText("Enter 6-digit PIN to connect").waitFor();
  await phone.getByRole("button", { name: "Parchment theme" }).click();
  assert.equal(await phone.evaluate(() => document.documentElement.dataset.theme), "parchment");
  assert.equal(await phone.evaluate(() => localStorage.getItem("velvet-theme")), '"parchment"');
  assert.equal(await phone.evaluate(() => getComputedStyle(document.body).backgroundColor), "rgb(245, 230, 192)");
  await phone.getByRole("button", { name: "Light theme" }).click();
  assert.equal(await phone.evaluate(() => getComputedStyle(document.body).backgroundColor), "rgb(248, 250, 252)");

  const wrong = pin === "000000" ? "111111" : "000000";
  await phone.getByLabel("PIN").fill(wrong);
  await phone.getByText("Invalid PIN. Try again.").waitFor();
  assert.equal(await phone.getByLabel("PIN").inputValue(), "");
  await phone.getByLabel("PIN").fill(pin);
  await phone.waitForURL(`http://127.0.0.1:${port}/index.html`);

  // The interface lists the chats through the relay, which the desktop page answers.
  await phone.locator(".chat-list .chat-title", { hasText: "New Conversation" }).waitFor();
  const events = () => received.map((text) => JSON.parse(text)).filter((message) => message.type === "Event");
  await until(() => events().some((message) => message.event === "ws-client-connected"), "a forwarded event on the phone");
  await desktop.getByTestId("remote-clients").filter({ hasText: /Connected clients: [1-9]/ }).waitFor();

  // A reload signs in again with the token the PIN paired the phone with.
  assert.match(await phone.evaluate(() => localStorage.getItem("remote-token")), /^[0-9a-f]{64}$/);
  await phone.reload();
  await phone.locator(".chat-list .chat-title", { hasText: "New Conversation" }).waitFor();

  // Ten wrong PINs from ten addresses pause PIN logins: the desktop says so and who guessed, also after a reload;
  // the paired phone still signs in; Resume draws a new PIN and shows it.
  const pauseLogins = async (network) => {
    const wrongs = [];
    for (let n = 2; n <= 11; n++) wrongs.push(guess(port, `127.0.${network}.${n}`, wrong));
    await Promise.all(wrongs);
  };
  await pauseLogins(0);
  const paused = desktop.getByTestId("remote-paused");
  const firstPause = /^Remote access paused: 10 wrong PINs from 127\.0\.0\.\d+(, 127\.0\.0\.\d+){9}$/;
  await paused.getByText(firstPause).waitFor();
  const pausedAnswer = /^Remote access is paused\. If your PIN is right, allow ([A-Z2-9]{4}) on the desktop under Settings, Remote access$/;
  assert.match(await guess(port, "127.0.0.12", pin), pausedAnswer);
  await phone.reload();
  await phone.locator(".chat-list .chat-title", { hasText: "New Conversation" }).waitFor();
  await desktop.reload();
  await paused.getByText(firstPause).waitFor();
  await paused.getByRole("button", { name: "Resume" }).click();
  const resumed = desktop.getByTestId("notice").getByText(new RegExp(`^Remote access resumed on port ${port}\\. New PIN: \\d{6}$`));
  await resumed.waitFor();
  const fresh = (await resumed.innerText()).slice(-6);
  assert.equal(await paused.count(), 0);
  assert.equal(await guess(port, "127.0.0.12", fresh === "000000" ? "111111" : "000000"), "Invalid PIN");

  // Paused again: Settings says so beside the PIN. Regenerate PIN, a new PIN from a new server, is the user's answer
  // as Resume is: the pause ends, in Settings and in the window's bar. The phone's token is no longer known and the
  // phone is sent back to the login page.
  await pauseLogins(1);
  // The wrong PIN just sent counts too: the tenth guess of 127.0.1.x finds PIN logins paused.
  const secondPause = /^Remote access paused: 10 wrong PINs from 127\.0\.0\.12, 127\.0\.1\.\d+/;
  await paused.getByText(secondPause).waitFor();
  await desktop.getByRole("button", { name: "Settings", exact: true }).click();
  await desktop.getByTestId("settings-window").getByRole("button", { name: "Remote access" }).click();
  await desktop.getByTestId("remote-pin").filter({ hasText: fresh }).waitFor();
  await desktop.getByTestId("remote-settings-paused").filter({ hasText: secondPause }).waitFor();
  // The pause and its Resume are in view as the page opens, above the PIN's QR code, not below it.
  const bottom = (locator) => locator.evaluate((element) => element.getBoundingClientRect().bottom);
  const settingsBody = desktop.getByTestId("settings-window").locator(".settings-body");
  assert.ok((await bottom(desktop.getByTestId("remote-settings-paused"))) <= (await bottom(settingsBody)), "the pause is below the fold of Settings");
  // While paused, a new browser with the right PIN shows a code and waits; Settings lists it, and Allow lets it in.
  const laptop = await test.page("laptop", await test.newContext());
  await laptop.goto(`http://127.0.0.1:${port}/`);
  await laptop.getByText("Enter 6-digit PIN to connect").waitFor();
  await laptop.getByLabel("PIN").fill(fresh);
  const told = laptop.getByText(pausedAnswer);
  await told.waitFor();
  const code = pausedAnswer.exec(await told.innerText())[1];
  const listed = desktop.getByTestId("remote-waiting").filter({ hasText: code });
  await listed.waitFor();
  await listed.getByRole("button", { name: "Allow" }).click();
  await laptop.waitForURL(`http://127.0.0.1:${port}/index.html`);
  await listed.waitFor({ state: "detached" });
  await desktop.getByRole("button", { name: "Regenerate PIN" }).click();
  await desktop.getByTestId("remote-pin").filter({ hasNotText: fresh }).waitFor();
  await paused.waitFor({ state: "detached" });
  assert.equal(await desktop.getByTestId("remote-settings-paused").count(), 0);
  await phone.waitForURL(`http://127.0.0.1:${port}/`);
  await phone.getByText("Enter 6-digit PIN to connect").waitFor();
});
