// Rendering a long streamed answer in the interface: the built page in headless Chromium, through the test bridge
// and the real program, receives an answer of about 100,000 tokens (paragraphs, lists, code, math) from the
// scripted stand-in, paced like a fast provider. The page records the time between animation frames and every
// long task; the worst frame should stay under 50 ms. Run by hand, not by CTest:
//   node bench/ui_stream_render.mjs <morvane binary> <built interface folder> [tokens]
// e.g. node bench/ui_stream_render.mjs build/src/app/morvane build/src/shell/ui-dist

import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { rememberPin, startBridge } from "../tests/ui/bridge.mjs";
import { startStandIn, step } from "../tests/ui/provider_standin.mjs";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const [morvane, dist, tokenArg] = process.argv.slice(2);
const targetTokens = Number(tokenArg ?? 100000);
const require = createRequire(import.meta.url);
const { chromium } = require(join(root, "tests/npm/node_modules/playwright-core"));
const { get_encoding } = require(join(root, "tests/npm/node_modules/tiktoken"));
const encoder = get_encoding("cl100k_base");

// The answer: varied Markdown blocks until the token count is reached.
const blocks = [
  (i) => `## Section ${i}\n\nThis paragraph explains step ${i} of the plan with *emphasis*, **strong words**, \`inline code\` and a link to [the docs](https://example.invalid/${i}). It goes on for a while so that the paragraph is long enough to wrap over several lines in the chat view, as real answers do.\n\n`,
  (i) => `- item ${i}.1 with some words\n- item ${i}.2 with \`code\`\n- item ${i}.3 ends the list\n\n`,
  (i) => "```cpp\n" + `int step_${i}(int value) {\n  // a comment\n  return value * ${i} + 1;\n}\n` + "```\n\n",
  (i) => `The cost grows as $O(n \\log n)$ for ${i} items, and in full:\n\n$$\\sum_{k=1}^{${i}} k = \\frac{${i}(${i}+1)}{2}$$\n\n`,
  (i) => `| column | value ${i} |\n|---|---|\n| a | ${i * 2} |\n| b | ${i * 3} |\n\n`,
];
let answer = "";
let tokens = 0;
let lastSection = 0;
for (let i = 0; tokens < targetTokens; i++) {
  if (i % blocks.length === 0) lastSection = i;
  const block = blocks[i % blocks.length](i);
  answer += block;
  tokens += encoder.encode(block).length;
}
encoder.free();

// Streamed in pieces of about 16 tokens (64 characters), 4 ms apart, which is far faster than a provider writes.
const pieces = [];
for (let at = 0; at < answer.length; at += 64) pieces.push(answer.slice(at, at + 64));
const steps = [];
pieces.forEach((piece, index) => {
  steps.push(step.text(piece));
  if (index % 2 === 1) steps.push(step.pause(8));
});

const home = mkdtempSync(join(tmpdir(), "morvane-ui-bench-"));
const standin = await startStandIn({ title: "Bench" });
const env = {
  PATH: process.env.PATH ?? "/usr/bin:/bin",
  HOME: home,
  XDG_DATA_HOME: join(home, "data"),
  XDG_STATE_HOME: join(home, "state"),
  MORVANE_CONNECTIVITY_TARGETS: "127.0.0.1:9",
};
for (const file of readdirSync(join(root, "src/providers/catalog/providers"))) {
  const id = /^id:\s*(\S+)/m.exec(readFileSync(join(root, "src/providers/catalog/providers", file), "utf8"))?.[1];
  if (id) env["MORVANE_BASE_URL_" + id.toUpperCase().replace(/[^A-Z0-9]/g, "_")] = standin.baseUrl(id);
}
if (!existsSync(join(dist, "index.html"))) throw new Error(`no built interface in ${dist}`);
const bridge = await startBridge({ morvane, dist, env });
const context = await chromium.launchPersistentContext(join(home, "browser"), {
  executablePath: process.env.MORVANE_CHROMIUM ?? "/usr/bin/chromium",
  headless: true,
  viewport: { width: 1280, height: 800 },
  args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--no-first-run", "--disable-sync"],
});
try {
  await rememberPin(context);
  const page = context.pages()[0] ?? (await context.newPage());
  page.on("pageerror", (error) => console.log("page error:", String(error)));
  await page.goto(bridge.url);
  await page.locator("select").first().selectOption("openrouter");
  await page.getByLabel("API key").fill("sk-bench");
  await page.getByRole("button", { name: "Save key" }).click();
  await page.locator('select option[value="openrouter/standin/model-a"]').waitFor({ state: "attached" });
  await page.locator("select").nth(1).selectOption("openrouter/standin/model-a");

  // The message is typed before frames are counted: the driver's first look-up of a field evaluates its own
  // helper script in the page, which is no work of the interface.
  await page.getByLabel("Message", { exact: true }).fill("Write the long report");
  standin.script(...steps);
  await page.evaluate((debug) => {
    const frames = [];
    const tasks = [];
    let last = performance.now();
    const tick = (now) => {
      frames.push(now - last);
      last = now;
      if (!window.__benchStop) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
    new PerformanceObserver((list) => list.getEntries().forEach((entry) => tasks.push(entry.duration))).observe({ type: "longtask" });
    const loaf = [];
    if (debug) new PerformanceObserver((list) => list.getEntries().forEach((e) => loaf.push({ d: e.duration, t: e.startTime, s: e.scripts.map((x) => [x.invoker, x.sourceFunctionName, x.duration, x.forcedStyleAndLayoutDuration]) }))).observe({ type: "long-animation-frame" });
    window.__bench = { frames, tasks, loaf };
  }, Boolean(process.env.BENCH_DEBUG));
  const started = Date.now();
  // The field has the focus from typing; a bare key press needs no look-up in the page.
  await page.keyboard.press("Enter");
  // Cheap checks twice a second: the driver's own role queries over a large page would cost frames themselves.
  const idle = () => !document.querySelector(".composer .stop");
  await page.waitForFunction(() => document.querySelector(".composer .stop"), null, { polling: 100 });
  await page.waitForFunction(idle, null, { polling: 500, timeout: 600000 });
  const seconds = (Date.now() - started) / 1000;
  // The last blocks may still be rendering over the next frames.
  await page.waitForFunction((last) => document.querySelector('[data-testid="messages"]')?.textContent?.includes(last), `Section ${lastSection}`, { timeout: 60000, polling: 500 }).catch(() => {});
  const result = await page.evaluate(() => {
    window.__benchStop = true;
    return window.__bench;
  });
  if (process.env.BENCH_DEBUG) {
    // Where the long frames went: script by entry point, the rest is style, layout and paint.
    const by = {};
    let total = 0;
    for (const e of result.loaf) {
      total += e.d;
      for (const [invoker, , d] of e.s) by[invoker] = (by[invoker] ?? 0) + d;
    }
    console.log(`long frames: ${result.loaf.length}, ${total.toFixed(0)} ms; script: ${JSON.stringify(Object.fromEntries(Object.entries(by).map(([k, v]) => [k, Math.round(v)])))}`);
    const worst = [...result.loaf].sort((a, b) => b.d - a.d).slice(0, 5);
    console.log("worst long frames (ms, at ms, scripts):", JSON.stringify(worst.map((e) => [Math.round(e.d), Math.round(e.t), e.s.map(([k, , d]) => [k, Math.round(d)])])));
  }
  const frames = result.frames.slice(1).sort((a, b) => a - b);
  const at = (q) => frames[Math.min(frames.length - 1, Math.floor(q * frames.length))];
  const shown = await page.locator('[data-testid="message-model"]').last().evaluate((node) => node.textContent);
  console.log(`answer: ${tokens} tokens, ${answer.length} characters, ${pieces.length} pieces, streamed in ${seconds.toFixed(1)} s`);
  console.log(`frames: ${frames.length}, median ${at(0.5).toFixed(1)} ms, p99 ${at(0.99).toFixed(1)} ms, worst ${frames[frames.length - 1].toFixed(1)} ms`);
  console.log(`long tasks (over 50 ms): ${result.tasks.length}${result.tasks.length ? ", longest " + Math.max(...result.tasks).toFixed(1) + " ms" : ""}`);
  console.log(`whole answer shown: ${shown.includes("Section " + lastSection) ? "yes" : "NO"}`);
  if (process.env.BENCH_DEBUG) console.log(JSON.stringify(shown.slice(-300)), JSON.stringify(answer.slice(-300)), shown.length, answer.length);
} finally {
  await context.close();
  await bridge.close();
  await standin.close();
  rmSync(home, { recursive: true, force: true });
}
