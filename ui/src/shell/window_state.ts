// The main window's state in stores: the chats (the list, the open one and what is shown of it), the runs on
// screen, and the dialogs and notices. Handlers read a store's value when they run, so a listener set up once acts
// on what is on screen then; the functions below are the rules that change them.

import type { StoredMessage, TreeSnapshot } from "../chat/branches";
import type { CwState } from "../chat/chat_tools";
import type { ChatRow, Exchange, RunChoice } from "../chat/client";
import { applyEvent, eventMessageId, newRun, type AgentEvent, type RunState } from "../chat/run";
import type { SettingsPage } from "../settings/settings_window";
import { createStore } from "../store";
import type { DeleteQuestion } from "../subagents/sub_agents";

// --- chats -------------------------------------------------------------------------------------------------------

export interface ChatsState {
  list: ChatRow[];
  // The open chat's id; "" for none.
  open: string;
  // The open chat's tree and context window, null until read.
  snapshot: TreeSnapshot | null;
  context: CwState | null;
  // Messages waiting for each chat's running loop.
  queued: Record<string, number>;
}

export const chats = createStore<ChatsState>({ list: [], open: "", snapshot: null, context: null, queued: {} });

// Another chat opened: what was shown of the last one goes.
export function opened(state: ChatsState, id: string): ChatsState {
  return state.open === id ? state : { ...state, open: id, snapshot: null, context: null };
}

// A tree or a context window read for a chat is kept only while that chat is still open.
export function withSnapshot(state: ChatsState, snapshot: TreeSnapshot): ChatsState {
  return snapshot.chatId === state.open ? { ...state, snapshot } : state;
}

export function withContext(state: ChatsState, chatId: string, context: CwState | null): ChatsState {
  return chatId === state.open ? { ...state, context } : state;
}

// A chat's waiting count; a count of 0 drops the chat.
export function withQueued(state: ChatsState, chatId: string, count: number): ChatsState {
  const queued = { ...state.queued };
  if (count > 0) queued[chatId] = count;
  else delete queued[chatId];
  return { ...state, queued };
}

// --- runs --------------------------------------------------------------------------------------------------------

export interface LiveRun {
  chatId: string;
  userMsgId: string;
  input: string;
  choice: RunChoice;
  state: RunState;
  // Set while the ended run's answer is being saved.
  saving?: boolean;
}

// The runs on screen by the id of their answer.
export type Runs = Record<string, LiveRun>;

export const runs = createStore<Runs>({});

export function started(all: Runs, chatId: string, exchange: Exchange, input: string, choice: RunChoice): Runs {
  return { ...all, [exchange.aiMsgId]: { chatId, userMsgId: exchange.userMsgId, input, choice, state: newRun(exchange.aiMsgId) } };
}

// A batch of events folded into the runs they belong to; events of runs no longer on screen are dropped, and the
// value stays the same object when no run changed.
export function folded(all: Runs, events: AgentEvent[]): Runs {
  let next = all;
  for (const event of events) {
    const id = eventMessageId(event);
    const live = id ? next[id] : undefined;
    if (!id || !live) continue;
    const state = applyEvent(live.state, event);
    if (state !== live.state) next = { ...next, [id]: { ...live, state } };
  }
  return next;
}

// A run that never started: its answer ends as failed with the core's text.
export function failed(all: Runs, id: string, error: string): Runs {
  const live = all[id];
  return live ? { ...all, [id]: { ...live, state: { ...live.state, ended: "error", error } } } : all;
}

// Ended runs whose answer is not being saved yet.
export function unsaved(all: Runs): [string, LiveRun][] {
  return Object.entries(all).filter(([, live]) => live.state.ended && !live.saving);
}

export function saving(all: Runs, id: string): Runs {
  return all[id] ? { ...all, [id]: { ...all[id], saving: true } } : all;
}

export function without(all: Runs, keep: (id: string, live: LiveRun) => boolean): Runs {
  const next = Object.fromEntries(Object.entries(all).filter(([id, live]) => keep(id, live)));
  return Object.keys(next).length === Object.keys(all).length ? all : next;
}

// The run still streaming in a chat, if any.
export function streamingIn(all: Runs, chatId: string): LiveRun | null {
  return Object.values(all).find((live) => live.chatId === chatId && !live.state.ended) ?? null;
}

export function anyStreaming(all: Runs): boolean {
  return Object.values(all).some((live) => !live.state.ended);
}

// A failure of a run in the open chat is shown on its answer: the core's error and warning toasts would say it
// again, unless a run of another chat is still going (the toast may be about that one).
export function toastShownInChat(all: Runs, open: string, type: string): boolean {
  const lives = Object.values(all);
  return (
    (type === "error" || type === "warning") &&
    lives.some((live) => live.chatId === open) &&
    !lives.some((live) => live.chatId !== open && !live.state.ended)
  );
}

// The answers of a tree that are still streaming without a run on screen (the page was loaded during the answer):
// each is joined with the choice it was asked with as far as the tree and the chat's record tell.
export function joined(all: Runs, snapshot: TreeSnapshot, row: ChatRow | undefined, fallback: RunChoice): Runs {
  const found: Runs = {};
  for (const message of snapshot.activePath as StoredMessage[]) {
    if (message.role !== "model" || message.status !== "processing" || all[message.id]) continue;
    const question = snapshot.messages.find((m) => m.id === message.parentId) as StoredMessage | undefined;
    const model = typeof message.model === "string" && message.model ? message.model : row?.selectedModel ?? fallback.model;
    found[message.id] = {
      chatId: snapshot.chatId,
      userMsgId: message.parentId ?? "",
      input: String(question?.text ?? ""),
      choice: { ...fallback, provider: row?.selectedProvider ?? fallback.provider, model },
      state: { ...newRun(message.id), resumed: true },
    };
  }
  return Object.keys(found).length ? { ...found, ...all } : all;
}

// --- dialogs -----------------------------------------------------------------------------------------------------

export interface Dialogs {
  // The open page of the Settings window, or null while it is closed.
  settings: SettingsPage | null;
  // The provider whose key field the Providers and keys page opens at; "" for the top of the page.
  keyFor: string;
  shortcuts: boolean;
  trash: boolean;
  sidebarHidden: boolean;
  // Whether an empty chat offers the set-up card; null until the providers are first known.
  firstRun: boolean | null;
  // Questions of the core waiting for the user, oldest first.
  questions: DeleteQuestion[];
  notice: string;
  // The chat the notice is about; "" for one that shows in every chat.
  noticeChat: string;
  autoStarted: { port: number; pin: string } | null;
  // The core's "Remote access paused: …" after too many wrong PINs, until the user resumes or dismisses it.
  remotePaused: string | null;
  error: string;
}

// Below this width the sidebar starts hidden.
export const NARROW = "(max-width: 1100px)";

export const dialogs = createStore<Dialogs>({
  settings: null,
  keyFor: "",
  shortcuts: false,
  trash: false,
  sidebarHidden: typeof matchMedia === "function" && matchMedia(NARROW).matches,
  firstRun: null,
  questions: [],
  notice: "",
  noticeChat: "",
  autoStarted: null,
  remotePaused: null,
  error: "",
});

export function show(patch: Partial<Dialogs>) {
  dialogs.set((all) => ({ ...all, ...patch }));
}

// The Settings window replaces the shortcut sheet.
export function openSettings(page: SettingsPage = "general") {
  show({ shortcuts: false, settings: page, keyFor: "" });
}

// Settings at Providers and keys, with the key field of `provider` in view and focused.
export function openKeyField(provider: string) {
  show({ shortcuts: false, settings: "keys", keyFor: provider });
}

export function asked(question: DeleteQuestion) {
  dialogs.set((all) => ({ ...all, questions: [...all.questions, question] }));
}

export function answered(requestId: string) {
  dialogs.set((all) => ({ ...all, questions: all.questions.filter((q) => q.requestId !== requestId) }));
}
