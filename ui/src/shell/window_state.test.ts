// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { TreeSnapshot } from "../chat/branches";
import { ChatClient, type ChatRow, type RunChoice, type WorkspaceProfile } from "../chat/client";
import { joinDrafts } from "../chat/drafts";
import { joined as shownText, type AgentEvent, type RunState } from "../chat/run";
import { RUN_GOING } from "../subagents/sub_agents";
import type { Transport } from "../transport";
import { choose, offers, runChoice, type Choices } from "./choices";
import { followWindowEvents, type WindowEventActions } from "./window_events";
import {
  answered, asked, chatActions, chats, dialogs, failed, folded, forgotten, joined, opened, openSettings, runActions, runs, started, streamingIn,
  toastShownInChat, withQueued, withSnapshot, draftTaken, type Runs,
} from "./window_state";

const choice: RunChoice = { provider: "p", model: "m", profile: null, mode: "regular" };
const text = (id: string, piece: string): AgentEvent => ({ type: "text", payload: { message_id: id, text: piece } });
const twoRuns = (): Runs =>
  started(started({}, "c1", { userMsgId: "u1", aiMsgId: "a1" }, "one", choice), "c2", { userMsgId: "u2", aiMsgId: "a2" }, "two", choice);

describe("runs", () => {
  it("fold a batch of interleaved events into their own runs and drop those of runs not on screen", () => {
    const all = folded(twoRuns(), [text("a1", "He"), text("a2", "Hi"), text("gone", "x"), text("a1", "llo")]);
    expect(all.a1.state.parts).toEqual([{ kind: "text", text: "Hello" }]);
    expect(all.a2.state.parts).toEqual([{ kind: "text", text: "Hi" }]);
    expect(Object.keys(all)).toEqual(["a1", "a2"]);
  });

  it("stay the same value when a batch changes no run, so nothing is drawn again", () => {
    const all = twoRuns();
    expect(folded(all, [text("gone", "x")])).toBe(all);
    expect(failed(all, "gone", "no")).toBe(all);
  });

  it("end a run that never started as failed with the core's text, and no longer count it as streaming", () => {
    const all = failed(twoRuns(), "a1", "Invalid API key");
    expect(all.a1.state).toMatchObject({ ended: "error", error: "Invalid API key" });
    expect(streamingIn(all, "c1")).toBeNull();
    expect(streamingIn(all, "c2")?.state.messageId).toBe("a2");
  });

  it.each([
    ["an error of the open chat's run", ["c1"], "error", true],
    ["a warning of the open chat's run", ["c1"], "warning", true],
    ["an info toast", ["c1"], "info", false],
    ["no run of the open chat", ["c2"], "error", false],
    ["another chat's run still streaming", ["c1", "c2"], "error", false],
  ])("hide a toast for %s: %j", (_, chatIds, type, hidden) => {
    let all: Runs = {};
    for (const id of chatIds) all = started(all, id, { userMsgId: "u" + id, aiMsgId: "a" + id }, "", choice);
    all = failed(all, "ac1", "x");
    expect(toastShownInChat(all, "c1", type)).toBe(hidden);
  });
});

describe("joining answers that stream without a run on screen", () => {
  const message = (id: string, extra: Record<string, unknown>) => ({ id, role: "model", parentId: "q", timestamp: 0, status: "complete", model: null, ...extra });
  const tree = {
    chatId: "c",
    messages: [{ id: "q", role: "user", parentId: null, timestamp: 0, text: "What is up?" }],
    activePath: [
      { id: "q", role: "user", parentId: null, timestamp: 0, status: "processing" },
      message("done", {}),
      message("own", { status: "processing", model: "own-model" }),
      message("bare", { status: "processing" }),
      message("mine", { status: "processing" }),
    ],
    deletedMessages: [],
    checkpointCount: 0,
  } as TreeSnapshot;
  const row = { id: "c", title: "t", updatedAt: 0, selectedProvider: "chat-provider", selectedModel: "chat-model" } as ChatRow;
  const onScreen = started({}, "c", { userMsgId: "q", aiMsgId: "mine" }, "kept", choice);

  it("joins each processing answer of the path once, with its question and the model it was asked with", () => {
    const all = joined(onScreen, tree, row, choice);
    expect(Object.keys(all).sort()).toEqual(["bare", "mine", "own"]);
    expect(all.mine).toBe(onScreen.mine);
    expect(all.own).toMatchObject({ chatId: "c", userMsgId: "q", input: "What is up?", choice: { provider: "chat-provider", model: "own-model" } });
    expect(all.own.state).toMatchObject({ messageId: "own", resumed: true, ended: null });
    expect(all.bare.choice).toMatchObject({ provider: "chat-provider", model: "chat-model" });
    expect(joined(all, tree, row, choice)).toBe(all);
  });

  it("takes what is picked on screen when the chat's record names no choice", () => {
    expect(joined({}, tree, undefined, choice).bare.choice).toEqual(choice);
  });
});

describe("a run followed from a tree read while it streamed", () => {
  type Finish = "after the first read" | "before the read again answers" | "after the page joined";
  const ends = {
    complete: { status: "complete", text: "Hello there.", error: "" },
    error: { status: "error", text: "Hel", error: "Invalid API key" },
    aborted: { status: "aborted", text: "Hel", error: "" },
  } as const;
  const row = { id: "k", title: "Helper", updatedAt: 0, selectedProvider: "p", selectedModel: "m" } as ChatRow;
  const question = { id: "q", role: "user", parentId: null, timestamp: 0, status: "complete", text: "look around" };

  // A child chat whose answer streams, as the core keeps it: the tree and the answer are read from what is stored,
  // and the run ends as the core ends one, its final status stored before the end is sent. The run ends while the
  // core answers the first read of the tree (after taking the tree) or the second (before), or when the test says.
  function fakeCore(end: (typeof ends)[keyof typeof ends], finish: Finish) {
    const handlers = new Map<string, Set<(payload: unknown) => void>>();
    const send = (event: string, payload: unknown) => handlers.get(event)?.forEach((handler) => handler(payload));
    let answer: Record<string, unknown> = { id: "a", role: "model", parentId: "q", timestamp: 1, model: "m", status: "processing", text: "Hel" };
    const finishRun = () => {
      answer = { ...answer, status: end.status, text: end.text, ...(end.error ? { error: end.error } : {}) };
      send("agent-event", { type: "streamingUpdate", payload: { message_id: "a", text: end.text } });
      send("agent-event", { type: end.status, payload: { message_id: "a", message: end.error } });
    };
    let reads = 0;
    const saved: Record<string, unknown>[] = [];
    const commands: Record<string, (args: Record<string, unknown>) => unknown> = {
      get_tree_snapshot: () => {
        reads += 1;
        if (reads === 2 && finish === "before the read again answers") finishRun();
        const tree = { chatId: "k", messages: [question, answer], activePath: [question, answer], deletedMessages: [], checkpointCount: 0 };
        if (reads === 1 && finish === "after the first read") finishRun();
        return tree;
      },
      get_chat_summaries: () => [row],
      get_message_data: () => answer,
      add_answer_additions: (args) => void saved.push(args),
      get_cw_state: () => null,
      launch_workflow: () => Promise.reject(RUN_GOING),
    };
    const transport = {
      listen: (event: string, handler: (payload: unknown) => void) => {
        if (!handlers.has(event)) handlers.set(event, new Set());
        handlers.get(event)!.add(handler);
        return Promise.resolve(() => handlers.get(event)!.delete(handler));
      },
      invoke: (name: string, args: Record<string, unknown>) =>
        name in commands ? Promise.resolve().then(() => commands[name](args)) : Promise.reject("no core here"),
    } as unknown as Transport;
    return { transport, saved, finishRun };
  }

  beforeEach(() => {
    vi.useFakeTimers();
    chats.set({ list: [], open: "k", snapshot: null, context: null, queued: {}, returned: {}, kept: [] });
    runs.set({});
    offers.set({ providers: null, models: [], profiles: [] });
    choose({ provider: "p", model: "m", profileId: "", mode: "" });
  });
  // What a case set up to follow the runs, undone even when it fails: a listener left behind saves the next case's run.
  const undo: (() => void)[] = [];
  afterEach(() => {
    undo.splice(0).forEach((step) => step());
    vi.useRealTimers();
  });

  it.each<{ page: string; finish: Finish; end: keyof typeof ends }>([
    { page: "loaded during the answer", finish: "after the first read", end: "complete" },
    { page: "loaded during the answer", finish: "after the first read", end: "aborted" },
    { page: "whose launch was refused", finish: "after the first read", end: "complete" },
    { page: "whose launch was refused", finish: "after the first read", end: "error" },
    { page: "loaded during the answer", finish: "before the read again answers", end: "complete" },
    { page: "whose launch was refused", finish: "before the read again answers", end: "error" },
    { page: "loaded during the answer", finish: "after the page joined", end: "complete" },
    { page: "whose launch was refused", finish: "after the page joined", end: "aborted" },
  ])("a page $page ends the run once, as stored, when it ends $finish ($end)", async ({ page, finish, end }) => {
    const { transport, saved, finishRun } = fakeCore(ends[end], finish);
    const client = new ChatClient(transport);
    const chat = chatActions(client);
    const run = runActions(client, chat);
    const on = { chat, run, refreshProviders() {}, refreshProfiles() {}, menuCommand() {}, outputs: { add() {} } } as WindowEventActions;
    undo.push(await followWindowEvents(transport, on));
    // Each ended state the answer's run went through, and its save as the window makes it whenever the runs change.
    const endings: RunState[] = [];
    undo.push(runs.subscribe((all) => {
      const state = all.a?.state;
      if (state?.ended && state !== endings.at(-1)) endings.push(state);
      run.saveEnded();
    }));

    if (page === "loaded during the answer") await run.join(await client.snapshot("k"), row, choice);
    else await run.startSpawned({ childChatId: "k", parentChatId: "c", groupChatId: "g", title: "Helper", initialInstruction: "look around", mode: "" });
    await vi.runAllTimersAsync();
    if (finish === "after the page joined") {
      expect(streamingIn(runs.get(), "k")).not.toBeNull();
      finishRun();
      await vi.runAllTimersAsync();
    }

    expect(endings).toHaveLength(1);
    expect(endings[0]).toMatchObject({ ended: ends[end].status, error: ends[end].error });
    expect(shownText(endings[0], "text")).toBe(ends[end].text);
    expect(streamingIn(runs.get(), "k")).toBeNull();
    expect(runs.get()).toEqual({});
    expect(saved).toHaveLength(1);
    // The page adds its own members to the answer the core stored; the text and status stay the core's.
    expect(saved[0]).toMatchObject({ chatId: "k", messageId: "a" });
    expect(saved[0].additions).not.toHaveProperty("text");
    expect(saved[0].additions).not.toHaveProperty("status");
    expect(chats.get().snapshot?.activePath.at(-1)).toMatchObject({ id: "a", status: ends[end].status, text: ends[end].text });
  });
});

describe("a page that heard nothing for a while", () => {
  const row = { id: "k", title: "Trip", updatedAt: 0, selectedProvider: "p", selectedModel: "m" } as ChatRow;
  const question = { id: "q", role: "user", parentId: null, timestamp: 0, status: "complete", text: "Plan a day" };

  // The core as the page finds it back: the answer "a" stored as it is now, its events sent only while `heard`.
  function awayCore() {
    const handlers = new Map<string, Set<(payload: unknown) => void>>();
    let answer: Record<string, unknown> = { id: "a", role: "model", parentId: "q", timestamp: 1, model: "m", status: "processing", text: "" };
    const saved: Record<string, unknown>[] = [];
    const tree = () => ({ chatId: "k", messages: [question, answer], activePath: [question, answer], deletedMessages: [], checkpointCount: 0 });
    const commands: Record<string, (args: Record<string, unknown>) => unknown> = {
      get_tree_snapshot: tree,
      get_chat_summaries: () => [row],
      get_message_data: () => answer,
      add_answer_additions: (args) => void saved.push(args),
      get_cw_state: () => null,
    };
    const transport = {
      listen: (event: string, handler: (payload: unknown) => void) => {
        if (!handlers.has(event)) handlers.set(event, new Set());
        handlers.get(event)!.add(handler);
        return Promise.resolve(() => handlers.get(event)!.delete(handler));
      },
      invoke: (name: string, args: Record<string, unknown>) =>
        name in commands ? Promise.resolve().then(() => commands[name](args)) : Promise.reject("no core here"),
    } as unknown as Transport;
    const core = {
      transport,
      saved,
      heard: true,
      send: (event: string, payload: unknown) => core.heard && handlers.get(event)?.forEach((handler) => handler(payload)),
      store: (fields: Record<string, unknown>) => (answer = { ...answer, ...fields }),
      tree,
    };
    return core;
  }

  beforeEach(() => {
    vi.useFakeTimers();
    chats.set({ list: [row], open: "k", snapshot: null, context: null, queued: {}, returned: {}, kept: [] });
    runs.set({});
  });
  const undo: (() => void)[] = [];
  afterEach(() => {
    undo.splice(0).forEach((step) => step());
    vi.useRealTimers();
  });

  async function following(core: ReturnType<typeof awayCore>) {
    const client = new ChatClient(core.transport);
    const chat = chatActions(client);
    const run = runActions(client, chat);
    const on = { chat, run, refreshProviders() {}, refreshProfiles() {}, menuCommand() {}, outputs: { add() {} } } as WindowEventActions;
    undo.push(await followWindowEvents(core.transport, on));
    undo.push(runs.subscribe(() => run.saveEnded()));
    return run;
  }
  const piece = (core: ReturnType<typeof awayCore>, type: string, payload: Record<string, unknown>) =>
    core.send("agent-event", { type, payload: { message_id: "a", ...payload } });

  it("ends its own run as stored when the answer ended meanwhile, and saves it once", async () => {
    const core = awayCore();
    const run = await following(core);
    runs.set((all) => started(all, "k", { userMsgId: "q", aiMsgId: "a" }, "Plan a day", choice));
    piece(core, "text", { text: "Take the tram. " });
    await vi.runAllTimersAsync();
    core.heard = false;
    piece(core, "text", { text: "Then walk." });
    core.store({ status: "complete", text: "Take the tram. Then walk." });
    piece(core, "complete", {});
    core.heard = true;
    await run.catchUp();
    await vi.runAllTimersAsync();
    expect(runs.get()).toEqual({});
    expect(core.saved).toHaveLength(1);
    // The page adds only its own members to the answer the core stored.
    expect(core.saved[0]).toMatchObject({ chatId: "k", messageId: "a" });
    expect(chats.get().snapshot?.activePath.at(-1)).toMatchObject({ id: "a", status: "complete" });
  });

  it("follows its run still going from the next snapshot, not from the pieces left after the gap", async () => {
    const core = awayCore();
    const run = await following(core);
    runs.set((all) => started(all, "k", { userMsgId: "q", aiMsgId: "a" }, "Plan a day", choice));
    piece(core, "text", { text: "Take the tram. " });
    await vi.runAllTimersAsync();
    core.heard = false;
    piece(core, "text", { text: "Then walk " });
    core.heard = true;
    await run.catchUp();
    piece(core, "text", { text: "to the tower." });
    piece(core, "streamingUpdate", { text: "Take the tram. Then walk to the tower." });
    await vi.runAllTimersAsync();
    expect(shownText(runs.get().a.state, "text")).toBe("Take the tram. Then walk to the tower.");
    expect(runs.get().a.state.ended).toBeNull();
  });

  it("ends a joined answer when a later tree shows it ended, whose end it never heard", async () => {
    const core = awayCore();
    const run = await following(core);
    await run.join(core.tree() as TreeSnapshot, row, choice);
    await vi.runAllTimersAsync();
    expect(streamingIn(runs.get(), "k")).not.toBeNull();
    core.store({ status: "error", error: "A run is already going in this chat." });
    core.send("tree-update", core.tree());
    await vi.runAllTimersAsync();
    expect(runs.get()).toEqual({});
    expect(core.saved[0]).toMatchObject({ chatId: "k", messageId: "a" });
  });
});

describe("a sub-agent's spawn heard by a page", () => {
  const question = { id: "q", role: "user", parentId: null, timestamp: 0, status: "complete", text: "look around" };
  const answer = (status: string) => ({ id: "a", role: "model", parentId: "q", timestamp: 1, model: "m", status, text: "Found it." });
  const spawn = { childChatId: "k", parentChatId: "c", groupChatId: "g", title: "Helper", initialInstruction: "look around", mode: "" };

  beforeEach(() => {
    chats.set({ list: [], open: "k", snapshot: null, context: null, queued: {}, returned: {}, kept: [] });
    runs.set({});
    offers.set({ providers: null, models: [], profiles: [] });
    choose({ provider: "p", model: "m", profileId: "", mode: "" });
  });

  // Every page hears the spawn; one may hear it late, once another page's launch has answered the child, its run
  // going or ended. Only a child still without an answer is launched: a second launch ran the child twice.
  it.each([
    { child: "just spawned", path: [question], launches: 1, following: "b" },
    { child: "answered by another page's run, still going", path: [question, answer("processing")], launches: 0, following: "a" },
    { child: "answered by another page's run, ended", path: [question, answer("complete")], launches: 0, following: null },
  ])("launches the child's run only when the child is $child", async ({ path, launches, following }) => {
    const launched: unknown[] = [];
    const commands: Record<string, (args: Record<string, unknown>) => unknown> = {
      get_tree_snapshot: () => ({ chatId: "k", messages: path, activePath: path, deletedMessages: [], checkpointCount: 0 }),
      get_chat_summaries: () => [{ id: "k", title: "Helper", updatedAt: 0 }],
      launch_workflow: ({ params }) => {
        launched.push(params);
        return { userMsgId: "q", aiMsgId: "b" };
      },
    };
    const transport = {
      listen: () => Promise.resolve(() => undefined),
      invoke: (name: string, args: Record<string, unknown>) =>
        name in commands ? Promise.resolve().then(() => commands[name](args)) : Promise.reject("no core here"),
    } as unknown as Transport;
    const client = new ChatClient(transport);
    const run = runActions(client, chatActions(client));

    await run.startSpawned(spawn);

    expect(launched).toHaveLength(launches);
    expect(streamingIn(runs.get(), "k")?.state.messageId ?? null).toBe(following);
    if (!launches) expect(chats.get().snapshot?.activePath.at(-1)).toMatchObject({ id: "a" });
  });
});

describe("chats", () => {
  const tree = (chatId: string) => ({ chatId, messages: [], activePath: [], deletedMessages: [], checkpointCount: 0 }) as TreeSnapshot;

  it("keep a tree only for the open chat, and drop what was shown when another opens", () => {
    let state = opened(chats.get(), "a");
    state = withSnapshot(withSnapshot(state, tree("a")), tree("b"));
    expect(state.snapshot?.chatId).toBe("a");
    expect(opened(state, "a")).toBe(state);
    expect(opened(state, "b")).toMatchObject({ open: "b", snapshot: null, context: null });
  });

  it("show a chat opened again with the tree it had, and keep the objects of a tree read again unchanged", () => {
    const message = (id: string, text: string) => ({ id, role: "model", parentId: null, timestamp: 1, status: "complete", model: "m", text });
    const read = (text: string) => ({ ...tree("a"), messages: [message("m1", "one"), message("m2", text)], activePath: [message("m1", "one"), message("m2", text)] }) as TreeSnapshot;
    let state = withSnapshot(opened(chats.get(), "a"), read("two"));
    const first = state.snapshot!;
    state = withSnapshot(opened(state, "b"), tree("b"));
    state = opened(state, "a");
    expect(state.snapshot).toBe(first);
    // The same tree read again leaves the state as it was; a changed message is new, the others stay the same objects.
    expect(withSnapshot(state, read("two"))).toBe(state);
    const changed = withSnapshot(state, read("three")).snapshot!;
    expect(changed.activePath[0]).toBe(first.activePath[0]);
    expect(changed.activePath[1]).not.toBe(first.activePath[1]);
    expect(changed.activePath[1]).toMatchObject({ text: "three" });
    // Nor is a tree kept while an answer of it streamed: that answer has moved on since.
    const streaming = { ...read("two"), activePath: [{ ...message("m1", "one"), status: "processing" }] } as TreeSnapshot;
    state = withSnapshot(opened(withSnapshot(state, streaming), "b"), tree("b"));
    expect(opened(state, "a").snapshot).toBeNull();
    state = withSnapshot(opened(state, "a"), read("two"));
    // A chat deleted is not kept.
    state = forgotten(state, "a");
    expect(state.open).toBe("");
    expect(opened(state, "a").snapshot).toBeNull();
  });

  it("keep the messages waiting for a chat, and give those a run ended without back as the chat's draft", () => {
    const message = (id: string, text: string) => ({ id, text });
    const update = (chat_id: string, messages: { id: string; text: string }[], returned: { id: string; text: string }[] = []) =>
      ({ chat_id, count: messages.length, messages, returned });
    let state = withQueued(withQueued(chats.get(), update("a", [message("p1", "one"), message("p2", "two")])), update("b", [message("p3", "x")]));
    expect(state.queued.a.map((m) => m.text)).toEqual(["one", "two"]);
    state = withQueued(state, update("a", [], [message("p1", "one"), message("p2", "two")]));
    expect(Object.keys(state.queued)).toEqual(["b"]);
    expect(state.returned).toEqual({ a: "one\n\ntwo" });
    // A second end before the box took the first adds to it; an empty text adds nothing.
    state = withQueued(state, update("a", [], [message("p4", "three"), message("p5", " ")]));
    expect(state.returned.a).toBe("one\n\ntwo\n\nthree");
    expect(draftTaken(state, "a").returned).toEqual({});
    expect(joinDrafts("", "typed")).toBe("typed");
  });
});

describe("choices of a run", () => {
  const profiles = [{ id: 7, name: "repo", path: "/r" }] as WorkspaceProfile[];
  const picked = (patch: Partial<Choices>): Choices => ({ provider: "p", model: "m", profileId: "", mode: "", ...patch });

  it.each([
    ["no model", picked({ model: "" }), null],
    ["no workspace: Chat", picked({}), { provider: "p", model: "m", profile: null, mode: "regular" }],
    ["a workspace: Agent", picked({ profileId: "7" }), { provider: "p", model: "m", profile: profiles[0], mode: "single" }],
    ["a profile that is gone: Chat", picked({ profileId: "8" }), { provider: "p", model: "m", profile: null, mode: "regular" }],
    ["the mode the user picked", picked({ profileId: "7", mode: "plan" }), { provider: "p", model: "m", profile: profiles[0], mode: "plan" }],
  ])("%s", (_, value, expected) => {
    expect(runChoice(value, profiles)).toEqual(expected);
  });
});

describe("dialogs", () => {
  it("ask the core's questions oldest first and drop one when answered", () => {
    const question = (requestId: string) => ({ requestId, childChatId: "c", parentChatId: "p", title: "t", messageCount: 1 });
    asked(question("1"));
    asked(question("2"));
    answered("1");
    expect(dialogs.get().questions.map((q) => q.requestId)).toEqual(["2"]);
  });

  it("close the shortcut sheet when Settings opens", () => {
    dialogs.set((all) => ({ ...all, shortcuts: true }));
    openSettings("data");
    expect(dialogs.get()).toMatchObject({ shortcuts: false, settings: "data" });
  });
});
