// Reading and copying answers in the main window against the real program and a scripted stand-in: a long Markdown
// answer with thoughts, code, math, a table, nested lists and a quote; its code blocks' headers; its thoughts kept
// after a reload; the view following a streaming answer until the person scrolls up; a refused key as one card; the
// context meter; undoing a deletion; and the accessibility check (contrast among it) of the conversation in every
// theme.
// Usage: node conversation.mjs <morvane binary> <built interface folder> <repository root>

import assert from "node:assert/strict";
import { checkAccessibility } from "./accessibility.mjs";
import { browserDriver, chatView, lookAt, SHOWN, startBrowserTest, testHome } from "./browser.mjs";
import { chooseStandIn, pointProvidersAt, startStandIn, step } from "./provider_standin.mjs";

const [morvane, dist, root] = process.argv.slice(2);
const chromium = browserDriver(root, dist);
const { home, env } = testHome("morvane-ui-conversation-");
const standin = await startStandIn({ title: "Reading chat" });
pointProvidersAt(standin, env, root);
const test = await startBrowserTest({ name: "ui_conversation", chromium, morvane, dist, home, env, persistent: true, contextOptions: { viewport: { width: 1280, height: 800 } } });
const { bridge, context } = test;
const page = await test.page();
const { lastAnswer, waitIdle, ask } = chatView(page);
// The view reaches the end of the conversation at some frame. Checked at animation frames: content added by a task
// is put back in view before that frame is painted, so a view that follows is there by the frame after; one that
// stopped following never is.
const atEnd = (why) =>
  page.waitForFunction((shown) => {
    const box = document.querySelector(`${shown} [data-testid="messages"]`);
    return box.scrollHeight - box.scrollTop - box.clientHeight <= 4;
  }, SHOWN, { polling: "raf" }).catch(async () => {
    const away = await page.locator(SHOWN).getByTestId("messages").evaluate((box) => box.scrollHeight - box.scrollTop - box.clientHeight);
    throw new Error(`not at the end ${why}: ${away} px away`);
  });

const CODE = {
  ts: "export function add(a: number, b: number): number {\n  return a + b; // sum\n}",
  python: 'def greet(name):\n    """Say hello."""\n    return f"Hello, {name}!"',
  bash: "for f in *.txt; do\n  wc -l \"$f\"\ndone",
};
const PROSE =
  "The plan starts small: one folder, one test and one person who reads every change before it lands, so that " +
  "what we learn in the first week shapes the second instead of being buried under it. After that the work " +
  "widens to the other folders in the order their owners ask for, and each step keeps the build green.";
const LONG_ANSWER = [
  "# Notes on the plan\n\nSome *emphasis*, **strong words**, `inline code` and math $e^{i\\pi} + 1 = 0$.\n\n",
  PROSE + "\n\n",
  "```ts\n" + CODE.ts + "\n```\n\n",
  "| Name | Value |\n|---|---|\n| alpha | 1 |\n| beta | 2 |\n\n",
  "1. First step\n2. Second step\n   - nested point\n   - another one\n3. Third step, with code:\n\n   ```python\n" +
    CODE.python.split("\n").map((line) => "   " + line).join("\n") + "\n   ```\n\n",
  "- A point\n\n    second paragraph of the point\n\n",
  "> A quote worth keeping,\n> over two lines.\n\n",
  "$$\\sum_{k=1}^{n} k = \\frac{n(n+1)}{2}$$\n\n",
  "```bash\n" + CODE.bash + "\n```\n\nThat is all.",
];

await test.run(async () => {
  await page.goto(bridge.url);
  await chooseStandIn(page, "sk-standin-ui");

  // The long answer streams in small pieces after its thoughts.
  const pieces = LONG_ANSWER.join("").match(/[\s\S]{1,40}/g);
  standin.script(step.thought("Let me think "), step.pause(300), step.thought("about the plan."), ...pieces.map((piece) => step.text(piece)));
  await ask("Write the notes");
  await lastAnswer().getByText("That is all.").waitFor();
  await waitIdle();
  const answer = lastAnswer().getByTestId("answer");

  // Lists keep what belongs to their items: the code under item 3 and the indented second paragraph.
  assert.equal(await answer.locator("ol > li:nth-child(3) .code-block").count(), 1, "the code block stays inside item 3");
  assert.equal(await answer.locator("ol > li:nth-child(2) ul > li").count(), 2);
  const point = answer.locator("ul > li", { hasText: "A point" });
  assert.equal(await point.locator("p").count(), 2);
  assert.match(await point.locator("p").nth(1).innerText(), /^second paragraph of the point$/);
  assert.equal(await answer.locator(".code-block").count(), 3, "three code blocks, no stray indented one");
  assert.equal(await answer.locator(".katex").count(), 2);
  assert.equal(await answer.locator("table td").count(), 4);
  assert.equal(await answer.locator("blockquote").count(), 1);

  // Prose runs at a comfortable measure in the 760 px column: no line of a long paragraph holds more than 80
  // characters, and lines are not starved either.
  const letters = await answer.locator("p", { hasText: "The plan starts small" }).evaluate((paragraph) => {
    const text = paragraph.firstChild;
    const range = document.createRange();
    const perLine = new Map();
    for (let i = 0; i < text.length; i++) {
      range.setStart(text, i);
      range.setEnd(text, i + 1);
      const rect = range.getClientRects()[0];
      if (rect && rect.width > 0) perLine.set(Math.round(rect.top), (perLine.get(Math.round(rect.top)) ?? 0) + 1);
    }
    return [...perLine.values()];
  });
  const longest = Math.max(...letters);
  assert.ok(letters.length >= 4 && longest >= 60 && longest <= 80, `lines of ${letters.join(", ")} characters`);

  // Each code block has its own header: its language, Wrap and Copy, which copies that block only.
  const blocks = answer.locator(".code-block");
  assert.deepEqual(await blocks.locator(".code-language").allInnerTexts(), ["ts", "python", "bash"]);
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: new URL(bridge.url).origin });
  const copy = blocks.nth(1).getByRole("button", { name: "Copy" });
  await copy.click();
  await blocks.nth(1).getByRole("button", { name: "Copied" }).waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), CODE.python + "\n");
  const wrap = blocks.nth(2).getByRole("button", { name: "Wrap" });
  await wrap.click();
  assert.equal(await wrap.getAttribute("aria-pressed"), "true");
  assert.equal(await blocks.nth(2).evaluate((block) => getComputedStyle(block.querySelector("pre")).whiteSpace), "pre-wrap");

  // The thoughts fold under how long they took, and are still there after a reload.
  const thoughts = answer.getByTestId("thoughts");
  assert.match(await thoughts.locator("summary").innerText(), /^Thought for \d+ s$/);
  assert.equal(await thoughts.evaluate((details) => details.open), false);
  await page.reload();
  await page.locator(".chat-list .chat-title", { hasText: "Reading chat" }).click();
  const kept = lastAnswer().getByTestId("thoughts");
  await kept.locator("summary").click();
  await kept.getByText("Let me think about the plan.").waitFor();
  assert.match(await kept.locator("summary").innerText(), /^Thought for \d+ s$/);

  // The context meter shows the real figures once an answer is in.
  const figure = await page.getByTestId("context").innerText();
  assert.match(figure, /^[\d,]+ \/ [\d,]+ tokens$/);
  assert.notEqual(figure.split(" ")[0], "0", figure);

  // Every text readable in every theme, code included.
  await checkAccessibility(page, root, { include: ".conversation" });

  // A long answer: the view stays at the end through every frame and the final rendering, until the person scrolls
  // up; then "Latest" brings it back.
  const paragraphs = Array.from({ length: 60 }, (_, i) => `Paragraph ${i + 1} of a long answer, with enough words to wrap a line or two.\n\n`);
  standin.script(...paragraphs.flatMap((text) => [step.text(text), step.pause(25)]), step.text("The end."));
  await ask("A long one, please");
  for (const n of [10, 25, 40]) {
    await lastAnswer().getByText(`Paragraph ${n} of`).waitFor();
    await atEnd(`while paragraph ${n} streams`);
  }
  await lastAnswer().getByText("The end.").waitFor();
  await waitIdle();
  await page.locator(SHOWN).getByTestId("message-model").last().getByRole("button", { name: "Retry" }).waitFor();
  await atEnd("after the final rendering");
  await page.locator(SHOWN).getByTestId("messages").hover();
  await page.mouse.wheel(0, -600);
  const latest = page.getByRole("button", { name: "Latest" });
  await latest.waitFor();
  await latest.click();
  await latest.waitFor({ state: "detached" });
  await atEnd("after Latest");

  // A refused key: one card on the answer with the provider's words, the fix and the raw text; no toast says it
  // again.
  standin.script(step.status(401, '{"error":{"message":"Invalid API key provided: sk-stan…"}}'));
  await ask("Once more");
  const card = lastAnswer().getByTestId("error-card");
  await card.waitFor();
  await waitIdle();
  assert.equal(await page.getByTestId("error-card").count(), 1);
  assert.equal(await card.locator(".error-title").innerText(), "The provider refused the API key");
  assert.equal(await card.locator(".error-text").innerText(), "Invalid API key provided: sk-stan…");
  await card.getByRole("button", { name: "Open API keys" }).waitFor();
  await card.getByText("Details").click();
  assert.match(await card.locator("details pre").innerText(), /^API Client Error \(401\): /);
  assert.equal(await page.getByTestId("toasts").count(), 0, "no toast repeats the card");
  assert.equal(await page.locator(".error.banner").count(), 0, "no error bar repeats the card");

  // A deleted question comes back with Undo.
  await page.locator(".message.user", { hasText: "Once more" }).getByRole("button", { name: "Delete" }).click();
  await page.locator(".message.user", { hasText: "Once more" }).waitFor({ state: "detached" });
  await page.getByTestId("undo-delete").getByRole("button", { name: "Undo" }).click();
  await page.locator(".message.user", { hasText: "Once more" }).waitFor();

  // Editing a question: the box is as wide as the message column, not the question's bubble.
  const question = page.locator(SHOWN).locator(".message.user").first();
  await question.getByRole("button", { name: "Edit" }).click();
  const box = question.getByLabel("Edit message");
  const [boxWidth, columnWidth] = [(await box.boundingBox()).width, (await question.boundingBox()).width];
  assert.ok(boxWidth >= columnWidth * 0.95, `edit box ${boxWidth} px in a ${columnWidth} px message`);
  await box.press("Escape");

  // A deleted answer's preview in the trash is rendered, not raw Markdown.
  await page.locator(SHOWN).locator(".message.model").first().getByRole("button", { name: "Delete" }).click();
  await page.getByRole("button", { name: "Trash", exact: true }).click();
  const preview = page.getByTestId("trash").locator(".preview", { hasText: "Notes on the plan" });
  await preview.locator("h1", { hasText: "Notes on the plan" }).waitFor();
  assert.ok(!(await preview.innerText()).includes("# Notes"), "no Markdown marks in the preview");

  // A long stored chat opens at its last answer and is still there once every answer is drawn; scrolled up, the
  // message at the top of the view stays where it is while the ones around it are laid out for the first time.
  const long = { id: "chat-long", title: "A long chat", updatedAt: Date.now(), agentMode: "regular" };
  const lines = (k) => Array.from({ length: 12 + (k % 5) * 6 }, (_, line) => `step_${k}(${line});`).join("\n");
  let parentId = null;
  for (let k = 0; k < 40; k++) {
    const question = { id: `long-q${k}`, role: "user", parentId, timestamp: 1000 + k * 2, text: `Question ${k}` };
    await bridge.call("put_message", { chat: { ...long, currentLeafId: question.id }, message: question });
    const text = `Answer ${k} begins.\n\n| a | b |\n|---|---|\n| ${k} | ${k * 2} |\n\n\`\`\`c\n${lines(k)}\n\`\`\`\n\n###### End of answer ${k}.`;
    const reply = { id: `long-a${k}`, role: "model", parentId: question.id, timestamp: 1001 + k * 2, status: "complete", model: "standin/model-a",
                    text, thoughts: [{ turn: 1, text: `Thinking about ${k}.` }], thinkingMs: 1500, thoughtTurns: [1] };
    await bridge.call("put_message", { chat: { ...long, currentLeafId: reply.id }, message: reply });
    parentId = reply.id;
  }
  await page.reload();
  await page.locator(".chat-list .chat-title", { hasText: "A long chat" }).click();
  await lastAnswer().getByText("End of answer 39.").waitFor();
  await atEnd("once the long chat opened");
  await page.waitForFunction((shown) => document.querySelectorAll(`${shown} .messages .markdown h6`).length === 40, SHOWN);
  await atEnd("once every answer of the long chat is drawn");
  await page.locator(SHOWN).getByTestId("messages").hover();
  await page.mouse.wheel(0, -600);
  await page.getByRole("button", { name: "Latest" }).waitFor();
  // The code of the answers drawn out of sight as the chat opened is highlighted once it comes near the view, its
  // text unchanged; the answer in view has its code highlighted as it is drawn.
  const code = (k) => page.locator(`.message[data-id="long-a${k}"] pre code`);
  assert.ok((await code(39).locator("span").count()) > 0, "the code in view is highlighted");
  const plain = await code(0).textContent();
  assert.equal(await code(0).locator("span").count(), 0, "the code far out of sight is left for later");
  await page.locator(SHOWN).getByTestId("messages").evaluate((box) => (box.scrollTop = 0));
  await code(0).locator("span").first().waitFor();
  assert.equal(await code(0).textContent(), plain);
  await lookAt(page, "long-chat-top");
  const frames = (count) => page.evaluate((count) => new Promise((done) => {
    const next = () => (--count ? requestAnimationFrame(next) : done());
    requestAnimationFrame(next);
  }), count);
  // The message the view's top edge falls in, and where it stands.
  const topMessage = () => page.locator(SHOWN).getByTestId("messages").evaluate((box) => {
    const top = box.getBoundingClientRect().top;
    const read = [...box.querySelectorAll(".message")].find((message) => message.getBoundingClientRect().bottom > top);
    return { id: read.dataset.id, at: read.getBoundingClientRect().top - top };
  });
  // The view scrolls by whole pixels, so a message laid out at a fraction of one may stand half a pixel either side
  // of its place: within a pixel is in place, and the place must not drift however many layouts follow.
  for (const share of [0.5, 0.2]) {
    await page.locator(SHOWN).getByTestId("messages").evaluate((box, share) => (box.scrollTop = box.scrollHeight * share), share);
    await frames(3);
    const seen = await topMessage();
    await frames(20);
    const now = await topMessage();
    assert.ok(now.id === seen.id && Math.abs(now.at - seen.at) <= 1,
              `the message read stays in place at ${share * 100} % of the chat: ${JSON.stringify(seen)} then ${JSON.stringify(now)}`);
  }

  // Switching between two stored chats never shows the welcome, not even for a frame: until a chat's messages are
  // drawn it keeps its own title, and the welcome is for a chat that is empty.
  await page.evaluate(() => {
    window.welcomes = 0;
    const welcome = (node) => node.nodeType === 1 && (node.matches('[data-testid="welcome"]') || node.querySelector('[data-testid="welcome"]'));
    new MutationObserver((records) => {
      for (const record of records) window.welcomes += [...record.addedNodes].filter(welcome).length;
    }).observe(document.body, { childList: true, subtree: true });
  });
  for (const [title, last] of [["Reading chat", "Write the notes"], ["A long chat", "Question 39"], ["Reading chat", "Write the notes"], ["A long chat", "Question 39"]]) {
    await page.locator(".chat-list .chat-title", { hasText: title }).click();
    assert.equal(await page.locator(".chat-header h1").innerText(), title, "the chat's own title shows at once");
    await page.locator(".message.user", { hasText: last }).waitFor();
    await page.getByTestId("chat-loading").waitFor({ state: "detached" });
    // A chat opened again, the long one left scrolled up, opens at its end as a chat opened the first time does.
    await atEnd(`once ${title} opened again`);
  }
  await lookAt(page, "long-chat-again");
  assert.equal(await page.evaluate(() => window.welcomes), 0, "the welcome showed while a stored chat opened");

  // The connection lost three times, then found again: the answer says so in plain words with the attempt, the core's
  // own text one click away and Stop beside it, and goes on once the provider answers.
  for (let lost = 0; lost < 3; lost++) standin.script(step.drop());
  standin.script(step.text("Back again."));
  await ask("Are you there?");
  const retry = page.getByTestId("retry-status");
  await retry.getByText("Connection to OpenRouter AI lost. Trying again in 2 s (attempt 3).", { exact: true }).waitFor();
  await retry.getByRole("button", { name: "Stop" }).waitFor();
  await retry.getByRole("button", { name: "Details" }).click();
  await page.getByTestId("retry-details").filter({ hasText: /^Network error: .*\. Retrying in \d+s\.\.\.$/s }).waitFor();
  await lookAt(page, "retry");
  await lastAnswer().getByText("Back again.").waitFor();
  await waitIdle();
  assert.equal(await retry.count(), 0);
}, { after: [() => standin.close()] });
