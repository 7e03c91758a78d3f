import hljs from "highlight.js/lib/core";
import { describe, expect, it, vi } from "vitest";
import { handleCodeAction } from "./code_actions";
import { forgetCode, placeCode, renderMarkdown, renderMarkdownFragment } from "./markdown";

function dom(html: string): HTMLElement {
  const root = document.createElement("div");
  root.innerHTML = html;
  return root;
}

// Whatever a model writes must come out inert: no element that runs script, no event attribute, no link that is
// not http, https or mailto.
describe("untrusted Markdown renders inert", () => {
  const hostile = [
    ["script tag", "<script>window.pwned = 1</script>"],
    ["event attribute", '<img src="x" onerror="window.pwned = 1">'],
    ["svg onload", '<svg onload="window.pwned = 1"><circle r="1"/></svg>'],
    ["javascript link", "[click](javascript:window.pwned=1)"],
    ["encoded javascript link", "[click](jav&#x61;script:window.pwned=1)"],
    ["data link", "[click](data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==)"],
    ["vbscript autolink", "<vbscript:msgbox(1)>"],
    ["iframe", '<iframe src="https://example.invalid"></iframe>'],
    ["math with href", "$\\href{javascript:window.pwned=1}{x}$"],
    ["link inside code fence", "```html\n<a href=\"javascript:alert(1)\" onclick=\"x()\">a</a>\n```"],
  ];
  // All forms: the HTML text, the nodes the streaming view puts into the page directly, and those nodes with their
  // code highlighted once in the page.
  const fragment = (source: string, later: boolean) => {
    const root = document.createElement("div");
    root.append(renderMarkdownFragment(source, later));
    placeCode(root, false);
    return root;
  };
  const forms = ["text", "nodes", "nodes highlighted later"];
  it.each(hostile.flatMap(([name, source]) => forms.map((form) => [`${name} (${form})`, source, form])))("%s", (_name, source, form) => {
    const root = form === "text" ? dom(renderMarkdown(source)) : fragment(source, form !== "nodes");
    expect(root.querySelector("script, iframe, object, embed, form")).toBeNull();
    for (const element of root.querySelectorAll("*")) {
      for (const attribute of element.getAttributeNames()) expect(attribute.startsWith("on")).toBe(false);
    }
    for (const link of root.querySelectorAll("[href]")) {
      expect(link.getAttribute("href")).toMatch(/^(https?:|mailto:)/i);
    }
  });

  it("keeps safe links, opening outside the view", () => {
    const link = dom(renderMarkdown("see [docs](https://example.org/a?b=1)")).querySelector("a")!;
    expect(link.getAttribute("href")).toBe("https://example.org/a?b=1");
    expect(link.getAttribute("target")).toBe("_blank");
    expect(link.getAttribute("rel")).toBe("noopener noreferrer");
  });
});

describe("rich content", () => {
  it("highlights code by its fence language and escapes unknown ones", () => {
    const known = dom(renderMarkdown("```python\ndef f():\n    return 1\n```"));
    expect(known.querySelector("code .hljs-keyword")?.textContent).toBe("def");
    const unknown = dom(renderMarkdown("```nosuchlang\n<b>x</b>\n```"));
    expect(unknown.querySelector("b")).toBeNull();
    expect(unknown.querySelector("code")?.textContent).toBe("<b>x</b>\n");
  });

  // The spans are built from the highlighter's tokens: the same classes its own markup has, nested languages too.
  it.each([
    ["python", "def f(x):\n    return f'{x!r}'  # done"],
    ["ts", "export class A<T> extends B { run(): void { this.x = `${1}`; } }"],
    ["html", '<style>a { color: red; }</style>\n<script>const x = "<b>";</script>\n<p class="y">&amp;</p>'],
  ])("highlights %s exactly as the highlighter marks it up, at once or later", (language, code) => {
    const source = "```" + language + "\n" + code + "\n```";
    const highlighted = dom(renderMarkdown(source)).querySelector("pre > code")!;
    const expected = document.createElement("template");
    expected.innerHTML = hljs.highlight(code + "\n", { language, ignoreIllegals: true }).value;
    expect(highlighted.querySelectorAll("span").length).toBeGreaterThan(3);
    expect(highlighted.innerHTML).toBe(expected.innerHTML);
    // Left for later, the code is plain text until placed, then the same.
    const later = document.createElement("div");
    later.append(renderMarkdownFragment(source, true));
    const plain = later.querySelector("pre > code")!;
    expect([plain.querySelectorAll("span").length, plain.textContent]).toEqual([0, code + "\n"]);
    placeCode(later, false);
    expect(later.innerHTML).toBe(dom(renderMarkdown(source)).innerHTML);
  });

  it.each([
    ["inline dollars", "area $\\pi r^2$ here", 1, false],
    ["inline parentheses", "area \\(\\pi r^2\\) here", 1, false],
    ["display block", "$$\n\\int_0^1 x\\,dx\n$$", 1, true],
    ["bracket block", "\\[\n\\sum_i i\n\\]", 1, true],
    ["prices are not math", "it costs $5 and $6 today", 0, false],
  ])("math: %s", (_name, source, count, display) => {
    const root = dom(renderMarkdown(source));
    expect(root.querySelectorAll(".katex").length).toBe(count);
    expect(root.querySelector(".katex-display") !== null).toBe(display);
  });
});

describe("code blocks", () => {
  it.each([
    ["a fence with a language", "```ts\nconst a = 1;\n```", "ts", "const a = 1;\n"],
    ["a fence without one", "```\nplain <b>text</b>\n```", "text", "plain <b>text</b>\n"],
    ["an indented block", "    indented\n", "text", "indented\n"],
    ["markup as the language", "```<img src=x onerror=alert(1)>\nx\n```", "<img", "x\n"],
  ])("%s: a header with the language, Wrap and Copy", (_name, source, language, code) => {
    const root = dom(renderMarkdown(source));
    const block = root.querySelector(".code-block")!;
    expect(block.querySelector(".code-language")!.textContent).toBe(language);
    expect([...block.querySelectorAll(".code-header button")].map((b) => b.textContent)).toEqual(["Wrap", "Copy"]);
    expect(block.querySelector("pre > code")!.textContent).toBe(code);
    expect(root.querySelector("img, [onerror]")).toBeNull();
  });

  it("copies only its own block's code and reads Copied; Wrap toggles the block's wrapping", async () => {
    const root = dom(renderMarkdown("```py\nfirst()\n```\n\ntext\n\n```\nsecond()\n```"));
    const copied: string[] = [];
    const copy = async (text: string) => (copied.push(text), true);
    const [first, second] = root.querySelectorAll<HTMLElement>(".code-block");
    expect(handleCodeAction(second.querySelector("button[data-action=copy] svg"), copy)).toBe(true);
    await Promise.resolve();
    expect(copied).toEqual(["second()\n"]);
    expect(second.querySelector("button[data-action=copy]")!.textContent).toBe("Copied");
    expect(first.querySelector("button[data-action=copy]")!.textContent).toBe("Copy");
    const wrap = first.querySelector<HTMLElement>("button[data-action=wrap]")!;
    handleCodeAction(wrap, copy);
    expect([first.classList.contains("wrap"), wrap.getAttribute("aria-pressed")]).toEqual([true, "true"]);
    handleCodeAction(wrap, copy);
    expect([first.classList.contains("wrap"), wrap.getAttribute("aria-pressed")]).toEqual([false, "false"]);
    expect(handleCodeAction(root.querySelector("p"), copy)).toBe(false);
  });
});

describe("code highlighted near the view", () => {
  it("is watched until it comes near, then highlighted; code leaving the page is no longer watched", () => {
    const watched = new Set<Element>();
    let notify: (entries: { target: Element; isIntersecting: boolean }[]) => void = () => {};
    vi.stubGlobal("IntersectionObserver", class {
      constructor(callback: (entries: unknown[]) => void) {
        notify = (entries) => callback(entries);
      }
      observe(target: Element) { watched.add(target); }
      unobserve(target: Element) { watched.delete(target); }
    });
    try {
      const box = document.createElement("div");
      box.setAttribute("data-scroll-box", "");
      const [near, gone] = ["const near = 1;", "const gone = 2;"].map((code) => {
        const view = box.appendChild(document.createElement("div"));
        view.append(renderMarkdownFragment("```ts\n" + code + "\n```", true));
        placeCode(view, true);
        return view.querySelector("code")!;
      });
      expect([watched.size, box.querySelectorAll("code span").length]).toEqual([2, 0]);
      notify([{ target: near, isIntersecting: false }]);
      expect(near.querySelector("span")).toBeNull();
      notify([{ target: near, isIntersecting: true }]);
      expect(near.querySelector(".hljs-keyword")?.textContent).toBe("const");
      expect(near.textContent).toBe("const near = 1;\n");
      forgetCode(box);
      expect([watched.size, gone.querySelector("span")]).toEqual([0, null]);
    } finally {
      vi.unstubAllGlobals();
    }
  });
});
