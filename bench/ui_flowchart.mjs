// The flowchart panel on a large tree: a chat of 10,000 messages with 1,000 branches, stored through the real
// program, drawn by the built page in headless Chromium through the test bridge. Prints, side by side:
//   - the layout command alone (`get_flowchart_layout`, through the bridge, median of 5), the anchor;
//   - the panel's first paint: from opening its route to the frame after the first node is drawn (median of 5);
//   - frame times while the view pans down the whole tree and back at 60 px a frame (median, p99, worst).
// Run by hand, not by CTest:
//   node bench/ui_flowchart.mjs <morvane binary> <built interface folder>
// e.g. node bench/ui_flowchart.mjs build/src/app/morvane build/src/shell/ui-dist

import { rmSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { rememberPin, startBridge } from "../tests/ui/bridge.mjs";
import { browserDriver, launchOptions, testHome } from "../tests/ui/browser.mjs";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const [morvane, dist] = process.argv.slice(2);
const chromium = browserDriver(root, dist);
const { home, env } = testHome("morvane-flowchart-bench-");

// A spine of 9,000 messages (question, answer, …) and 1,000 side branches of one message each, hung under every
// ninth message of the spine: 10,000 messages, 1,001 leaves.
const SPINE = 9000;
const BRANCHES = 1000;
const messages = [];
for (let i = 0; i < SPINE; i++) {
  messages.push({ id: `m${i}`, role: i % 2 ? "model" : "user", parentId: i ? `m${i - 1}` : null, timestamp: i * 10,
                  text: `message ${i} ` + "lorem ipsum ".repeat(8), ...(i % 2 ? { status: "complete" } : {}) });
}
for (let b = 0; b < BRANCHES; b++) {
  const under = b * 9;
  messages.push({ id: `b${b}`, role: under % 2 ? "user" : "model", parentId: `m${under}`, timestamp: under * 10 + 5,
                  text: `branch ${b}`, ...(under % 2 ? {} : { status: "complete" }) });
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const bridge = await startBridge({ morvane, dist, env });
const browser = await chromium.launch(launchOptions);
try {
  await bridge.call("put_chat", { chat: { id: "big", title: "Big tree", updatedAt: 1, currentLeafId: `m${SPINE - 1}`, messages } });
  const layouts = [];
  let nodes = 0;
  for (let run = 0; run < 5; run++) {
    const start = performance.now();
    const layout = await bridge.call("get_flowchart_layout", { chatId: "big" });
    layouts.push(performance.now() - start);
    nodes = layout.entries.length;
  }

  const context = await browser.newContext({ viewport: { width: 960, height: 800 } });
  await rememberPin(context);
  const page = await context.newPage();
  const url = `${bridge.url}#/flowchart-window?chat=big`;
  const paints = [];
  for (let run = 0; run < 5; run++) {
    await page.goto("about:blank");
    const start = Date.now();
    await page.goto(url);
    await page.waitForFunction(() => document.querySelector('[data-testid="flowchart-node"]') &&
      new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(true)))), null, { polling: "raf", timeout: 120000 });
    paints.push(Date.now() - start);
  }

  const frames = await page.evaluate(async () => {
    const view = document.querySelector(".flowchart-view");
    const times = [];
    let last = performance.now();
    const step = (delta) => new Promise((done) => requestAnimationFrame((now) => {
      times.push(now - last);
      last = now;
      view.scrollTop += delta;
      done();
    }));
    const end = view.scrollHeight - view.clientHeight;
    while (view.scrollTop < end - 1) await step(60);
    while (view.scrollTop > 0) await step(-60);
    return times.slice(1);
  });
  const sorted = [...frames].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  console.log(`tree: ${messages.length} messages, ${BRANCHES} branches; layout answered ${nodes} nodes`);
  console.log(`layout command alone (through the bridge), median of 5: ${median(layouts).toFixed(0)} ms`);
  console.log(`panel first paint (route opened to first nodes drawn), median of 5: ${median(paints).toFixed(0)} ms`);
  console.log(`panning ${frames.length} frames: median ${at(0.5).toFixed(1)} ms, p99 ${at(0.99).toFixed(1)} ms, worst ${sorted.at(-1).toFixed(1)} ms`);
  await context.close();
} finally {
  await browser.close();
  await bridge.close();
  rmSync(home, { recursive: true, force: true });
}
