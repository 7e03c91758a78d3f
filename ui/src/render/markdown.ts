// Markdown of model answers, files and tool output to HTML that is safe to put into the page. Everything rendered
// here is untrusted: raw HTML in the source is shown as text, and the result goes through the sanitizer, which
// keeps no script, no event attribute and no link other than http, https and mailto.

import DOMPurify from "dompurify";
import hljs from "highlight.js/lib/core";
import bash from "highlight.js/lib/languages/bash";
import c from "highlight.js/lib/languages/c";
import cpp from "highlight.js/lib/languages/cpp";
import css from "highlight.js/lib/languages/css";
import diff from "highlight.js/lib/languages/diff";
import go from "highlight.js/lib/languages/go";
import java from "highlight.js/lib/languages/java";
import javascript from "highlight.js/lib/languages/javascript";
import json from "highlight.js/lib/languages/json";
import markdown from "highlight.js/lib/languages/markdown";
import python from "highlight.js/lib/languages/python";
import rust from "highlight.js/lib/languages/rust";
import shell from "highlight.js/lib/languages/shell";
import sql from "highlight.js/lib/languages/sql";
import typescript from "highlight.js/lib/languages/typescript";
import xml from "highlight.js/lib/languages/xml";
import yaml from "highlight.js/lib/languages/yaml";
import katex from "katex";
import MarkdownIt from "markdown-it";
import { iconElement, type IconName } from "../icons/icons";
import { forgetNear, whenNear } from "./near_view";

type StateBlock = InstanceType<typeof MarkdownIt.StateBlock>;
type StateInline = InstanceType<typeof MarkdownIt.StateInline>;

const languages = { bash, c, cpp, css, diff, go, java, javascript, json, markdown, python, rust, shell, sql, typescript, xml, yaml };
for (const [name, language] of Object.entries(languages)) hljs.registerLanguage(name, language);
hljs.registerAliases(["sh", "zsh"], { languageName: "bash" });
hljs.registerAliases(["ts", "tsx"], { languageName: "typescript" });
hljs.registerAliases(["js", "jsx", "mjs"], { languageName: "javascript" });
hljs.registerAliases(["py"], { languageName: "python" });
hljs.registerAliases(["rs"], { languageName: "rust" });
hljs.registerAliases(["html", "svg"], { languageName: "xml" });
hljs.registerAliases(["yml"], { languageName: "yaml" });
hljs.registerAliases(["c++", "hpp", "cc"], { languageName: "cpp" });

function renderMath(source: string, displayMode: boolean): string {
  return katex.renderToString(source, { displayMode, throwOnError: false, trust: false, strict: "ignore", output: "htmlAndMathml" });
}

// $…$ inline (not "$ 5 and $6": the opening "$" must be followed and the closing one preceded by a non-space, and
// the closing one not followed by a digit), \(…\) inline.
function inlineMath(state: StateInline, silent: boolean): boolean {
  const src = state.src;
  const start = state.pos;
  let open = "";
  let close = "";
  if (src.startsWith("\\(", start)) {
    open = "\\(";
    close = "\\)";
  } else if (src[start] === "$" && src[start + 1] !== "$") {
    open = "$";
    close = "$";
  } else {
    return false;
  }
  const contentStart = start + open.length;
  if (open === "$" && (contentStart >= src.length || /\s/.test(src[contentStart]))) return false;
  let end = contentStart;
  for (;;) {
    end = src.indexOf(close, end);
    if (end < 0) return false;
    if (src[end - 1] === "\\" && open === "$") {
      end += 1;
      continue;
    }
    break;
  }
  if (end === contentStart) return false;
  if (open === "$" && (/\s/.test(src[end - 1]) || /\d/.test(src[end + 1] ?? ""))) return false;
  if (!silent) {
    const token = state.push("math_inline", "math", 0);
    token.content = src.slice(contentStart, end);
  }
  state.pos = end + close.length;
  return true;
}

// $$ … $$ and \[ … \] blocks, on lines of their own or in one line.
function blockMath(state: StateBlock, startLine: number, endLine: number, silent: boolean): boolean {
  const lineStart = state.bMarks[startLine] + state.tShift[startLine];
  const lineEnd = state.eMarks[startLine];
  const first = state.src.slice(lineStart, lineEnd);
  const open = first.startsWith("$$") ? "$$" : first.startsWith("\\[") ? "\\[" : "";
  if (!open) return false;
  const close = open === "$$" ? "$$" : "\\]";
  if (silent) return true;
  let content = "";
  let line = startLine;
  const rest = first.slice(2);
  const closing = rest.indexOf(close);
  if (closing >= 0) {
    content = rest.slice(0, closing);
  } else {
    const parts = [rest];
    let found = false;
    for (line = startLine + 1; line < endLine; line++) {
      const text = state.src.slice(state.bMarks[line] + state.tShift[line], state.eMarks[line]);
      const at = text.indexOf(close);
      if (at >= 0) {
        parts.push(text.slice(0, at));
        found = true;
        break;
      }
      parts.push(text);
    }
    if (!found) return false;
    content = parts.join("\n");
  }
  state.line = line + 1;
  const token = state.push("math_block", "math", 0);
  token.block = true;
  token.content = content;
  token.map = [startLine, state.line];
  return true;
}

// Code is highlighted after the sanitizer has run, as nodes built here: handing the highlighter's markup to the
// sanitizer made it walk a span for every token (a 40-line block is some 200), which cost more than the rest of
// the answer together. The highlighter's token tree gives the same spans: its text goes in as text nodes, never as
// markup, and the class names come from the languages' grammars, never from the code.
type TokenNode = string | { scope?: string; children: TokenNode[] };

// The highlighter's own class names for a scope: "title.function" is "hljs-title function_", a nested language's
// "language:css" is "language-css".
function scopeClass(scope: string): string {
  if (scope.startsWith("language:")) return `language-${scope.slice("language:".length)}`;
  const [first, ...rest] = scope.split(".");
  return [`hljs-${first}`, ...rest.map((piece, index) => piece + "_".repeat(index + 1))].join(" ");
}

function appendTokens(parent: Node, node: TokenNode) {
  const document = parent.ownerDocument!;
  if (typeof node === "string") {
    parent.appendChild(document.createTextNode(node));
    return;
  }
  let into = parent;
  if (node.scope) {
    const span = document.createElement("span");
    span.className = scopeClass(node.scope);
    into = parent.appendChild(span);
  }
  for (const child of node.children) appendTokens(into, child);
}

// Highlights a sanitized code element by the language its fence named; an unknown language stays plain text.
function highlightCode(code: Element) {
  const name = /(?:^|\s)language-(\S+)/.exec(code.className)?.[1]?.toLowerCase() ?? "";
  if (!name || !hljs.getLanguage(name)) return;
  let result: ReturnType<typeof hljs.highlight>;
  try {
    result = hljs.highlight(code.textContent ?? "", { language: name, ignoreIllegals: true });
  } catch {
    return;
  }
  const tree = (result._emitter as { rootNode?: TokenNode }).rootNode;
  if (tree && typeof tree === "object") {
    code.replaceChildren();
    appendTokens(code, tree);
  } else {
    // A highlighter that keeps no tree gives markup only: it goes through the sanitizer like any other.
    code.replaceChildren(DOMPurify.sanitize(result.value, { ...purifyOptions, RETURN_DOM_FRAGMENT: true }) as unknown as DocumentFragment);
  }
}

const md = new MarkdownIt({ html: false, linkify: true, breaks: false });
md.inline.ruler.before("escape", "math_inline", inlineMath);
md.block.ruler.before("fence", "math_block", blockMath, { alt: ["paragraph", "reference", "blockquote", "list"] });
md.renderer.rules.math_inline = (tokens, index) => renderMath(tokens[index].content, false);
md.renderer.rules.math_block = (tokens, index) => `<div class="math-block">${renderMath(tokens[index].content, true)}</div>\n`;
// Only links the system opener accepts stay links.
md.validateLink = (url) => /^(https?:|mailto:)/i.test(url.trim()) || !/^[a-z][a-z0-9+.-]*:/i.test(url.trim());

const allowedLink = /^(https?:|mailto:)/i;
DOMPurify.addHook("afterSanitizeAttributes", (node) => {
  if (node.nodeName === "A") {
    const href = node.getAttribute("href") ?? "";
    if (!allowedLink.test(href.trim())) {
      node.removeAttribute("href");
    } else {
      node.setAttribute("target", "_blank");
      node.setAttribute("rel", "noopener noreferrer");
    }
  }
});

const purifyOptions = {
  FORBID_TAGS: ["style", "form", "input", "button", "textarea", "select", "iframe", "object", "embed", "link", "meta", "base"],
  FORBID_ATTR: ["srcset", "formaction", "action", "ping"],
  ALLOW_DATA_ATTR: false,
  ADD_ATTR: ["target"],
};

// Sanitizes HTML built elsewhere (for example by the math renderer).
export function sanitize(html: string): string {
  return DOMPurify.sanitize(html, purifyOptions) as unknown as string;
}

function codeButton(document: Document, action: string, icon: IconName, label: string, title: string) {
  const button = document.createElement("button");
  button.type = "button";
  button.dataset.action = action;
  button.title = title;
  const text = document.createElement("span");
  text.textContent = label;
  button.append(iconElement(document, icon, 14), text);
  return button;
}

// Code left to highlight when it comes near the view: a long chat's code, highlighted all at once as it opened, was
// most of the work of drawing it, and the spans made the styling of every frame after it dearer.
const LATER = "data-highlight-later";

// Highlights the code under `root` left for later: at once, or (with `later`) when it comes near the view of its
// scrolling box.
export function placeCode(root: ParentNode, later: boolean) {
  for (const code of root.querySelectorAll(`code[${LATER}]`)) {
    const highlight = () => {
      if (!code.hasAttribute(LATER)) return;
      code.removeAttribute(LATER);
      highlightCode(code);
    };
    if (later) whenNear(code, highlight);
    else highlight();
  }
}

// The code under `root` is leaving the page: it is no longer watched.
export function forgetCode(root: ParentNode) {
  for (const code of root.querySelectorAll(`code[${LATER}]`)) forgetNear(code);
}

// Each code block highlighted (or, with `codeLater`, marked to be: see `placeCode`) and under a header of its own: its
// language, a wrap toggle for long lines and its own Copy. Built after sanitising, from trusted parts only: the
// language is the text of the code's class, never markup. The view showing the text handles the buttons
// (code_actions.ts).
function addCodeHeaders(root: DocumentFragment, codeLater: boolean) {
  for (const pre of root.querySelectorAll("pre")) {
    const code = pre.querySelector(":scope > code");
    if (!code) continue;
    if (codeLater) code.setAttribute(LATER, "");
    else highlightCode(code);
    const document = pre.ownerDocument;
    const block = document.createElement("div");
    block.className = "code-block";
    const header = document.createElement("div");
    header.className = "code-header";
    const language = document.createElement("span");
    language.className = "code-language";
    language.textContent = /(?:^|\s)language-(\S+)/.exec(code.className)?.[1] ?? "text";
    const wrap = codeButton(document, "wrap", "wrap", "Wrap", "Wrap long lines");
    wrap.setAttribute("aria-pressed", "false");
    header.append(language, wrap, codeButton(document, "copy", "copy", "Copy", "Copy the code"));
    pre.replaceWith(block);
    block.append(header, pre);
  }
  return root;
}

// The same as nodes of this document: the sanitizer's own parse is kept, so the page does not parse the HTML again.
export function renderMarkdownFragment(source: string, codeLater = false): DocumentFragment {
  const fragment = DOMPurify.sanitize(md.render(source), { ...purifyOptions, RETURN_DOM_FRAGMENT: true }) as unknown as DocumentFragment;
  return addCodeHeaders(fragment, codeLater);
}

// One Markdown text to safe HTML.
export function renderMarkdown(source: string): string {
  const box = document.createElement("div");
  box.append(renderMarkdownFragment(source));
  return box.innerHTML;
}

// One of each kind of block the renderer handles.
const WARM_UP_SAMPLE = [
  "# Title\n\nText with *emphasis*, **strong words**, `code`, a [link](https://example.invalid) and $x^2 + \\alpha$.",
  "- item\n- item with `code`\n\n1. first\n2. second\n\n> quoted",
  "```cpp\nint main() { return 0; }\n```\n\n```python\nprint('x')\n```\n\n```ts\nconst a: number = 1;\n```",
  "$$\\sum_{k=1}^{n} k = \\frac{n(n+1)}{2}$$\n\n| a | b |\n|---|---|\n| 1 | 2 |",
].join("\n\n");

// Rendered once while the page is idle, laid out out of sight: the renderer's code is compiled, the math fonts are
// loaded and their glyphs shaped before the first answer arrives, so its first frames pay for none of it.
export function warmUpRenderer(document: Document) {
  const box = document.createElement("div");
  box.className = "markdown";
  box.setAttribute("aria-hidden", "true");
  box.style.cssText = "position: absolute; left: -10000px; top: 0; width: 800px; visibility: hidden";
  box.append(renderMarkdownFragment(WARM_UP_SAMPLE));
  document.body.append(box);
  const done = () => box.remove();
  document.fonts.ready.then(() => requestAnimationFrame(done), done);
}
