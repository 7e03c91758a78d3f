// @vitest-environment node
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { TreeSnapshot } from "../chat/branches";
import type { RunChoice } from "../chat/client";
import { GATHER_MS } from "../settings_changes";
import type { Transport } from "../transport";
import { FOLD_MS, followWindowEvents, type WindowEventActions } from "./window_events";
import { chats, dialogs, runs, show, started } from "./window_state";

// A transport that hands the events a test sends to the listeners set up; no core answers its calls.
function fakeTransport() {
  const handlers = new Map<string, Set<(payload: unknown) => void>>();
  const transport = {
    listen: (event: string, handler: (payload: unknown) => void) => {
      if (!handlers.has(event)) handlers.set(event, new Set());
      handlers.get(event)!.add(handler);
      return Promise.resolve(() => handlers.get(event)!.delete(handler));
    },
    invoke: () => Promise.reject("no core here"),
  } as unknown as Transport;
  const send = (event: string, payload: unknown) => handlers.get(event)?.forEach((handler) => handler(payload));
  const listening = () => [...handlers].filter(([, set]) => set.size > 0).map(([event]) => event).sort();
  return { transport, send, listening };
}

// The window's actions, each call written down with its arguments.
function recordedActions() {
  const calls: unknown[][] = [];
  const record = (name: string) => (...args: unknown[]) => void calls.push([name, ...args]);
  const on = {
    chat: { refreshTree: record("refreshTree"), refreshChats: (...args: unknown[]) => Promise.resolve(void calls.push(["refreshChats", ...args])) },
    run: { startSpawned: record("startSpawned"), startResumed: record("startResumed"), dropChild: record("dropChild"), stopIn: record("stopIn") },
    refreshProviders: record("refreshProviders"),
    refreshProfiles: record("refreshProfiles"),
    menuCommand: record("menuCommand"),
    outputs: { add: record("add") },
  } as unknown as WindowEventActions;
  return { calls, on };
}

const tree = (chatId: string) => ({ chatId, messages: [], activePath: [], deletedMessages: [], checkpointCount: 0 }) as unknown as TreeSnapshot;
const spawned = { childChatId: "k", parentChatId: "c1", groupChatId: "g", title: "Helper", initialInstruction: "look", mode: "single" };
const question = { requestId: "r1", childChatId: "k", title: "Helper", parentChatId: "c1", messageCount: 3 };
const choice: RunChoice = { provider: "p", model: "m", profile: null, mode: "regular" };

describe("the main window's events", () => {
  beforeEach(() => {
    vi.useFakeTimers();
    chats.set({ list: [], open: "c1", snapshot: null, context: null, queued: {}, returned: {}, kept: [] });
    runs.set({});
    show({ autoStarted: null, remotePaused: "Remote access paused: earlier", questions: [] });
  });
  afterEach(() => vi.useRealTimers());

  it.each<{ what: string; event: string; payload: unknown; calls?: unknown[][]; state?: [() => unknown, unknown] }>([
    { what: "a menu's command", event: "menu-command", payload: { command: "newChat" }, calls: [["menuCommand", "newChat"]] },
    { what: "a menu item without a command", event: "menu-command", payload: { command: "" } },
    { what: "a command's output", event: "cmd-output", payload: { call_id: "t1", text: "out" }, calls: [["add", { call_id: "t1", text: "out" }]] },
    {
      what: "a chat's queue", event: "pending-queue-update", payload: { chat_id: "c2", count: 1, messages: [{ id: "p1", text: "hi" }], returned: [] },
      state: [() => chats.get().queued, { c2: [{ id: "p1", text: "hi" }] }],
    },
    {
      what: "the access server started by itself", event: "remote-server-auto-started", payload: { port: 8421, pin: "123456" },
      state: [() => dialogs.get().autoStarted, { port: 8421, pin: "123456" }],
    },
    {
      what: "PIN logins paused", event: "remote-access-paused", payload: { addresses: [], message: "Remote access paused: 5 wrong PINs", wrong_pins: 5 },
      state: [() => dialogs.get().remotePaused, "Remote access paused: 5 wrong PINs"],
    },
    { what: "the pause ended", event: "remote-access-pause-ended", payload: {}, state: [() => dialogs.get().remotePaused, null] },
    { what: "the open chat's tree", event: "tree-update", payload: tree("c1"), state: [() => chats.get().snapshot?.chatId, "c1"] },
    { what: "another chat's tree", event: "tree-update", payload: tree("c2"), state: [() => chats.get().snapshot, null] },
    { what: "a chat renamed elsewhere", event: "chat-list-changed", payload: { change: "renamed", chatId: "c2" }, calls: [["refreshChats"]], state: [() => chats.get().open, "c1"] },
    { what: "the open chat deleted elsewhere", event: "chat-list-changed", payload: { change: "deleted", chatId: "c1" }, calls: [["refreshChats"]], state: [() => chats.get().open, ""] },
    { what: "every chat cleared", event: "chat-list-changed", payload: { change: "cleared", chatId: null }, calls: [["refreshChats"]], state: [() => chats.get().open, ""] },
    { what: "a branch of the open chat", event: "branch-switched", payload: { chatId: "c1" }, calls: [["refreshTree", "c1"]] },
    { what: "a branch of another chat", event: "branch-switched", payload: { chatId: "c2" } },
    { what: "a sub-agent spawned", event: "sub-agent-spawned", payload: spawned, calls: [["startSpawned", spawned]] },
    { what: "a sub-agent resumed", event: "sub-agent-resume", payload: { childChatId: "k", instruction: "go on" }, calls: [["startResumed", "k", "go on"]] },
    { what: "a deletion to confirm", event: "sub-agent-delete-confirmation", payload: question, state: [() => dialogs.get().questions, [question]] },
    { what: "a sub-agent deleted", event: "sub-agent-deleted", payload: { childChatId: "k", parentChatId: "c1" }, calls: [["dropChild", "k"]] },
    { what: "a parent stopping a child", event: "agent-event", payload: { type: "abort_request", payload: { chat_id: "k" } }, calls: [["stopIn", "k"]] },
    { what: "an event of a run not on screen", event: "agent-event", payload: { type: "text", payload: { message_id: "gone", text: "x" } }, state: [() => runs.get(), {}] },
    { what: "the keys rewritten", event: "user-settings-changed", payload: { file: "credentials.enc" }, calls: [["refreshProviders"]] },
    { what: "a profile rewritten", event: "user-settings-changed", payload: { file: "profiles/2/profile.json" }, calls: [["refreshProfiles"]] },
    { what: "the preferences rewritten", event: "user-settings-changed", payload: { file: "preferences.json" } },
  ])("follow $what", async ({ event, payload, calls = [], state }) => {
    const { transport, send } = fakeTransport();
    const { calls: seen, on } = recordedActions();
    const stop = await followWindowEvents(transport, on);
    send(event, payload);
    vi.advanceTimersByTime(Math.max(GATHER_MS, FOLD_MS));
    expect(seen).toEqual(calls);
    if (state) expect(state[0]()).toEqual(state[1]);
    stop();
  });

  it("fold a run's events in one update per batch", async () => {
    const { transport, send } = fakeTransport();
    const stop = await followWindowEvents(transport, recordedActions().on);
    runs.set((all) => started(all, "c1", { userMsgId: "u1", aiMsgId: "a1" }, "hi", choice));
    const updates = vi.fn();
    const unsubscribe = runs.subscribe(updates);
    for (const piece of ["He", "llo"]) send("agent-event", { type: "text", payload: { message_id: "a1", text: piece } });
    expect(updates).not.toHaveBeenCalled();
    vi.advanceTimersByTime(FOLD_MS);
    expect(updates).toHaveBeenCalledTimes(1);
    expect(runs.get().a1.state.parts).toEqual([{ kind: "text", text: "Hello" }]);
    unsubscribe();
    stop();
  });

  it("read the chat list once more for a burst of changes, not once each", async () => {
    const { transport, send } = fakeTransport();
    const reads: (() => void)[] = [];
    const on = { ...recordedActions().on, chat: { refreshTree: () => undefined, refreshChats: () => new Promise<void>((done) => reads.push(done)) } } as unknown as WindowEventActions;
    const stop = await followWindowEvents(transport, on);
    for (const change of ["saved", "renamed", "saved"]) send("chat-list-changed", { change, chatId: "c2" });
    expect(reads).toHaveLength(1);
    reads[0]();
    await vi.runAllTimersAsync();
    expect(reads).toHaveLength(2);
    stop();
  });

  it("stop following every event when stopped", async () => {
    const { transport, listening } = fakeTransport();
    const stop = await followWindowEvents(transport, recordedActions().on);
    expect(listening()).toEqual([
      "agent-event", "branch-switched", "chat-list-changed", "cmd-output", "menu-command", "pending-queue-update", "remote-access-pause-ended",
      "remote-access-paused", "remote-server-auto-started", "sub-agent-delete-confirmation", "sub-agent-deleted", "sub-agent-resume",
      "sub-agent-spawned", "tree-update", "user-settings-changed", "ws-invoke-request",
    ]);
    stop();
    expect(listening()).toEqual([]);
  });
});
