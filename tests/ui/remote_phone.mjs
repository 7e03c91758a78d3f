// Remote access on a phone, as a person uses it: a 390×844 touch screen signs in through the remote-access server on
// loopback while the desktop page (through the test bridge, against the real program) answers the relayed calls.
// The sidebar opens over the chat and closes when a chat is chosen; Settings fills the screen, scrolls, and closes
// by tap, by the browser's back and by Escape; a draft outlives a restart of the server; the chat lists of every
// page follow a chat made, renamed or deleted elsewhere; and during a pause of PIN logins the phone waits for Allow,
// signs in by itself, or says that the time ran out.
// Usage: node remote_phone.mjs <morvane binary> <built interface folder> <repository root>
// Exits 77 (skipped) when Chromium, the browser driver or the built interface is missing.
// With MORVANE_UI_SCREENSHOTS naming a folder, the views are saved there in every theme.

import assert from "node:assert/strict";
import { browserDriver, cutChoices, screenshots, startBrowserTest, testHome, until } from "./browser.mjs";
import { checkAccessibility } from "./accessibility.mjs";
import { PHONE, pauseLogins, startRemoteAccess } from "./remote_support.mjs";

const [morvane, dist, root] = process.argv.slice(2);
const chromium = browserDriver(root, dist);

const { home, env } = testHome("morvane-ui-remote-phone-");
const test = await startBrowserTest({
  name: "ui_remote_phone", chromium, morvane, dist, home, env, contextOptions: { viewport: { width: 1280, height: 800 } },
});
const { bridge } = test;
const desktop = await test.page("desktop");
const phone = await test.page("phone", await test.newContext(PHONE));
// The desktop confirms deletions.
desktop.on("dialog", (dialog) => void dialog.accept());

const { width: screenWidth, height: screenHeight } = PHONE.viewport;
// Whether the element lies wholly on the phone's screen, where a finger reaches it.
const onScreen = async (locator) => {
  const box = await locator.boundingBox();
  return box !== null && box.x >= 0 && box.y >= 0 && box.x + box.width <= screenWidth + 0.5 && box.y + box.height <= screenHeight + 0.5;
};
const near = (a, b) => Math.abs(a - b) < 1;

await test.run(async () => {
  const now = Date.now();
  await bridge.call("put_chat", { chat: { id: "chat-trip", title: "Trip to Lisbon", updatedAt: now } });
  await bridge.call("put_chat", { chat: { id: "chat-garden", title: "Garden plans", updatedAt: now - 1000 } });
  await desktop.goto(bridge.url);
  await desktop.locator(".chat-list .chat-title", { hasText: "Garden plans" }).waitFor();
  const { port, pin } = await startRemoteAccess(desktop);
  const origin = `http://127.0.0.1:${port}`;
  const signIn = async (page, code) => {
    await page.goto(`${origin}/`);
    await page.getByLabel("PIN").fill(code);
    await page.waitForURL(`${origin}/index.html`);
  };

  // The login page opens in the interface's theme (dark until one is chosen), whatever the phone prefers.
  await phone.emulateMedia({ colorScheme: "light" });
  await phone.goto(`${origin}/`);
  await phone.getByText("Enter 6-digit PIN to connect").waitFor();
  assert.equal(await phone.evaluate(() => document.documentElement.dataset.theme), "dark");
  await screenshots(phone, "phone_login");
  await signIn(phone, pin);
  assert.equal(await phone.evaluate(() => document.documentElement.dataset.theme), "dark");

  // The sidebar opens over the chat, which keeps the screen's width, and closes once a chat is chosen.
  const sidebar = phone.getByRole("complementary", { name: "Sidebar" });
  const showSidebar = phone.getByRole("button", { name: "Show the sidebar" });
  await showSidebar.tap();
  await sidebar.getByRole("button", { name: "Trip to Lisbon" }).waitFor();
  const chat = await phone.locator("section.chat").boundingBox();
  assert.ok(near(chat.x, 0) && near(chat.width, screenWidth), `the chat is squeezed beside the sidebar: ${JSON.stringify(chat)}`);
  const list = await sidebar.boundingBox();
  assert.ok(near(list.x, 0) && list.width < screenWidth && near(list.height, screenHeight), `the sidebar is not over the chat: ${JSON.stringify(list)}`);
  await screenshots(phone, "phone_sidebar");
  await sidebar.getByRole("button", { name: "Trip to Lisbon" }).tap();
  await sidebar.waitFor({ state: "detached" });
  await phone.locator(".chat-header h1", { hasText: "Trip to Lisbon" }).waitFor();
  // The phone's back closes it, and the page stays.
  await showSidebar.tap();
  await sidebar.waitFor();
  await phone.goBack();
  await sidebar.waitFor({ state: "detached" });
  assert.equal(phone.url(), `${origin}/index.html`);

  // The chat's top bar and the message box's choices fit the screen whole.
  const header = phone.locator(".chat-header");
  assert.ok(await header.evaluate((bar) => bar.scrollWidth <= bar.clientWidth), "the chat's top bar overflows");
  assert.ok(await onScreen(header.getByRole("button", { name: "Trash" })), "Trash is cut");
  assert.deepEqual(await cutChoices(phone.locator(".composer-box")), []);
  await screenshots(phone, "phone_chat");

  // Settings fills the screen and scrolls under its title; the close control stays in reach; tap, back and Escape
  // close it.
  const settings = phone.getByTestId("settings-window");
  const close = settings.getByRole("button", { name: "Close settings" });
  await showSidebar.tap();
  await sidebar.getByRole("button", { name: "Settings" }).tap();
  await settings.waitFor();
  const filled = await settings.boundingBox();
  assert.ok(near(filled.x, 0) && near(filled.y, 0) && near(filled.width, screenWidth) && near(filled.height, screenHeight),
    `Settings does not fill the screen: ${JSON.stringify(filled)}`);
  await settings.getByRole("button", { name: "Remote access" }).tap();
  for (const name of ["Stop server", "Regenerate PIN"]) {
    const button = settings.getByRole("button", { name });
    await button.scrollIntoViewIfNeeded();
    assert.ok(await onScreen(button), `${name} cannot be reached`);
  }
  assert.ok(await onScreen(close), "the close control scrolled away");
  await screenshots(phone, "phone_settings_remote");
  await checkAccessibility(phone, root, { include: '[data-testid="settings-window"]' });
  await close.tap();
  await settings.waitFor({ state: "detached" });
  // Settings was opened from the sidebar, which is still there under it.
  await sidebar.getByRole("button", { name: "Settings" }).tap();
  await settings.waitFor();
  await phone.goBack();
  await settings.waitFor({ state: "detached" });
  await sidebar.waitFor();
  await phone.goBack();
  await sidebar.waitFor({ state: "detached" });
  await showSidebar.tap();
  await sidebar.getByRole("button", { name: "Settings" }).tap();
  await settings.waitFor();
  await phone.keyboard.press("Escape");
  await settings.waitFor({ state: "detached" });
  await phone.goBack();
  await sidebar.waitFor({ state: "detached" });

  // What is typed is kept per chat.
  const composer = phone.getByLabel("Message", { exact: true });
  const draft = "Book the train to Sintra for Saturday";
  await composer.fill(draft);
  await showSidebar.tap();
  await sidebar.getByRole("button", { name: "Garden plans" }).tap();
  await phone.locator(".chat-header h1", { hasText: "Garden plans" }).waitFor();
  assert.equal(await composer.inputValue(), "");
  await composer.fill("Plant the tulips");
  await showSidebar.tap();
  await sidebar.getByRole("button", { name: "Trip to Lisbon" }).tap();
  await until(async () => (await composer.inputValue()) === draft, "the first chat's draft back in the message box");

  // The server stopped on the desktop: the phone says it is reconnecting, not online. Started again (a new PIN), it
  // no longer knows the phone, which is asked for the new PIN and told why; signed in again, the draft is back.
  await desktop.getByTestId("settings-window").getByRole("button", { name: "Stop server" }).click();
  await phone.getByTestId("online-badge").filter({ hasText: "Reconnecting…" }).waitFor();
  await screenshots(phone, "phone_reconnecting");
  await desktop.getByRole("button", { name: "Start server" }).click();
  const restarted = (await desktop.getByTestId("remote-pin").innerText()).trim();
  await phone.waitForURL(`${origin}/`);
  await phone.getByText("Remote access was restarted on the desktop; enter the new PIN").waitFor();
  await screenshots(phone, "phone_login_restarted");
  await phone.getByLabel("PIN").fill(restarted);
  await phone.waitForURL(`${origin}/index.html`);
  await until(async () => (await composer.inputValue()) === draft, "the draft back in the message box after the restart");
  // Connected again, it shows the machine's state (offline here, where nothing outside is reached).
  await phone.getByTestId("online-badge").filter({ hasText: /^(Online|Offline)$/ }).waitFor();

  // Chat lists follow every other page: a chat saved by the core as another window saves it, one renamed on the
  // phone, one deleted on the desktop.
  const second = await test.page("second phone", await test.newContext(PHONE));
  await signIn(second, restarted);
  await second.getByRole("button", { name: "Show the sidebar" }).tap();
  await showSidebar.tap();
  const listed = (page, title) => page.locator(".chat-list .chat-title", { hasText: title });
  await bridge.call("put_chat", { chat: { id: "chat-recipes", title: "Recipes", updatedAt: Date.now() } });
  for (const page of [desktop, phone, second]) await listed(page, "Recipes").waitFor();
  // On a touch screen the open chat's row offers Rename and Delete, since nothing is pointed at.
  const current = sidebar.locator("li.current");
  await current.getByRole("button", { name: "Rename chat" }).tap();
  await current.getByLabel("Chat title").fill("Trip to Porto");
  await current.getByLabel("Chat title").press("Enter");
  for (const page of [desktop, phone, second]) await listed(page, "Trip to Porto").waitFor();
  await desktop.getByRole("button", { name: "Close settings" }).click();
  await desktop.getByTestId("settings-window").waitFor({ state: "detached" });
  const garden = desktop.locator(".chat-list li", { hasText: "Garden plans" });
  await garden.hover();
  await garden.getByRole("button", { name: "Delete chat" }).click();
  for (const page of [desktop, phone, second]) await listed(page, "Garden plans").waitFor({ state: "detached" });
  // The draft of a chat deleted goes with it.
  await until(() => phone.evaluate(() => localStorage.getItem("morvane.draft.chat-garden") === null), "the deleted chat's draft forgotten");

  // PIN logins paused: a phone that enters the right PIN waits for Allow, its code large, with the time left and no
  // PIN box, and signs in by itself once allowed. Another is never allowed and is told when its time runs out.
  await pauseLogins(port, 0, restarted === "000000" ? "111111" : "000000");
  await desktop.getByTestId("remote-paused").waitFor();
  const waitingFor = /^Waiting for you to allow ([A-Z2-9]{4}) on the desktop \(Settings → Remote access\)$/;
  const waitOn = async (page) => {
    await page.goto(`${origin}/`);
    await page.getByLabel("PIN").fill(restarted);
    const told = page.getByText(waitingFor);
    await told.waitFor();
    return waitingFor.exec(await told.innerText())[1];
  };
  const late = await test.page("late phone", await test.newContext(PHONE));
  const lateCode = await waitOn(late);
  const allowed = await test.page("allowed phone", await test.newContext(PHONE));
  const code = await waitOn(allowed);
  assert.equal((await allowed.locator("#code").innerText()).trim(), code);
  assert.ok(parseFloat(await allowed.locator("#code").evaluate((shown) => getComputedStyle(shown).fontSize)) >= 32, "the code is not large");
  assert.match(await allowed.locator("#time-left").innerText(), /^[01]:\d\d left$/);
  assert.ok(await allowed.getByLabel("PIN").isHidden(), "the PIN box invites typing again during the wait");
  await screenshots(allowed, "phone_waiting");
  await checkAccessibility(allowed, root);

  await desktop.getByRole("button", { name: "Settings", exact: true }).click();
  await desktop.getByTestId("settings-window").getByRole("button", { name: "Remote access" }).click();
  const row = desktop.getByTestId("remote-waiting").filter({ hasText: code });
  await row.waitFor();
  await desktop.getByTestId("remote-waiting").filter({ hasText: lateCode }).waitFor();
  // The notice and each waiting browser have rows of their own, each as wide as the notice.
  const notice = await desktop.locator(".paused-notice").boundingBox();
  const rowBox = await row.boundingBox();
  assert.ok(rowBox.y >= notice.y + notice.height && rowBox.width > notice.width * 0.9, "a waiting browser is squeezed beside the notice");
  await screenshots(desktop, "desktop_waiting");
  await row.getByRole("button", { name: "Allow" }).click();
  await allowed.waitForURL(`${origin}/index.html`);
  await allowed.locator(".chat-header").waitFor();

  await late.getByText(`The time to allow ${lateCode} on the desktop ran out. Enter the PIN to try again.`).waitFor();
  await late.getByLabel("PIN").waitFor();
  await screenshots(late, "phone_wait_ran_out");
});
