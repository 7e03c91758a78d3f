// @vitest-environment node
import { describe, expect, it } from "vitest";
import type { TreeSnapshot } from "../chat/branches";
import type { ChatRow, RunChoice, WorkspaceProfile } from "../chat/client";
import type { AgentEvent } from "../chat/run";
import { runChoice, type Choices } from "./choices";
import {
  answered, asked, chats, dialogs, failed, folded, forgotten, joined, opened, openSettings, started, streamingIn, toastShownInChat,
  withQueued, withSnapshot, draftTaken, joinDrafts, type Runs,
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
