// A streamed answer, rendered as it grows. Rendering the whole text again for every delta costs time in proportion
// to the answer for each of thousands of deltas; instead the text is cut where a block ends for good (see
// `stableEnd`), so that the finished blocks rendered apart give exactly the whole text's rendering: every finished
// block is rendered once and kept, and only the last, still open block is rendered again, at most once per frame. A frame renders finished blocks only for a small time budget;
// when the text runs ahead of it (a burst of deltas, a long stored answer), the rest waits for the next frames and
// the open block is shown once the finished ones have caught up, so no single frame takes long.

// Sanitised HTML text, or nodes already sanitised; with `codeLater`, its code is left for `CodePlacing` to highlight.
export type Render = (source: string, codeLater?: boolean) => string | DocumentFragment;
// The code left for later under a rendering put in the page: `place` highlights it at once, or with `later` when it
// comes near the view; `forget` stops watching it as the rendering leaves the page.
export interface CodePlacing {
  place(root: ParentNode, later: boolean): void;
  forget(root: ParentNode): void;
}

// The renderer and its libraries (markdown-it, KaTeX, highlight.js, the sanitizer: most of the interface's code) are
// a part of their own, fetched and compiled the first time a text is shown or once the first screen has been
// painted, whichever comes first, so the first paint does not wait for them.
let loaded: Render | null = null;
let loadedCode: CodePlacing | null = null;
let loading: Promise<Render> | null = null;

// Should the part ever fail to load, texts are shown as they are, never as HTML, and the next text tries again.
function plainText(source: string): DocumentFragment {
  const fragment = new DocumentFragment();
  fragment.append(source);
  return fragment;
}

export function loadRenderer(): Promise<Render> {
  loading ??= import("./markdown").then(
    (module) => {
      loadedCode = { place: module.placeCode, forget: module.forgetCode };
      return (loaded = module.renderMarkdownFragment);
    },
    () => {
      loading = null;
      return plainText;
    },
  );
  return loading;
}

// A line that may start or continue a list item: such a line after a blank line can belong to the block before it
// (a loose list's next item), so no block ends before it.
const LIST_MARKER = /^([-+*]|\d{1,9}[.)])([ \t]|$)/;
// A link reference definition changes how links anywhere in the text render, earlier blocks included.
const DEFINITION = /^[ \t]*(>[ \t]*)*\[[^\]]+\]:/;
const FENCE = /^(`{3,}|~{3,})/;

// Where the stable part of `text` ends, scanning from `from` (a boundary found before, or 0): the start of the last
// line that ends a block for good. That is a complete line after a blank line, outside a fence or math block, that
// starts in the first column and is no list marker: an indented line after a blank line may still be a list item's
// continuation or an indented code block's next part, and a marker the loose list's next item. Returns `from` when
// there is no later boundary. With `firstOnly`, the first boundary after `from` instead of the last: the end of the
// next finished block. Returns -1 when the text defines a link reference (outside code): its blocks must be rendered
// together.
export function stableEnd(text: string, from: number, firstOnly = false): number {
  let stable = from;
  let fence = "";
  let math = false;
  let content = false;
  let afterBlank = false;
  let lineStart = from;
  while (lineStart < text.length) {
    const newline = text.indexOf("\n", lineStart);
    const line = text.slice(lineStart, newline < 0 ? text.length : newline);
    const trimmed = line.trimStart();
    if (fence) {
      const closing = FENCE.exec(trimmed);
      if (closing && closing[1][0] === fence[0] && closing[1].length >= fence.length && trimmed.slice(closing[1].length).trim() === "") fence = "";
    } else if (math) {
      if (trimmed.includes("$$") || trimmed.includes("\\]")) math = false;
    } else if (DEFINITION.test(line)) {
      return -1;
    } else if (newline < 0) {
      break; // the last line is still being written
    } else if (trimmed === "") {
      afterBlank = content;
    } else {
      if (afterBlank && line === trimmed && !LIST_MARKER.test(line)) {
        stable = lineStart;
        if (firstOnly) return stable;
      }
      afterBlank = false;
      content = true;
      const opening = FENCE.exec(trimmed);
      if (opening) {
        fence = opening[1];
      } else if ((trimmed.startsWith("$$") && !trimmed.slice(2).includes("$$")) ||
                 (trimmed.startsWith("\\[") && !trimmed.includes("\\]"))) {
        math = true;
      }
    }
    if (newline < 0) break;
    lineStart = newline + 1;
  }
  return stable;
}

export interface FrameScheduler {
  // `place`: the view the work is for, which the shared queue orders by.
  request(callback: () => void, place?: Element): void;
}

const animationFrames: FrameScheduler = {
  request: (callback) =>
    typeof requestAnimationFrame === "function" ? requestAnimationFrame(() => callback()) : setTimeout(callback, 16),
};

export interface FrameBudget {
  // Milliseconds of finished-block rendering per frame; at least one block is rendered per frame whatever it costs.
  ms: number;
  now(): number;
  // When the frame's budget began, where views share it; each view's own step starts its own budget otherwise.
  began?(): number;
}

// Every view's frame work, in one queue with one budget per frame: the views latest in the page first (a chat opens
// at its end, where the answers in view are), each given what is left of the frame's budget, the rest waiting for
// the next frame. The budget is what is left of a frame of `target` ms once the frame's cost beside the work is paid
// (the browser's style, layout and painting, other tasks, the wait for the next frame, as the last frame took them),
// and at least `least`: where frames cost little the work goes in few frames, where they cost much (a window painted
// in software on a busy machine) in more, shorter ones, so that no frame is held up long. A budget of twice the
// frames' cost made the window's frames a quarter of a second long; every view keeping a budget of its own made a
// frame as long as all of them together when a long chat opened.
export class SharedFrames implements FrameScheduler, FrameBudget {
  ms: number;
  private waiting: { callback: () => void; place?: Element }[] = [];
  private requested = false;
  private start = 0;
  // When the last frame's work ended, while more was waiting.
  private ended: number | null = null;

  constructor(
    private readonly least: number,
    private readonly target: number,
    private readonly frames: FrameScheduler = animationFrames,
    readonly now: () => number = () => performance.now(),
  ) {
    this.ms = least;
  }

  began(): number {
    return this.start;
  }

  // Whether work waits for a frame.
  pending(): boolean {
    return this.requested || this.waiting.length > 0;
  }

  request(callback: () => void, place?: Element) {
    this.waiting.push({ callback, place });
    this.ask();
  }

  private ask() {
    if (this.requested) return;
    this.requested = true;
    this.frames.request(() => this.run());
  }

  private run() {
    this.requested = false;
    const jobs = this.waiting;
    this.waiting = [];
    // Latest in the page first; work for no view in particular first of all.
    jobs.sort((a, b) => (!a.place || !b.place ? Number(!!a.place) - Number(!!b.place) :
                                                a.place.compareDocumentPosition(b.place) & Node.DOCUMENT_POSITION_FOLLOWING ? 1 : -1));
    this.start = this.now();
    this.ms = this.ended === null ? this.least : Math.max(this.least, this.target - (this.start - this.ended));
    for (const [index, job] of jobs.entries()) {
      if (index > 0 && this.now() - this.start >= this.ms) {
        // Out of budget: the rest keep their place for the next frame.
        this.waiting.push(...jobs.slice(index));
        break;
      }
      job.callback();
    }
    this.ended = this.waiting.length ? this.now() : null;
    if (this.waiting.length) this.ask();
  }
}

// Frames of 60 ms: the step of the message list that follows the Markdown work in a frame as a long chat opens is not
// in its budget, and with 80 such frames ran past 100 ms in the window.
const shared = new SharedFrames(12, 60);

// Whether rendering work of views waits for the next frames (a chat drawing blocks it has not rendered before).
export function renderingWaits(): boolean {
  return shared.pending();
}

// Finished blocks are kept in pages of this many: the page is the unit the browser skips when it lies off-screen,
// and a few hundred pages cost far less to track each frame than thousands of single blocks.
const PAGE_BLOCKS = 32;

function put(element: HTMLElement, rendered: string | DocumentFragment) {
  if (typeof rendered === "string") element.innerHTML = rendered;
  else element.replaceChildren(rendered);
}

// Finished blocks rendered lately, by their text: a chat opened again (its views were dropped when it was left)
// takes its blocks from here instead of rendering them again. A block that streamed is kept as it was finished.
// Bounded by the characters of the texts kept, the oldest used going first.
export class RenderedBlocks {
  private readonly blocks = new Map<string, string | DocumentFragment>();
  private chars = 0;

  constructor(private readonly limit: number) {}

  get(source: string): string | DocumentFragment | undefined {
    const found = this.blocks.get(source);
    if (found === undefined) return undefined;
    this.blocks.delete(source);
    this.blocks.set(source, found);
    return typeof found === "string" ? found : (found.cloneNode(true) as DocumentFragment);
  }

  has(source: string): boolean {
    return this.blocks.has(source);
  }

  // Keeps a copy of `rendered`, which the caller goes on to use.
  put(source: string, rendered: string | DocumentFragment) {
    if (this.blocks.has(source) || source.length > this.limit / 8) return;
    this.blocks.set(source, typeof rendered === "string" ? rendered : (rendered.cloneNode(true) as DocumentFragment));
    this.chars += source.length;
    for (const [oldest] of this.blocks) {
      if (this.chars <= this.limit) break;
      this.blocks.delete(oldest);
      this.chars -= oldest.length;
    }
  }
}

// A long agent chat's answers hold about 200,000 characters: some five such chats.
const renderedBlocks = new RenderedBlocks(1_000_000);

export class StreamingMarkdown {
  private text = "";
  private frozenEnd = 0;
  private scheduled = false;
  // The view is gone: nothing more is rendered for it.
  private stopped = false;
  // The text was given whole (a stored answer), not grown by deltas: its last block is finished too.
  private whole = false;
  private page: HTMLElement | null = null;
  private pageBlocks = 0;
  private readonly frozen: HTMLElement;
  private readonly tail: HTMLElement;
  // The view is drawn out of sight (above a long chat's view as it opens): its finished blocks' code is highlighted
  // when it comes near the view, not as it is drawn.
  codeLater = false;

  constructor(
    container: HTMLElement,
    private readonly frames: FrameScheduler = shared,
    // The markdown renderer when none is given; until its part has loaded, nothing is rendered.
    private render: Render | null = loaded,
    private readonly budget: FrameBudget = shared,
    private readonly kept: RenderedBlocks = renderedBlocks,
  ) {
    this.frozen = container.ownerDocument.createElement("div");
    this.tail = container.ownerDocument.createElement("div");
    container.replaceChildren(this.frozen, this.tail);
  }

  get value(): string {
    return this.text;
  }

  append(delta: string) {
    if (!delta) return;
    this.text += delta;
    this.whole = false;
    this.schedule();
  }

  // Replaces the whole text (an edited or reloaded answer); starts over when the new text does not extend the old.
  // Blocks rendered before (the same answer shown again) are put in place at once.
  set(text: string) {
    if (this.text && text.startsWith(this.text)) {
      this.append(text.slice(this.text.length));
      return;
    }
    this.text = text;
    this.whole = true;
    this.unfreeze();
    if (this.render && this.drawKept()) return;
    this.schedule();
  }

  // The view is gone: what is waiting for a frame is dropped.
  stop() {
    this.stopped = true;
    this.scheduled = false;
    loadedCode?.forget(this.frozen);
    loadedCode?.forget(this.tail);
  }

  // Puts the kept renderings of the text's blocks in place, in order, up to the first that is not kept; whether the
  // whole text is drawn.
  private drawKept(): boolean {
    for (;;) {
      const end = stableEnd(this.text, this.frozenEnd, true);
      if (end < 0) return false;
      if (end <= this.frozenEnd) break;
      if (!this.kept.has(this.text.slice(this.frozenEnd, end))) return false;
      this.freeze(end);
    }
    const last = this.text.slice(this.frozenEnd);
    if (!last) this.tail.replaceChildren();
    else if (this.kept.has(last)) this.putBlock(this.tail, last);
    else return false;
    return true;
  }

  // A finished block's rendering, kept for the next time it is shown.
  private renderBlock(source: string): string | DocumentFragment {
    const found = this.kept.get(source);
    if (found !== undefined) return found;
    const rendered = this.render!(source, this.codeLater);
    this.kept.put(source, rendered);
    return rendered;
  }

  // Puts a finished block's rendering in `element`, its code highlighted as the view asks.
  private putBlock(element: HTMLElement, source: string) {
    loadedCode?.forget(element);
    put(element, this.renderBlock(source));
    loadedCode?.place(element, this.codeLater);
  }

  // Renders what has arrived now instead of at the next frame (once the renderer has loaded).
  flush() {
    if (!this.render) return;
    this.scheduled = false;
    const end = stableEnd(this.text, this.frozenEnd);
    if (end < 0) this.unfreeze();
    else if (end > this.frozenEnd) this.freeze(end);
    put(this.tail, this.render(this.text.slice(this.frozenEnd)));
  }

  // One frame's work: finished blocks one by one within the budget, then the open block when they have caught up.
  step() {
    if (!this.render) return;
    this.scheduled = false;
    const start = this.budget.began?.() ?? this.budget.now();
    let rendered = false;
    for (;;) {
      const end = stableEnd(this.text, this.frozenEnd, true);
      if (end < 0) this.unfreeze();
      if (end <= this.frozenEnd) break;
      if (rendered && this.budget.now() - start >= this.budget.ms) {
        this.tail.replaceChildren();
        this.schedule();
        return;
      }
      this.freeze(end);
      rendered = true;
    }
    const last = this.text.slice(this.frozenEnd);
    if (this.whole) this.putBlock(this.tail, last);
    else put(this.tail, this.render(last));
  }

  // Renders the text up to `end` as one finished block (only once the renderer has loaded).
  private freeze(end: number) {
    const document = this.frozen.ownerDocument;
    if (!this.page || this.pageBlocks === PAGE_BLOCKS) {
      this.page = document.createElement("div");
      this.pageBlocks = 0;
      this.frozen.appendChild(this.page);
    }
    const block = document.createElement("div");
    this.page.appendChild(block);
    this.putBlock(block, this.text.slice(this.frozenEnd, end));
    this.pageBlocks++;
    this.frozenEnd = end;
  }

  // Back to no finished block: the whole text is the open one.
  private unfreeze() {
    if (this.frozenEnd === 0) return;
    this.frozenEnd = 0;
    loadedCode?.forget(this.frozen);
    this.frozen.replaceChildren();
    this.page = null;
  }

  private schedule() {
    if (this.scheduled || this.stopped) return;
    this.scheduled = true;
    if (this.render) {
      this.frames.request(() => {
        if (this.scheduled) this.step();
      }, this.frozen);
      return;
    }
    void loadRenderer().then((render) => {
      this.render = loaded ?? render;
      this.scheduled = false;
      this.schedule();
    });
  }
}
