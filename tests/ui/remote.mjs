// Remote access end to end: the desktop page (through the test bridge, against the real program) starts the
// remote-access server; a second browser page opens it on 127.0.0.1, signs in with the PIN the desktop page shows,
// and uses the interface through the relay that the desktop page answers.
// Usage: node remote.mjs <morvane binary> <built interface folder>
// Exits 77 (skipped) when Chromium, the browser driver or the built interface is missing.

import assert from "node:assert/strict";
import { createServer } from "node:net";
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
  await desktop.goto(bridge.url);
  await desktop.getByRole("button", { name: "New chat" }).click();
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

  // A reload signs in again with the PIN the tab remembered.
  await phone.reload();
  await phone.locator(".chat-list .chat-title", { hasText: "New Conversation" }).waitFor();

  // A new PIN: the remembered one is refused and the phone is sent back to the login page.
  await desktop.getByRole("button", { name: "Regenerate PIN" }).click();
  await desktop.getByTestId("remote-pin").filter({ hasNotText: pin }).waitFor();
  await phone.waitForURL(`http://127.0.0.1:${port}/`);
  await phone.getByText("Enter 6-digit PIN to connect").waitFor();
});
