// A streamed answer, rendered as it grows. Rendering the whole text again for every delta costs time in proportion
// to the answer for each of thousands of deltas; instead the text is cut at block boundaries (a blank line outside
// a code fence or a math block): everything before the last boundary is rendered once and kept, and only the last,
// still open block is rendered again, at most once per frame.

import { renderMarkdown } from "./markdown";

// Where the stable part of `text` ends: just after the last blank line that lies outside a fence or math block,
// scanning from `from` (a boundary found before, or 0). Returns `from` when there is no later boundary.
export function stableEnd(text: string, from: number): number {
  let stable = from;
  let fence = "";
  let math = false;
  let lineStart = from;
  while (lineStart < text.length) {
    const newline = text.indexOf("\n", lineStart);
    if (newline < 0) break; // the last line is still being written
    const line = text.slice(lineStart, newline);
    const trimmed = line.trimStart();
    if (fence) {
      if (trimmed.startsWith(fence) && trimmed.slice(fence.length).trim() === "") fence = "";
    } else if (math) {
      if (trimmed.includes("$$") || trimmed.includes("\\]")) math = false;
    } else {
      const opening = /^(`{3,}|~{3,})/.exec(trimmed);
      if (opening) {
        fence = opening[1];
      } else if ((trimmed.startsWith("$$") && !trimmed.slice(2).includes("$$")) ||
                 (trimmed.startsWith("\\[") && !trimmed.includes("\\]"))) {
        math = true;
      } else if (trimmed === "" && lineStart > from) {
        stable = newline + 1;
      }
    }
    lineStart = newline + 1;
  }
  return stable;
}

export interface FrameScheduler {
  request(callback: () => void): void;
}

const animationFrames: FrameScheduler = {
  request: (callback) =>
    typeof requestAnimationFrame === "function" ? requestAnimationFrame(() => callback()) : setTimeout(callback, 16),
};

export class StreamingMarkdown {
  private text = "";
  private frozenEnd = 0;
  private scheduled = false;
  private readonly frozen: HTMLElement;
  private readonly tail: HTMLElement;

  constructor(
    container: HTMLElement,
    private readonly frames: FrameScheduler = animationFrames,
    private readonly render: (source: string) => string = renderMarkdown,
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
    this.schedule();
  }

  // Replaces the whole text (an edited or reloaded answer); starts over when the new text does not extend the old.
  set(text: string) {
    if (text.startsWith(this.text)) {
      this.append(text.slice(this.text.length));
      return;
    }
    this.text = text;
    this.frozenEnd = 0;
    this.frozen.replaceChildren();
    this.schedule();
  }

  // Renders what has arrived now instead of at the next frame.
  flush() {
    this.scheduled = false;
    const end = stableEnd(this.text, this.frozenEnd);
    if (end > this.frozenEnd) {
      const block = this.frozen.ownerDocument.createElement("div");
      block.innerHTML = this.render(this.text.slice(this.frozenEnd, end));
      this.frozen.appendChild(block);
      this.frozenEnd = end;
    }
    this.tail.innerHTML = this.render(this.text.slice(this.frozenEnd));
  }

  private schedule() {
    if (this.scheduled) return;
    this.scheduled = true;
    this.frames.request(() => {
      if (this.scheduled) this.flush();
    });
  }
}
