// Remote access end to end: the desktop page (through the test bridge, against the real program) starts the
// remote-access server; a second browser page opens it on 127.0.0.1, signs in with the PIN the desktop page shows,
// and uses the interface through the relay that the desktop page answers.
// Usage: node remote.mjs <morvane binary> <built interface folder>
// Exits 77 (skipped) when Chromium, the browser driver or the built interface is missing.

import assert from "node:assert/strict";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { browserDriver, startBrowserTest, testHome, until } from "./browser.mjs";
import { guess, pauseLogins as pauseFrom, startRemoteAccess } from "./remote_support.mjs";

const [morvane, dist] = process.argv.slice(2);
const chromium = browserDriver(join(dirname(fileURLToPath(import.meta.url)), "../.."), dist);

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

  // The desktop page starts the server on a free port and shows the PIN, the address and its QR code.
  const { port, pin } = await startRemoteAccess(desktop);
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
  const pauseLogins = (network) => pauseFrom(port, network, wrong);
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
  const waitingFor = /^Waiting for you to allow ([A-Z2-9]{4}) on the desktop \(Settings → Remote access\)$/;
  const told = laptop.getByText(waitingFor);
  await told.waitFor();
  const code = waitingFor.exec(await told.innerText())[1];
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
  await phone.getByText("Remote access was restarted on the desktop; enter the new PIN").waitFor();
});
