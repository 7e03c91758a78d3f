// The interface end to end: the built page in headless Chromium, through the test bridge, against the real
// program, whose providers all point at a scripted stand-in on 127.0.0.1.
// Usage: node e2e.mjs <morvane binary> <built interface folder> <repository root>
// Exits 77 (skipped) when Chromium or the browser driver is missing.

import assert from "node:assert/strict";
import { browserDriver, chatView, startBrowserTest, testHome, until } from "./browser.mjs";
import { chooseStandIn, pointProvidersAt, startStandIn, step } from "./provider_standin.mjs";

const [morvane, dist, root] = process.argv.slice(2);
const chromium = browserDriver(root, dist);
const { home, env } = testHome("morvane-ui-e2e-");
const standin = await startStandIn({ title: "Greeting chat" });
pointProvidersAt(standin, env, root);
const test = await startBrowserTest({ name: "ui_e2e", chromium, morvane, dist, home, env, persistent: true });
const { bridge } = test;
const page = await test.page();
page.on("dialog", (dialog) => dialog.accept());
const { answers, lastAnswer, composer, waitIdle } = chatView(page);

await test.run(async () => {
  await page.goto(bridge.url);

  // The first-run card: a key for the chosen provider, tested at once; the model list then comes from the stand-in.
  await chooseStandIn(page, "sk-standin-ui");
  await page.getByTestId("first-run").getByTestId("key-saved").filter({ hasText: "…n-ui" }).waitFor();

  // Shift+Enter is a new line, Enter sends. The answer streams with a character cut between two network writes.
  standin.script(step.text("Hello w"), step.splitText("örld 🙂", 5), step.pause(150), step.text(" and **bold** $x^2$"),
                 step.text("\n\n```ts\nconst a = 1;\n```\n"));
  await composer().fill("Hi");
  await composer().press("Shift+Enter");
  await composer().pressSequentially("there");
  assert.equal(await composer().inputValue(), "Hi\nthere");
  await composer().press("Enter");
  await page.locator(".message.user .user-text").filter({ hasText: "Hi\nthere" }).waitFor();
  await lastAnswer().locator("strong", { hasText: "bold" }).waitFor();
  await waitIdle();
  const first = await lastAnswer().locator(".markdown").first().innerText();
  assert.match(first, /Hello wörld 🙂 and bold/);
  assert.ok(!first.includes("\uFFFD"), `a replacement character in ${JSON.stringify(first)}`);
  // The renderer's libraries are a part of their own, loaded after the first paint: what they draw is all there.
  assert.equal(await lastAnswer().locator(".katex").count(), 1, "math is typeset");
  assert.equal(await lastAnswer().locator("pre code .hljs-keyword", { hasText: "const" }).count(), 1, "code is highlighted");
  const sent = standin.chatRequests().filter((r) => r.json.stream === true);
  assert.equal(sent.length, 1);
  assert.equal(sent[0].headers.authorization, "Bearer sk-standin-ui");
  assert.equal(sent[0].json.model, "standin/model-a");
  assert.deepEqual(sent[0].json.messages.at(-1), { role: "user", content: "Hi\nthere" });
  // A new chat gets the provider's title; the header shows the context window's use after the run.
  await page.locator(".chat-list .chat-title", { hasText: "Greeting chat" }).waitFor();
  assert.match(await page.getByTestId("context").innerText(), /^[\d,]+ \/ [\d,]+ tokens$/);

  // Retry makes a second branch; the arrows move between the two answers.
  standin.script(step.text("Second answer"));
  await lastAnswer().getByRole("button", { name: "Retry" }).click();
  await lastAnswer().getByText("Second answer").waitFor();
  await waitIdle();
  const branches = lastAnswer().getByTestId("branches");
  await branches.getByText("2/2").waitFor();
  assert.equal(await branches.getByRole("button", { name: "Next branch" }).isDisabled(), true);
  await branches.getByRole("button", { name: "Previous branch" }).click();
  await lastAnswer().getByTestId("branches").getByText("1/2").waitFor();
  await lastAnswer().getByText(/Hello wörld/).waitFor();
  assert.equal(await lastAnswer().getByRole("button", { name: "Previous branch" }).isDisabled(), true);
  await lastAnswer().getByRole("button", { name: "Next branch" }).click();
  await lastAnswer().getByText("Second answer").waitFor();

  // Stop a running answer: the stream is cut, the partial answer stays, marked as stopped.
  standin.script(step.text("Partial"), step.hold(" more"));
  await composer().fill("Tell me a long story");
  await composer().press("Enter");
  await lastAnswer().getByText("Partial", { exact: false }).waitFor();
  assert.equal(await page.locator("main.app").getAttribute("aria-busy"), "true");
  await page.getByRole("button", { name: "Stop" }).click();
  await waitIdle();
  await lastAnswer().getByText("Stopped.").waitFor();
  await lastAnswer().getByText(/Partial/).waitFor();
  await until(() => standin.closedStreams() > 0, "the provider's stream to be closed");
  assert.equal(standin.closedStreams(), 1, "the provider's stream was closed once");

  // The stopped answer retried: while it runs the keys still reach the page. The Retry clicked is disabled then and
  // the focus fell to the page itself, where typing landed nowhere: the focus is in the message box, Ctrl+, and the
  // sidebar's Settings open Settings, and Stop ends the run.
  standin.script(step.text("Retried"), step.hold(" and more"));
  await lastAnswer().getByRole("button", { name: "Retry" }).click();
  await lastAnswer().getByText("Retried", { exact: false }).waitFor();
  await page.keyboard.type("typed");
  assert.equal(await composer().inputValue(), "typed");
  for (const open of [() => page.keyboard.press("Control+Comma"), () => page.locator(".sidebar").getByRole("button", { name: "Settings" }).click()]) {
    await open();
    await page.getByTestId("settings-window").getByRole("button", { name: "Close settings" }).click();
    await page.getByTestId("settings-window").waitFor({ state: "detached" });
  }
  await page.getByRole("button", { name: "Stop", exact: true }).click();
  await waitIdle();
  await lastAnswer().getByText("Stopped.").waitFor();
  await composer().fill("");

  // A hostile answer renders inert.
  await page.evaluate(() => delete window.__pwned);
  standin.script(
    step.text('<script>window.__pwned = "script"</script>\n\n'),
    step.text('<img src="x" onerror="window.__pwned = \'img\'">\n\n'),
    step.text("[click](javascript:window.__pwned='link') and <a href=\"javascript:alert(1)\" onclick=\"window.__pwned='a'\">raw</a>\n\n"),
    step.text('<svg><animate onbegin="window.__pwned=\'svg\'" attributeName="x" dur="1s"/></svg>\n\n'),
    step.text("```html\n<iframe src=\"javascript:parent.__pwned='frame'\"></iframe>\n```\n\n[safe](https://example.invalid/page)"),
  );
  await composer().fill("Show me tricks");
  await composer().press("Enter");
  await lastAnswer().locator("a", { hasText: "safe" }).waitFor();
  await waitIdle();
  await page.waitForTimeout(300);
  const hostile = lastAnswer().getByTestId("answer");
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  // The code block's header icons are the page's own; no other SVG may come from the answer.
  assert.equal(await hostile.locator("script, iframe, img[onerror], svg:not(.code-header svg), [onclick], [onerror], [onbegin]").count(), 0);
  assert.equal(await hostile.locator('a[href^="javascript"]').count(), 0);
  assert.match(await hostile.innerText(), /<script>window.__pwned = "script"<\/script>/);
  const safe = hostile.locator("a", { hasText: "safe" });
  assert.equal(await safe.getAttribute("target"), "_blank");
  assert.equal(await safe.getAttribute("rel"), "noopener noreferrer");

  // A failed request shows the core's own text with the answer, and the answer stays stored as failed.
  standin.script(step.status(401, '{"error":{"message":"Key refused by the stand-in"}}'));
  await composer().fill("Once more");
  await composer().press("Enter");
  const refused = lastAnswer().locator('[role="alert"]');
  await refused.waitFor();
  await waitIdle();
  assert.match(await refused.innerText(), /Key refused by the stand-in/);
  await page.reload();
  await page.locator(".chat-list .chat-title", { hasText: "Greeting chat" }).click();
  await lastAnswer().locator('[role="alert"]', { hasText: "Key refused by the stand-in" }).waitFor();

  // The trash: a deleted exchange can be restored.
  await page.locator(".message.user", { hasText: "Once more" }).getByRole("button", { name: "Delete" }).click();
  await lastAnswer().locator("a", { hasText: "safe" }).waitFor();
  await page.getByRole("button", { name: "Trash", exact: true }).click();
  const trash = page.getByTestId("trash");
  await trash.getByRole("button", { name: "Restore" }).first().waitFor();
  await trash.getByRole("button", { name: "Restore" }).first().click();
  await page.getByRole("button", { name: "Trash", exact: true }).click();
  await page.locator(".message.user", { hasText: "Once more" }).waitFor();

  // A stored answer holding a line patch's result shows it as a diff: one hunk with one removed and one added line,
  // file text as inert text.
  const hostileLine = '<img src=x onerror="window.__pwned=\'diff\'">';
  const diffText = `--- a/page.html\n+++ b/page.html\n@@ -1,3 +1,3 @@\n <p>\n-${hostileLine}\n+<p>fixed</p>\n </p>\n`;
  const patchChat = { id: "chat-file-diff", title: "Patched file", currentLeafId: "diff-answer", updatedAt: Date.now() };
  await bridge.call("put_message", {
    chat: patchChat,
    message: { id: "diff-question", role: "user", parentId: null, timestamp: Date.now() - 1000, text: "Fix line 2" },
  });
  await bridge.call("put_message", {
    chat: patchChat,
    message: {
      id: "diff-answer", role: "model", parentId: "diff-question", timestamp: Date.now(), status: "complete", text: "Done.",
      toolCalls: [{ id: "call-diff", name: "patch_file_by_line", args: { path: "page.html", edits: [] }, result: diffText }],
    },
  });
  await page.reload();
  await page.locator(".chat-list .chat-title", { hasText: "Patched file" }).click();
  const diffStep = lastAnswer().getByTestId("tool");
  await diffStep.locator("summary").click();
  const diffView = diffStep.getByTestId("diff-view");
  await diffView.waitFor();
  assert.equal(await diffView.getByTestId("diff-hunk").count(), 1);
  assert.equal(await diffView.getByTestId("diff-removed").count(), 1);
  assert.equal(await diffView.getByTestId("diff-added").count(), 1);
  assert.equal(await diffView.getByTestId("diff-removed").locator(".diff-text").innerText(), hostileLine);
  assert.equal(await diffView.locator("img, [onerror]").count(), 0);
  await page.waitForTimeout(200);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
}, { after: [() => standin.close()] });
