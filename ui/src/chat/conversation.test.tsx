import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { StoredMessage } from "./branches";
import { ContextDetails } from "./chat_tools";
import { ChatMessages, FollowScroll, MessageList } from "./message_list";
import { estimatedHeight, MessageView, splitSubAgentInstruction, type MessageActions } from "./message_view";

let root: HTMLDivElement;
beforeEach(() => {
  root = document.createElement("div");
  document.body.append(root);
});
afterEach(() => {
  render(null, root);
  root.remove();
  vi.unstubAllGlobals();
});

const calls: string[] = [];
const actions: MessageActions = {
  onEdit: () => calls.push("edit"),
  onRetry: () => calls.push("retry"),
  onDelete: () => calls.push("delete"),
  onSwitch: () => calls.push("switch"),
  onOpenKeys: () => calls.push("keys"),
};
const show = (message: StoredMessage, more: Partial<MessageActions> = {}) =>
  act(() => render(<MessageView message={message} siblings={undefined} run={null} busy={false} actions={{ ...actions, ...more }} />, root));
const answer = (fields: Partial<StoredMessage>): StoredMessage => ({ id: "a1", role: "model", parentId: "u1", timestamp: 1, status: "complete", model: "m", ...fields });

describe("a stored answer", () => {
  it("shows a refused key as one card: plain words, the provider's message, the fixes, the raw text behind Details", () => {
    calls.length = 0;
    const raw = 'API Client Error (401): {"error": {"message": "Invalid API key provided"}}';
    show(answer({ status: "error", error: raw, text: "" }));
    const cards = root.querySelectorAll("[data-testid=error-card]");
    expect(cards.length).toBe(1);
    const card = cards[0];
    expect(card.querySelector(".error-title")!.textContent).toBe("The provider refused the API key");
    expect(card.querySelector(".error-text")!.textContent).toBe("Invalid API key provided");
    expect(card.querySelector("details pre")!.textContent).toBe(raw);
    const buttons = [...card.querySelectorAll<HTMLButtonElement>(".error-actions button")];
    expect(buttons.map((b) => b.textContent)).toEqual(["Open API keys", "Retry"]);
    act(() => buttons.forEach((b) => b.click()));
    expect(calls).toEqual(["keys", "retry"]);
  });

  it("says under its text how it ended: refused by the model, cut at the token limit, or neither", () => {
    const notes = () => [...root.querySelectorAll("[data-testid=answer] .note")].map((note) => note.textContent);
    const cases: [Partial<StoredMessage>, string[]][] = [
      [{ text: "I can't help with that.", refusal: true }, ["The model refused this request."]],
      [{ text: '{"', cutAtTokenLimit: true }, ["The answer was cut at the token limit"]],
      [{ text: "Whole." }, []],
    ];
    for (const [fields, expected] of cases) {
      show(answer(fields));
      expect(notes()).toEqual(expected);
    }
  });

  it("shows its thoughts folded under how long they took, and loads them when they are first opened", async () => {
    const asked: string[] = [];
    let answerLoad: (data: Record<string, unknown> | null) => void = () => {};
    let failLoad = () => {};
    const loadData = (message: StoredMessage) => {
      asked.push(message.id);
      return new Promise<Record<string, unknown> | null>((resolve, reject) => ((answerLoad = resolve), (failLoad = () => reject(new Error("gone")))));
    };
    show(answer({ id: "with-thoughts", text: "The answer", thinkingMs: 4200, _dataLoaded: false }), { loadData });
    const thoughts = () => root.querySelector<HTMLDetailsElement>("[data-testid=thoughts]")!;
    const open = async (details: HTMLDetailsElement) => {
      details.open = true;
      await act(async () => void details.dispatchEvent(new Event("toggle")));
    };
    expect(thoughts().open).toBe(false);
    expect(thoughts().querySelector("summary")!.textContent).toBe("Thought for 4 s");
    expect(asked).toEqual([]);
    // Opened: loaded once; a failed load says so, and opening again tries again.
    await open(thoughts());
    expect(thoughts().textContent).toContain("Loading…");
    await act(async () => failLoad());
    expect(thoughts().textContent).toContain("The thoughts could not be loaded.");
    thoughts().open = false;
    await open(thoughts());
    await act(async () => answerLoad({ thoughts: [{ turn: 1, text: "First *idea*" }, { turn: 2, text: "Second" }] }));
    await vi.waitFor(() => expect(thoughts().querySelector(".markdown")!.textContent).toContain("Second"), { timeout: 10000 });
    expect(asked).toEqual(["with-thoughts", "with-thoughts"]);
    expect(thoughts().open).toBe(true);
    // Drawn again, the loaded thoughts show without another call; without the time there are none to ask for.
    act(() => render(null, root));
    show(answer({ id: "with-thoughts", text: "The answer", thinkingMs: 4200, _dataLoaded: false }), { loadData });
    await vi.waitFor(() => expect(thoughts().querySelector(".markdown")!.textContent).toContain("First idea"), { timeout: 10000 });
    act(() => render(null, root));
    show(answer({ id: "plain", text: "Plain" }), { loadData });
    expect(asked).toEqual(["with-thoughts", "with-thoughts"]);
    expect(root.querySelector("[data-testid=thoughts]")).toBeNull();
  });

  it("folds a sub-agent's standing instructions behind Instructions, the task in view", () => {
    const notice = "[NOTIFICATION YOU ARE SUB AGENT]\nYou are a sub-agent.\n\nTASK MANAGEMENT: … via sub_agent_list.\n\n";
    expect(splitSubAgentInstruction(notice + "Count the files")).toEqual({ notice: notice.trimEnd(), task: "Count the files" });
    expect(splitSubAgentInstruction("Count the files")).toBeNull();
    show({ id: "u1", role: "user", parentId: null, timestamp: 1, status: null, model: null, text: notice + "Count the files" });
    const folded = root.querySelector<HTMLDetailsElement>("[data-testid=instructions]")!;
    expect(folded.open).toBe(false);
    expect(folded.querySelector("summary")!.textContent).toBe("Instructions");
    expect(root.querySelector(".user-text")!.lastChild!.textContent).toBe("Count the files");
  });
});

describe("the context meter", () => {
  it.each([
    ["far from the summary", 1000, "1,400 / 120,320 tokens", false],
    ["near the summary threshold", 106000, "106,400 / 120,320 tokens", true],
  ])("counts the system prompt and tool schemas with the turns: %s", (_name, turns, figure, near) => {
    act(() => render(<ContextDetails state={{ totalTokens: turns, systemPromptTokenCount: 250, toolsSchemaTokenCount: 150, safetyNetThreshold: 117760, hardLimitThreshold: 120320 }} onRecalculate={() => {}} />, root));
    expect(root.querySelector("[data-testid=context]")!.textContent).toBe(figure);
    expect(root.querySelector(".context-details")!.classList.contains("near")).toBe(near);
  });
});

describe("following the end of the conversation", () => {
  // A scroll box: its content height, its view height, where it is scrolled to.
  function box(height: number) {
    const element = { scrollHeight: height, clientHeight: 500, top: 0, isConnected: true };
    return Object.defineProperty(element, "scrollTop", {
      get: () => element.top,
      set: (value: number) => (element.top = Math.max(0, Math.min(value, element.scrollHeight - element.clientHeight))),
    }) as unknown as HTMLElement & { scrollHeight: number };
  }

  it("stays at the end through growth, shrinking and redrawing until the person scrolls up, then offers the way back", () => {
    const element = box(400);
    const away: boolean[] = [];
    const follow = new FollowScroll(element, (_following, far) => away.push(far));
    for (const height of [800, 1400, 900, 3000]) {
      element.scrollHeight = height;
      follow.resized();
      // A redraw that shrinks the content moves the view up by itself: not the person's doing.
      follow.scrolled();
      expect(follow.distance()).toBe(0);
    }
    expect(follow.following).toBe(true);
    follow.wheel(-120);
    element.scrollTop = 1000;
    follow.scrolled();
    element.scrollHeight = 5000;
    follow.resized();
    expect([follow.following, element.scrollTop, away.at(-1)]).toEqual([false, 1000, true]);
    // Dragging the scroll bar up also ends following; reaching the end again brings it back.
    follow.toEnd();
    follow.pointer(true);
    element.scrollTop = 4000;
    follow.scrolled();
    expect(follow.following).toBe(false);
    element.scrollTop = 4500;
    follow.scrolled();
    expect([follow.following, away.at(-1)]).toEqual([true, false]);
    follow.key("PageUp");
    expect(follow.following).toBe(false);
  });
});

describe("a tool step", () => {
  it("reads in one line with its state; opened, its arguments are fields, one-line ones first, texts unescaped", () => {
    show(answer({
      text: "Done",
      toolCalls: [{ id: "t1", name: "write_file", args: '{"content": "one\\ntwo\\n", "path": "notes.md"}', result: "--- a/notes.md\n+++ b/notes.md\n@@ -0,0 +1,2 @@\n+one\n+two\n" }],
    }));
    const card = root.querySelector("[data-testid=tool]")!;
    expect(card.querySelector("[data-testid=tool-summary]")!.textContent).toBe("Wrote notes.md +2 −0");
    expect(card.querySelector(".tool-state")!.getAttribute("aria-label")).toBe("Done");
    expect([...card.querySelectorAll(".tool-fields dt")].map((dt) => dt.textContent)).toEqual(["path", "content"]);
    expect(card.querySelector(".tool-fields pre")!.textContent).toBe("one\ntwo\n");
  });
});

describe("a long chat opening", () => {
  const chat = (prefix: string): StoredMessage[] =>
    Array.from({ length: 60 }, (_, i) => i % 2
      ? answer({ id: `${prefix}-a${i}`, parentId: `${prefix}-q${i - 1}`, text: "A paragraph of the answer.\n\n".repeat(10) })
      : { id: `${prefix}-q${i}`, role: "user", parentId: i ? `${prefix}-a${i - 1}` : null, timestamp: i, status: "complete", model: "", text: "A question" });
  it("draws first the last messages, those filling the view, and the ones above them after that paint, in their place", async () => {
    vi.stubGlobal("ResizeObserver", class { observe() {} disconnect() {} });
    const open = (chatId: string, messages: StoredMessage[]) =>
      act(() => render(<MessageList chatId={chatId} leafId={messages.at(-1)!.id} messages={messages} siblings={undefined} runs={{}} busy={false}
                                    actions={actions} onRestore={async () => undefined} />, root));
    const drawn = () => [...root.querySelectorAll<HTMLElement>(".message")].map((message) => message.dataset.id);
    for (const id of ["one", "two"]) {
      const messages = chat(id);
      open(id, messages);
      const first = drawn();
      expect(first.length).toBeGreaterThanOrEqual(2);
      expect(first.length).toBeLessThan(20);
      expect(first).toEqual(messages.slice(-first.length).map((message) => message.id));
      expect(root.querySelector(".message.latest")?.getAttribute("data-id")).toBe(messages.at(-1)!.id);
      // The messages not drawn yet keep their place, as tall as they will be out of view (their estimates and the
      // gaps between them), so that drawing them moves nothing in view.
      const undrawn = messages.slice(0, messages.length - first.length);
      expect(root.querySelector<HTMLElement>(".messages-undrawn")!.style.height)
        .toBe(`${undrawn.reduce((height, message) => height + estimatedHeight(message) + 12, -12)}px`);
      await vi.waitFor(() => expect(drawn()).toHaveLength(60), { timeout: 20000 });
      expect(drawn()).toEqual(messages.map((message) => message.id));
      expect(root.querySelector(".messages-undrawn")).toBeNull();
    }
    vi.unstubAllGlobals();
  });

  it("draws each step in a frame after the one that showed the step before, also when that frame is late or held", async () => {
    vi.stubGlobal("ResizeObserver", class { observe() {} disconnect() {} });
    // Frames begin only when the test says: until then the page's effects run (as they do when a frame is late) but
    // no frame has shown what was drawn.
    const frames: FrameRequestCallback[] = [];
    vi.stubGlobal("requestAnimationFrame", (callback: FrameRequestCallback) => frames.push(callback));
    const nextFrame = () => frames.splice(0).forEach((callback) => callback(performance.now()));
    const messages = chat("late");
    act(() => render(<MessageList chatId="late" leafId={messages.at(-1)!.id} messages={messages} siblings={undefined} runs={{}} busy={false}
                                  actions={actions} onRestore={async () => undefined} />, root));
    const drawn = () => root.querySelectorAll(".message").length;
    const pause = () => new Promise((resolve) => setTimeout(resolve, 50));
    for (let step = 0; drawn() < 60; step++) {
      const before = drawn();
      await pause();
      expect(drawn(), `step ${step} drawn before the frame showing the last`).toBe(before);
      nextFrame();
      if (step % 2) {
        // That frame held by its own drawing (the page busy for 60 ms from its start): the step waits for the next.
        const until = performance.now() + 60;
        while (performance.now() < until);
        await pause();
        expect(drawn(), `step ${step} drawn in a frame already held`).toBe(before);
        nextFrame();
      }
      await vi.waitFor(() => expect(drawn()).toBeGreaterThan(before));
    }
  });

  it("shows a chat opened again as it was drawn, and draws anew one whose tree was read again", async () => {
    vi.stubGlobal("ResizeObserver", class { observe() {} disconnect() {} });
    const chats = { one: chat("one"), two: chat("two") };
    const open = (chatId: keyof typeof chats, loading = false, messages = chats[chatId]) =>
      act(() => render(<ChatMessages loading={loading} chatId={chatId} leafId={messages.at(-1)?.id} messages={messages} siblings={undefined}
                                     runs={{}} busy={false} actions={actions} onRestore={async () => undefined} />, root));
    // The open chat's messages; the chat left is kept hidden beside them.
    const drawn = () => [...document.querySelectorAll<HTMLElement>(".conversation-kept:not([inert]) .message")];
    const ids = () => drawn().map((message) => message.dataset.id);
    const lists = () => [...document.querySelectorAll(".conversation-kept")].map((list) => list.hasAttribute("inert"));
    // Left before it is drawn whole, a chat's drawing waits for it to be opened again.
    open("one");
    const firstSteps = ids();
    expect(firstSteps.length).toBeLessThan(20);
    open("two");
    await vi.waitFor(() => expect(ids()).toEqual(chats.two.map((message) => message.id)), { timeout: 20000 });
    expect(lists().sort()).toEqual([false, true]);
    open("one");
    expect(ids()).toEqual(firstSteps);
    await vi.waitFor(() => expect(ids()).toHaveLength(60), { timeout: 20000 });
    const one = drawn();
    // Each chat left is shown again whole at once, the same elements; only the open one is not hidden.
    for (const chatId of ["two", "one", "two", "one"] as const) {
      open(chatId);
      expect(ids()).toEqual(chats[chatId].map((message) => message.id));
      expect(lists().sort()).toEqual([false, true]);
    }
    expect(drawn().every((message, index) => message === one[index])).toBe(true);
    // Its tree read again (a streamed answer kept none), a chat shows its loading and is then drawn in steps.
    open("two");
    open("one", true, []);
    expect(drawn()).toHaveLength(0);
    open("one");
    expect(ids().length).toBeLessThan(20);
    expect(one.some((message) => message.isConnected)).toBe(false);
    expect(lists().sort()).toEqual([false, true]);
    await vi.waitFor(() => expect(ids()).toHaveLength(60), { timeout: 20000 });
    // A new chat left for another keeps no list: the chat with messages left before it is the one kept. Nor is the
    // list of a chat drawn anew kept beside its new one.
    const again = drawn();
    open("new" as keyof typeof chats, false, []);
    open("two");
    expect(lists().sort()).toEqual([false, true]);
    open("one");
    expect(drawn().every((message, index) => message === again[index])).toBe(true);
    open("new" as keyof typeof chats, false, []);
    open("one", true, []);
    expect(lists()).toEqual([false]);
  });
});
