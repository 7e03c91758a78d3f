// Phones back after they were away, against the real program behind the test bridge and its remote-access server on
// loopback, every provider pointed at a scripted stand-in. A phone whose connection was cut while its answer ended
// shows the stored end, its Send, what the desktop added and a chat made meanwhile, without a reload; the chat's top
// bar fits a phone's widths and zooms; two phones sending into a chat at once leave no page showing the refused
// answer as running; a message sent while the phone reconnects across a restart of remote access is not lost.
// Usage: node remote_return.mjs <morvane binary> <built interface folder> <repository root>
// Exits 77 (skipped) when Chromium, the browser driver or the built interface is missing.
// With MORVANE_UI_SCREENSHOTS naming a folder, the top bar is saved there at each width in every theme.

import assert from "node:assert/strict";
import { browserDriver, chatView, screenshots, SHOWN, startBrowserTest, testHome, until } from "./browser.mjs";
import { chooseStandIn, pointProvidersAt, startStandIn, step } from "./provider_standin.mjs";
import { cuttableWay, PHONE, startRemoteAccess } from "./remote_support.mjs";

const [morvane, dist, root] = process.argv.slice(2);
const chromium = browserDriver(root, dist);

const { home, env } = testHome("morvane-ui-remote-return-");
const standin = await startStandIn({ title: "Lisbon trip" });
pointProvidersAt(standin, env, root);
const test = await startBrowserTest({
  name: "ui_remote_return", chromium, morvane, dist, home, env, contextOptions: { viewport: { width: 1280, height: 800 } },
});
const { bridge } = test;
const desktop = await test.page("desktop");
// A phone's browser that asks the stand-in's model, as the desktop does (each browser keeps its own choice).
const phoneContext = async () => {
  const context = await test.newContext(PHONE);
  await context.addInitScript(() => {
    localStorage.setItem("morvane.provider", "openrouter");
    localStorage.setItem("morvane.model", "openrouter/standin/model-a");
  });
  return context;
};
const signIn = async (page, origin, pin) => {
  await page.goto(`${origin}/`);
  await page.getByLabel("PIN").fill(pin);
  await page.waitForURL(`${origin}/index.html`);
};
const idle = (page) => page.getByRole("button", { name: "Send" }).waitFor();
const running = (page) => page.locator(`${SHOWN} .run-status`);

let way = null;
await test.run(async () => {
  await desktop.goto(bridge.url);
  await chooseStandIn(desktop, "sk-standin-ui");
  const { port, pin } = await startRemoteAccess(desktop);
  await desktop.getByRole("button", { name: "Close settings" }).click();
  way = await cuttableWay(port);
  const phone = await test.page("phone", await phoneContext());
  await signIn(phone, way.origin, pin);
  const onPhone = chatView(phone);

  // The phone asks; its connection is cut mid-answer, and the answer ends meanwhile.
  const gate = step.gate();
  standin.script(step.text("Take the tram to Belém. "), gate, step.text("Then walk to the tower."));
  await onPhone.ask("Plan a day in Lisbon");
  await phone.getByText("Take the tram to Belém.").waitFor();
  await phone.getByRole("button", { name: "Stop" }).waitFor();
  await phone.evaluate(() => (window.notReloaded = true));
  way.cut();
  await phone.getByTestId("online-badge").filter({ hasText: "Reconnecting…" }).waitFor();
  gate.open();
  await onPhone.composer().fill("Pack the charger");

  // Meanwhile the desktop adds an exchange to the chat, and a chat is made.
  const chatId = await phone.evaluate(() => localStorage.getItem("morvane.chat"));
  assert.ok(chatId, "the phone's chat is stored");
  await desktop.locator(".chat-list li").filter({ has: desktop.locator(".chat-title") }).first().click();
  await desktop.getByText("Then walk to the tower.").waitFor();
  await idle(desktop);
  standin.script(step.text("Sintra is best on a Tuesday."));
  await chatView(desktop).ask("Add a day in Sintra");
  await desktop.getByText("Sintra is best on a Tuesday.").waitFor();
  await idle(desktop);
  await bridge.call("put_chat", { chat: { id: "chat-packing", title: "Packing list", updatedAt: Date.now() } });

  // Back in reach: the phone shows the stored end and Send, the desktop's exchange and the new chat, with its chat
  // and the box's text where they were, and no reload.
  way.restore();
  await phone.getByTestId("online-badge").filter({ hasText: /^(Online|Offline)$/ }).waitFor();
  await onPhone.lastAnswer().filter({ hasText: "Sintra is best on a Tuesday." }).waitFor();
  await onPhone.answers().filter({ hasText: "Take the tram to Belém. Then walk to the tower." }).waitFor();
  await idle(phone);
  await until(async () => (await running(phone).count()) === 0, "no answer shown as running on the phone");
  assert.equal(await phone.getByRole("button", { name: "Stop" }).count(), 0);
  assert.equal(await onPhone.composer().inputValue(), "Pack the charger");
  assert.equal(await phone.evaluate(() => localStorage.getItem("morvane.chat")), chatId);
  assert.equal(await phone.evaluate(() => window.notReloaded), true, "the page was reloaded");
  await phone.getByRole("button", { name: "Show the sidebar" }).tap();
  await phone.locator(".chat-list .chat-title", { hasText: "Packing list" }).waitFor();
  await phone.goBack();
  await phone.getByRole("complementary", { name: "Sidebar" }).waitFor({ state: "detached" });

  // The top bar of a chat with answers, its context figures among them, fits each phone width and a phone's screen
  // zoomed to 150 % and 200 % (the page's width divided by the zoom), the title keeping a readable share.
  const header = phone.locator(".chat-header");
  await header.getByTestId("context").waitFor();
  for (const [width, zoom] of [[320, 1], [360, 1], [390, 1], [390, 1.5], [390, 2], [320, 2]]) {
    const size = { width: Math.round(width / zoom), height: Math.round(PHONE.viewport.height / zoom) };
    await phone.setViewportSize(size);
    const at = `${width} px at ${zoom * 100} %`;
    const fit = await header.evaluate((bar) => {
      const page = document.documentElement;
      const title = bar.querySelector("h1").getBoundingClientRect();
      const parts = [...bar.children].map((part) => part.getBoundingClientRect());
      return {
        scrolls: page.scrollWidth > page.clientWidth || bar.scrollWidth > bar.clientWidth,
        share: title.width / bar.clientWidth,
        off: parts.some((part) => part.left < -0.5 || part.right > page.clientWidth + 0.5),
      };
    });
    assert.equal(fit.scrolls, false, `the page scrolls sideways at ${at}`);
    assert.equal(fit.off, false, `a part of the top bar is off the screen at ${at}`);
    assert.ok(fit.share >= 0.3, `the title has ${Math.round(fit.share * 100)} % of the bar at ${at}`);
    await screenshots(phone, `phone_top_bar_${width}_${zoom * 100}`);
  }
  await phone.setViewportSize(PHONE.viewport);

  // Two phones send into the chat at the same moment; the core runs one and refuses the other. Every page, the
  // desktop among them, had read both answers as going: the refused one ends on each, while the other still runs.
  const second = await test.page("second phone", await phoneContext());
  await second.addInitScript((id) => localStorage.setItem("morvane.chat", id), chatId);
  await signIn(second, `http://127.0.0.1:${port}`, pin);
  await second.getByText("Sintra is best on a Tuesday.").waitFor();
  const releaseSends = bridge.hold("send_message");
  const releaseRuns = bridge.hold("run_agent_workflow");
  const both = step.gate();
  standin.script(step.text("Booked "), both, step.text("for nine."));
  await onPhone.ask("Book the Sintra train");
  await chatView(second).ask("Book the Sintra bus");
  await until(() => bridge.waiting("send_message") === 2, "both sends at the core's door");
  releaseSends();
  await until(() => bridge.waiting("run_agent_workflow") === 2, "both runs at the core's door");
  // The two sends' tree-updates can reach a page in either order, the older last: the desktop opens the chat again,
  // as a page loaded now would read it.
  await desktop.locator(".chat-list li", { hasText: "Packing list" }).click();
  await desktop.locator(".chat-header h1", { hasText: "Packing list" }).waitFor();
  await desktop.locator(".chat-list li", { hasText: "Lisbon trip" }).click();
  const pages = [desktop, phone, second];
  for (const page of pages) await until(async () => (await running(page).count()) === 2, "both answers shown as going on every page");
  releaseRuns();
  for (const page of pages) {
    await page.locator(SHOWN).getByText("A run is already going in this chat.").waitFor();
    await until(async () => (await running(page).count()) === 1, "only the answer that runs shown as going");
  }
  both.open();
  for (const page of pages) {
    await page.getByText("Booked for nine.").waitFor();
    await idle(page);
    assert.equal(await running(page).count(), 0);
  }

  // A message sent while the phone reconnects, across a restart of remote access (a new PIN): after the new PIN it is
  // in the box or in the chat.
  const settings = desktop.getByTestId("settings-window");
  await desktop.getByRole("button", { name: "Settings", exact: true }).click();
  await settings.getByRole("button", { name: "Remote access" }).click();
  await settings.getByRole("button", { name: "Stop server" }).click();
  await phone.getByTestId("online-badge").filter({ hasText: "Reconnecting…" }).waitFor();
  const message = "Book the museum tickets for Sunday";
  await onPhone.ask(message);
  await settings.getByRole("button", { name: "Start server" }).click();
  const restarted = (await desktop.getByTestId("remote-pin").innerText()).trim();
  await phone.waitForURL(`${way.origin}/`);
  await phone.getByLabel("PIN").fill(restarted);
  await phone.waitForURL(`${way.origin}/index.html`);
  await until(
    async () => (await onPhone.composer().inputValue()) === message || (await phone.locator(SHOWN).getByText(message).count()) > 0,
    "the message in the box or in the chat after the new PIN",
  );
}, { after: [() => way?.close(), () => standin.close()] });
