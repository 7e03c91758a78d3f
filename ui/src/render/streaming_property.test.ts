import { describe, expect, it } from "vitest";
import { renderMarkdown } from "./markdown";
import { StreamingMarkdown, loadRenderer } from "./streaming";

// Random Markdown documents streamed in random pieces: whatever the renderer has finished at any step is the start
// of the whole text's rendering, and once the stream ends the page holds exactly that rendering.

function random(seed: number) {
  let state = seed >>> 0;
  return () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

type Random = () => number;
const pick = <T,>(next: Random, items: T[]): T => items[Math.floor(next() * items.length)];

const WORDS = ["alpha", "**bold**", "*it*", "`code`", "$x^2$", "[link](https://example.invalid)", "beta", "1.", "-", "gamma"];
const sentence = (next: Random) => Array.from({ length: 1 + Math.floor(next() * 6) }, () => pick(next, WORDS)).join(" ");
const indent = (text: string, by: string) => text.split("\n").map((line) => (line ? by + line : line)).join("\n");

// One block at `depth` levels of list nesting; list items hold paragraphs, code and nested lists, separated by blank
// lines (loose) or not (tight).
function block(next: Random, depth = 0): string {
  const kind = Math.floor(next() * (depth > 1 ? 6 : 10));
  switch (kind) {
    case 0:
    case 1:
      return sentence(next) + (next() < 0.3 ? "\n" + sentence(next) : "");
    case 2:
      return `${"#".repeat(1 + Math.floor(next() * 3))} ${sentence(next)}`;
    case 3: {
      const fence = pick(next, ["```", "~~~", "````"]);
      const body = Array.from({ length: 1 + Math.floor(next() * 3) }, () => pick(next, ["int a = 1;", "", "  nested();", "# not a heading", "- not a list"]));
      return `${fence}${pick(next, ["", "cpp", "python"])}\n${body.join("\n")}\n${fence}`;
    }
    case 4:
      return "$$\n" + pick(next, ["a + b", "\\sum_k k", "x\n\ny"]) + "\n$$";
    case 5:
      return `> ${sentence(next)}` + (next() < 0.5 ? `\n>\n> ${sentence(next)}` : "");
    case 6:
      return `| a | b |\n|---|---|\n| ${sentence(next)} | 1 |`;
    case 7:
      return "    indented code\n" + (next() < 0.5 ? "\n    after a blank line" : "    more");
    default: {
      const ordered = next() < 0.4;
      const loose = next() < 0.5;
      const items = Array.from({ length: 1 + Math.floor(next() * 3) }, (_, i) => {
        const marker = ordered ? `${i + 1}. ` : "- ";
        const pad = " ".repeat(marker.length);
        let item = marker + sentence(next);
        for (let k = Math.floor(next() * 3); k > 0; k--) item += "\n\n" + indent(block(next, depth + 1), pad);
        return item;
      });
      return items.join(loose ? "\n\n" : "\n");
    }
  }
}

function documentOf(next: Random): string {
  const blocks = Array.from({ length: 2 + Math.floor(next() * 8) }, () => block(next));
  if (next() < 0.05) blocks.push("[ref]: https://example.invalid/ref");
  return blocks.map((b) => b + pick(next, ["\n\n", "\n\n", "\n\n\n", "\n"])).join("").replace(/\n+$/, next() < 0.5 ? "\n" : "");
}

// The serialised HTML of what the view holds: its finished blocks, then its open one.
function finishedHtml(container: HTMLElement) {
  return [...container.firstElementChild!.querySelectorAll(":scope > div > div")].map((block) => block.innerHTML).join("");
}

describe("streaming rendering", () => {
  it("equals the whole text's rendering at every step, for random documents in random pieces", async () => {
    await loadRenderer();
    const next = random(20261215);
    let finishedBlocks = 0;
    for (let run = 0; run < 25; run++) {
      const text = documentOf(next);
      const whole = document.createElement("div");
      whole.innerHTML = renderMarkdown(text);
      const expected = whole.innerHTML;
      const container = document.createElement("div");
      const view = new StreamingMarkdown(container, { request: () => {} }, undefined, { ms: Infinity, now: () => 0 });
      for (let at = 0; at < text.length; ) {
        const size = 1 + Math.floor(next() * 100);
        view.append(text.slice(at, at + size));
        at += size;
        view.step();
        const finished = finishedHtml(container);
        if (!expected.startsWith(finished)) expect({ text, finished }).toEqual({ text, finished: expected });
      }
      view.flush();
      finishedBlocks += container.firstElementChild!.querySelectorAll(":scope > div > div").length;
      expect({ text, html: finishedHtml(container) + container.lastElementChild!.innerHTML }).toEqual({ text, html: expected });
    }
    // The documents were cut into blocks, not rendered whole at each step.
    expect(finishedBlocks).toBeGreaterThan(25);
  }, 120000);
});
