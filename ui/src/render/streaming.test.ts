import { describe, expect, it } from "vitest";
import { renderMarkdown } from "./markdown";
import { RenderedBlocks, SharedFrames, StreamingMarkdown, loadRenderer, stableEnd } from "./streaming";

const manual = { request: () => {} };
// Where a test counts what rendering costs, no block is taken from an earlier rendering.
const nothingKept = () => new RenderedBlocks(0);

function normalized(html: string) {
  const root = document.createElement("div");
  root.innerHTML = html;
  return root.textContent!.replace(/\s+/g, " ").trim();
}

describe("stableEnd", () => {
  it.each([
    ["no blank line", "one\ntwo\n", 0],
    ["after a paragraph", "one\n\ntwo\n", 5],
    ["the next line still being written", "one\n\ntwo", 0],
    ["blank line inside a fence", "```\na\n\nb\n", 0],
    ["after a closed fence", "```\na\n\nb\n```\n\nc\n", 14],
    ["a fence closed by a longer one", "```\na\n````\n\nc\n", 12],
    ["blank line inside a math block", "$$\na\n\nb\n", 0],
    ["an indented continuation of a list item", "- a\n\n    b\n", 0],
    ["a loose list's next item", "- a\n\n- b\n\n1. c\n", 0],
    ["after a list", "- a\n\n  b\n\nc\n", 10],
    ["a link definition", "[a][x]\n\n[x]: https://example.invalid\n", -1],
  ])("%s", (_name, text, end) => {
    expect(stableEnd(text, 0)).toBe(end);
  });

  it.each([
    ["the next block only", "a\n\nb\n\nc\n", 0, 3],
    ["from a later boundary", "a\n\nb\n\nc\n", 3, 6],
    ["past a fence with blank lines", "```\na\n\nb\n```\n\nc\n\nd\n", 0, 14],
    ["none yet", "a\n\nb", 3, 3],
  ])("first boundary: %s", (_name, text, from, end) => {
    expect(stableEnd(text, from, true)).toBe(end);
  });
});

describe("StreamingMarkdown", () => {
  const answer =
    "# Title\n\nSome **bold** text with $x^2$.\n\n```ts\nconst a = 1;\n\nconst b = 2;\n```\n\n- one\n- two\n\nEnd ✓ 😀";

  // First in this file: the renderer's part is loaded by no test before it.
  it("made before the renderer has loaded, shows nothing until it has, then what a view made after shows", async () => {
    const unbounded = { ms: Infinity, now: () => 0 };
    const frames: (() => void)[] = [];
    const early = document.createElement("div");
    const view = new StreamingMarkdown(early, { request: (callback) => frames.push(callback) }, undefined, unbounded);
    view.set(answer);
    view.append("\n\nMore");
    view.flush();
    expect(early.textContent).toBe("");
    expect(frames).toHaveLength(0);
    await loadRenderer();
    await Promise.resolve();
    expect(frames).toHaveLength(1);
    frames[0]();

    const late = document.createElement("div");
    const lateFrames: (() => void)[] = [];
    const after = new StreamingMarkdown(late, { request: (callback) => lateFrames.push(callback) }, undefined, unbounded);
    after.set(answer + "\n\nMore");
    expect(lateFrames).toHaveLength(1);
    lateFrames[0]();
    expect(early.innerHTML).toBe(late.innerHTML);
    expect(normalized(early.innerHTML)).toBe(normalized(renderMarkdown(answer + "\n\nMore")));
    expect(early.querySelectorAll(".katex").length).toBe(1);
    expect(early.querySelectorAll("pre code .hljs-keyword").length).toBe(2);
  });

  it("renders the same text in any chunking, including characters cut mid-way by the chunks", async () => {
    await loadRenderer();
    for (const size of [1, 3, 7, answer.length]) {
      const container = document.createElement("div");
      const view = new StreamingMarkdown(container, manual);
      const chars = Array.from(answer);
      for (let i = 0; i < chars.length; i += size) {
        view.append(chars.slice(i, i + size).join(""));
        view.flush();
      }
      expect(normalized(container.innerHTML)).toBe(normalized(renderMarkdown(answer)));
      expect(container.querySelectorAll("pre code").length).toBe(1);
    }
  });

  it("renders each finished block once and only the open tail again", () => {
    const rendered: string[] = [];
    const container = document.createElement("div");
    const view = new StreamingMarkdown(container, manual, (source) => {
      rendered.push(source);
      return renderMarkdown(source);
    });
    const paragraphs = Array.from({ length: 50 }, (_, i) => `Paragraph ${i} with some words.\n\n`);
    for (const paragraph of paragraphs) {
      for (const word of paragraph.split(/(?<= )/)) {
        view.append(word);
        view.flush();
      }
    }
    const characters = rendered.reduce((sum, source) => sum + source.length, 0);
    // Re-rendering everything each time would cost about words × total length; block-wise it stays linear.
    expect(characters).toBeLessThan(view.value.length * 10);
    expect(container.textContent).toContain("Paragraph 49");
  });

  it("spreads a burst of finished blocks over frames within the budget, showing the open block once caught up", () => {
    const frames: (() => void)[] = [];
    let clock = 0;
    const container = document.createElement("div");
    const view = new StreamingMarkdown(
      container,
      { request: (callback) => frames.push(callback) },
      (source) => {
        clock += 6; // every render costs 6 ms
        return renderMarkdown(source);
      },
      { ms: 10, now: () => clock },
      nothingKept(),
    );
    const text = Array.from({ length: 20 }, (_, i) => `Block ${i}.\n\n`).join("") + "Open tail";
    view.append(text);
    let runs = 0;
    while (frames.length) {
      const before = clock;
      frames.shift()!();
      runs++;
      // At most two finished blocks (the second starts before 10 ms) plus the tail in one frame.
      expect(clock - before).toBeLessThanOrEqual(18);
      if (frames.length) expect(container.textContent).not.toContain("Open tail");
    }
    expect(runs).toBe(10);
    expect(normalized(container.innerHTML)).toBe(normalized(renderMarkdown(text)));
  });

  it("keeps a long answer whole when it is replaced by another, in pages of finished blocks", () => {
    const container = document.createElement("div");
    const view = new StreamingMarkdown(container, manual, renderMarkdown, { ms: Infinity, now: () => 0 });
    const blocks = (label: string, count: number) => Array.from({ length: count }, (_, i) => `${label} ${i}.\n\n`).join("");
    view.set(blocks("Old", 100));
    view.step();
    const frozen = container.firstElementChild!;
    expect(frozen.children.length).toBeGreaterThan(1);
    expect(normalized(container.innerHTML)).toBe(normalized(renderMarkdown(blocks("Old", 100))));
    view.set(blocks("New", 40) + "Tail");
    view.step();
    expect(normalized(container.innerHTML)).toBe(normalized(renderMarkdown(blocks("New", 40) + "Tail")));
  });

  it("shows an answer shown before at once from the blocks kept, and renders nothing more for a view gone", () => {
    const kept = new RenderedBlocks(100000);
    const rendered: string[] = [];
    const frames: (() => void)[] = [];
    const show = () => {
      const container = document.createElement("div");
      const view = new StreamingMarkdown(container, { request: (callback) => frames.push(callback) }, (source) => {
        rendered.push(source);
        return renderMarkdown(source);
      }, { ms: 1000, now: () => 0 }, kept);
      return { container, view };
    };
    const text = "# Title\n\nA paragraph with `code`.\n\n```ts\nconst a = 1;\n```\n\nThe end.";
    const first = show();
    first.view.set(text);
    while (frames.length) frames.shift()!();
    const renders = rendered.length;
    expect(rendered.join("")).toBe(text);
    const again = show();
    again.view.set(text);
    expect(frames).toHaveLength(0);
    expect(rendered).toHaveLength(renders);
    expect(again.container.innerHTML).toBe(first.container.innerHTML);
    // Kept blocks are copies: the first view's nodes stay where they are.
    expect(first.container.querySelector("h1")).not.toBe(again.container.querySelector("h1"));

    const gone = show();
    gone.view.set("Another answer.\n\nNever shown.");
    gone.view.stop();
    while (frames.length) frames.shift()!();
    expect(gone.container.textContent).toBe("");
    expect(rendered).toHaveLength(renders);
  });

  it("coalesces appends into one render per frame", () => {
    let pending: (() => void) | undefined;
    let renders = 0;
    const container = document.createElement("div");
    const view = new StreamingMarkdown(container, { request: (callback) => (pending = callback) }, (source) => {
      renders++;
      return renderMarkdown(source);
    });
    for (let i = 0; i < 100; i++) view.append("word ");
    expect(renders).toBe(0);
    pending!();
    expect(renders).toBe(1);
  });
});

describe("SharedFrames", () => {
  it("renders the views latest in the page first within one budget per frame, what is left of the frame once its cost is paid", () => {
    const frames: (() => void)[] = [];
    let clock = 0;
    const queue = new SharedFrames(10, 50, { request: (callback) => frames.push(callback) }, () => clock);
    const page = document.createElement("div");
    const views = Array.from({ length: 4 }, (_, index) => {
      const container = document.createElement("div");
      container.dataset.view = String(index);
      page.append(container);
      // Every block costs 6 ms.
      return new StreamingMarkdown(container, queue, (source) => ((clock += 6), renderMarkdown(source)), queue, nothingKept());
    });
    const done = () => views.map((_view, index) => (page.children[index].textContent!.includes("Block 2.") ? index : -1)).filter((index) => index >= 0);
    views.forEach((view) => view.append("Block 0.\n\nBlock 1.\n\nBlock 2.\n\n"));
    expect(frames).toHaveLength(1);
    // The first frame: the last view (its second block starts within 10 ms, then its open one), the others wait.
    frames.shift()!();
    expect([clock, done()]).toEqual([18, [3]]);
    expect(page.children[2].textContent).toBe("");
    // The frame's own cost was 30 ms: the next budget is what is left of a 50 ms frame, 20 ms. The next view, and the
    // first block of the one before, which began within it.
    clock += 30;
    frames.shift()!();
    expect(done()).toEqual([2, 3]);
    expect(page.children[1].textContent).toContain("Block 0.");
    expect(page.children[1].textContent).not.toContain("Block 1.");
    expect(page.children[0].textContent).toBe("");
    // A frame that cost more than the whole 50 ms: the least budget, 10 ms (two blocks of 6 ms, the second begun
    // within it).
    clock += 70;
    const before = clock;
    frames.shift()!();
    expect(clock - before).toBe(12);
    while (frames.length) frames.shift()!();
    expect(done()).toEqual([0, 1, 2, 3]);
  });
});
