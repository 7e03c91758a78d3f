// Opening and leaving a long stored chat with agent steps, in the desktop window against Chromium: the same built
// interface, the same database and the same probe (bench/chat_open_probe.js: a click on the chat in the list, then
// the frame that drew the first paragraph of an answer and the one that drew the whole chat; then a one-message chat,
// the long one again and the short one again, each a switch between chats opened once). Chromium runs the page
// headless through the test bridge against `morvane --headless`; the window is the real application in a real GTK
// window on a private X server (bench_chat_open_window under xvfb-run). Each run is a fresh page load (a fresh
// program for the window), so the first opening is a first one; the two sides alternate. Prints the medians of each
// side, the window / Chromium ratio of each figure, and the load average beside them. Run by hand, not by CTest:
//   node bench/chat_open.mjs <build folder> [runs] [exchanges]
// e.g. taskset -c 0,1 node bench/chat_open.mjs build 5

import { spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { loadavg, tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { rememberPin, startBridge } from "../tests/ui/bridge.mjs";

const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const [buildArg, runsArg, exchangesArg] = process.argv.slice(2);
const build = resolve(buildArg ?? "build");
const runs = Number(runsArg ?? 5);
const exchanges = Number(exchangesArg ?? 60);
const morvane = join(build, "src/app/morvane");
const dist = join(build, "src/shell/ui-dist");
const windowBench = join(build, "bench/bench_chat_open_window");
const require = createRequire(import.meta.url);
const { chromium } = require(join(root, "tests/npm/node_modules/playwright-core"));
for (const needed of [morvane, join(dist, "index.html"), windowBench])
  if (!existsSync(needed)) throw new Error(`missing ${needed}: build first`);

const TITLE = "Refactoring the storage layer";
const SHORT = "A short question";
// CHAT_OPEN_LAYOUT=1: the probe also forces and times the style and layout each callback leaves (see the probe).
const layout = process.env.CHAT_OPEN_LAYOUT ? "const LAYOUT = true;\n" : "";
const probe = layout + `const TITLE = ${JSON.stringify(TITLE)}, SHORT = ${JSON.stringify(SHORT)}, MARKERS = ${exchanges};\n` +
  readFileSync(join(root, "bench/chat_open_probe.js"), "utf8");

// An agent answer as the interface stores it: thoughts, a first turn's text, two tool calls with their results, then
// the answer proper (paragraphs, a list, code, a table), closed by a sixth-level heading the probe counts.
function answer(k) {
  const lead = `Let me look at \`src/storage/part_${k}.cpp\` and where it is used first.`;
  const code = Array.from({ length: 40 }, (_, line) => `  int value_${line} = compute(${k}, ${line}); // step ${line}`).join("\n");
  const body = [
    `## Step ${k}: what changes`,
    `The function \`load_part_${k}\` reads every row twice: once to count and once to copy. This paragraph explains why that costs time on a large database, what the new reading does instead, and which callers must change with it, as a real answer does over several lines of the column.`,
    `- the count comes from the index of part ${k}\n- the rows are copied once, in order\n- callers keep the same signature`,
    "```cpp\n" + `int load_part_${k}(Connection& db) {\n${code}\n  return 0;\n}\n` + "```",
    `| before | after |\n|---|---|\n| two passes | one pass |\n| ${k * 3} ms | ${k} ms |`,
    `After this change the tests of part ${k} still pass, and the benchmark of the reading is about ${k % 5 + 2} times faster. **Next** I will look at part ${k + 1}.`,
    `###### end ${k}`,
  ].join("\n\n");
  const text = `${lead}\n\n${body}`;
  const source = Array.from({ length: 80 }, (_, line) => `${line + 1}\tint part_${k}_line_${line}(int x) { return x + ${line}; }`).join("\n");
  return {
    text,
    textBoundaries: [{ turn: 1, len: Buffer.byteLength(lead + "\n\n") }],
    toolCalls: [
      { id: `read-${k}`, name: "read_file", args: { path: `src/storage/part_${k}.cpp` }, result: source, turn: 1 },
      { id: `grep-${k}`, name: "search_files", args: { pattern: `load_part_${k}`, path: "src" }, result: `src/app/main.cpp:${k}: load_part_${k}(db);`, turn: 1 },
    ],
    thoughts: [{ turn: 1, text: `The reading of part ${k} may be the slow one; read it before changing anything.` }],
    thinkingMs: 2300,
    thoughtTurns: [1],
  };
}

async function seed(bridge) {
  const chat = { id: "chat-long", title: TITLE, updatedAt: Date.now(), agentMode: "single" };
  const began = Date.now() - exchanges * 120000;
  let parentId = null;
  for (let k = 0; k < exchanges; k++) {
    const question = { id: `q${k}`, role: "user", parentId, timestamp: began + k * 120000, text: `Now part ${k}: make its reading faster.` };
    await bridge.call("put_message", { chat: { ...chat, currentLeafId: question.id }, message: question });
    const reply = { id: `a${k}`, role: "model", parentId: question.id, timestamp: began + k * 120000 + 60000, status: "complete",
      model: "gemini-2.5-flash", ...answer(k) };
    await bridge.call("put_message", { chat: { ...chat, currentLeafId: reply.id }, message: reply });
    parentId = reply.id;
  }
  const short = { id: "chat-short", title: SHORT, updatedAt: Date.now() - 1000, agentMode: "regular" };
  const question = { id: "short-q", role: "user", parentId: null, timestamp: began, text: "What does the storage layer hold?" };
  await bridge.call("put_message", { chat: { ...short, currentLeafId: question.id }, message: question });
  const reply = { id: "short-a", role: "model", parentId: question.id, timestamp: began + 1000, status: "complete", model: "gemini-2.5-flash",
                  text: "The chats, their messages and the checkpoints, in one SQLite file." };
  await bridge.call("put_message", { chat: { ...short, currentLeafId: reply.id }, message: reply });
}

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const load = () => loadavg()[0].toFixed(1);

const home = mkdtempSync(join(tmpdir(), "morvane-chat-open-"));
const env = {
  PATH: process.env.PATH ?? "/usr/bin:/bin",
  HOME: home,
  XDG_DATA_HOME: join(home, "data"),
  XDG_STATE_HOME: join(home, "state"),
  XDG_CONFIG_HOME: join(home, "config"),
  XDG_CACHE_HOME: join(home, "cache"),
  MORVANE_CONNECTIVITY_TARGETS: "127.0.0.1:9",
};
const browser = await chromium.launch({
  executablePath: process.env.MORVANE_CHROMIUM ?? "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--no-first-run", "--disable-sync"],
});
const probeFile = join(home, "probe.js");
writeFileSync(probeFile, layout + readFileSync(join(root, "bench/chat_open_probe.js"), "utf8"));
const figures = { chromium: [], window: [] };
const loads = [];
try {
  let bridge = await startBridge({ morvane, dist, env });
  await seed(bridge);
  for (let run = 0; run < runs; run++) {
    loads.push(load());
    // Chromium: a fresh page of the same size as the window's, on the bridge.
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    await rememberPin(context);
    const page = await context.newPage();
    await page.goto(bridge.url);
    figures.chromium.push(await page.evaluate(`(async () => {\n${probe}\n})()`));
    await context.close();
    await bridge.close();

    // The window: a fresh program on the same data, with the bridge's program stopped.
    const window = spawnSync("xvfb-run", ["-a", "-s", "-screen 0 1600x1200x24", windowBench, probeFile, TITLE, SHORT, String(exchanges)],
      { env: { ...env, WEBKIT_DISABLE_COMPOSITING_MODE: "1", GDK_BACKEND: "x11", NO_AT_BRIDGE: "1" }, encoding: "utf8", timeout: 300000 });
    const line = (window.stdout ?? "").split("\n").find((text) => text.startsWith("{"));
    if (!line) throw new Error(`the window gave no figures:\n${window.stdout}\n${(window.stderr ?? "").slice(-3000)}`);
    figures.window.push(JSON.parse(line));
    bridge = await startBridge({ morvane, dist, env });
  }
  await bridge.close();
} finally {
  await browser.close();
  if (process.env.CHAT_OPEN_KEEP) console.log("kept", home);
  else rmSync(home, { recursive: true, force: true });
}

const each = (side, key) => figures[side].map((row) => Math.round(row[key]));
console.log(`opening a stored chat of ${exchanges} exchanges with agent steps, ${runs} runs per side alternated, load average ${loads.join(", ")} (now ${load()})`);
for (const [key, what] of [["first", "first opening: first paragraph painted"], ["all", "first opening: whole chat painted"],
                           ["leave", "leaving it for a one-message chat: its answer painted"], ["again", "second opening: first paragraph painted"],
                           ["againAll", "second opening: whole chat painted"], ["back", "the one-message chat again: its answer painted"]]) {
  const window = median(each("window", key));
  const browserFigure = median(each("chromium", key));
  console.log(`  ${what}: window ${window} ms (${each("window", key).join(", ")}), Chromium ${browserFigure} ms (${each("chromium", key).join(", ")}), ratio ${(window / browserFigure).toFixed(1)}`);
}
// The goal's "no frame over 100 ms" holds for every run, so each run's longest frame is shown, not only the last's:
// its length, then when it ended (ms from the click), the page's script in it and the messages and blocks drawn by then.
const longest = (parts) => parts.reduce((most, part) => (part[1] > (most?.[1] ?? -1) ? part : most), null);
const told = (part) => (part ? `${part[1]} (at ${part[0]}: ${part[2]}+${part[3]}+${part[4]} ms of script, ${part[6]} messages, ${part[7]} blocks)` : "none");
for (const side of ["window", "chromium"])
  console.log(`  ${side}, longest frame of each run: first opening ${figures[side].map((row) => told(longest(row.parts))).join(", ")}; ` +
    `second opening ${figures[side].map((row) => Math.max(0, ...row.againFrames)).join(", ")} ms`);
for (const side of ["window", "chromium"]) {
  const { calls } = figures[side].at(-1);
  const sum = (rows, index) => rows.reduce((total, row) => total + row[index], 0);
  for (const [opening, frames, parts] of [["first opening", "frames", "parts"], ["second opening", "againFrames", "againParts"]].map(
         ([what, frames, parts]) => [what, figures[side].at(-1)[frames], figures[side].at(-1)[parts]])) {
    const longest = [...frames].sort((a, b) => b - a).slice(0, 8);
    const over = parts.filter(([, gap]) => gap > 50);
    console.log(`  ${side}, last run, ${opening}: ${frames.length} frames, longest ${longest.join(", ")} ms, ` +
      `${frames.filter((gap) => gap > 50).reduce((total, gap) => total + gap, 0)} ms in frames over 50 ms; the page's script (frame callbacks, ` +
      `timers, resize observers) ${sum(parts, 2)}, ${sum(parts, 3)}, ${sum(parts, 4)} ms of ${sum(parts, 1)} ms of frames; frames over 50 ms ` +
      `(ms from the click: gap = script in frame callbacks + timers + observers${layout ? " + forced style and layout" : ""}, messages, blocks): ` +
      over.map(([at, gap, frame, timers, observers, style, messages, blocks, height]) =>
        `${at}: ${gap} = ${frame}+${timers}+${observers}${layout ? `+${style}` : ""} ${messages} ${blocks}${layout ? ` ${height}px` : ""}`).join("; "));
  }
  if (calls.length) {
    const by = new Map();
    for (const [command, at, took, size] of calls) {
      const seen = by.get(command) ?? { count: 0, at, end: 0, took: 0, size: 0 };
      by.set(command, { count: seen.count + 1, at: Math.min(seen.at, at), end: Math.max(seen.end, at + took), took: seen.took + took, size: seen.size + size });
    }
    console.log(`  ${side}, bridge calls (count, first at, last answered at, summed ms, answer characters): ` +
      [...by].map(([command, c]) => `${command} ${c.count}× ${c.at}–${c.end} ms Σ${c.took} ms ${c.size} ch`).join("; "));
  }
}
