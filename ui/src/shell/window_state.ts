// The main window's state in stores: the chats (the list, the open one and what is shown of it), the runs on
// screen, and the dialogs and notices. Handlers read a store's value when they run, so a listener set up once acts
// on what is on screen then; the functions below are the rules that change them, and beside each store the actions
// that change it through the core, which the main window wires to its views and events.

import { visibleMessages, type StoredMessage, type TreeSnapshot } from "../chat/branches";
import type { Attachment } from "../chat/attachments";
import type { CwState } from "../chat/chat_tools";
import { joinDrafts } from "../chat/drafts";
import { draftTitle, NEW_TITLE, RUN_MODES, type ChatClient, type ChatRow, type Exchange, type RunChoice } from "../chat/client";
import { answerAdditions, applyEvent, eventMessageId, newRun, type AgentEvent, type RunState } from "../chat/run";
import { getQueuedMessages, holdQueuedMessage, queueUserMessage, removeQueuedMessage, updateQueuedMessage } from "../clients/tasks";
import type { SettingsPage } from "../settings/settings_window";
import { createStore } from "../store";
import { launchChild, resumedRunParams, spawnedRunParams, type DeleteQuestion, type SubAgentSpawned } from "../subagents/sub_agents";
import { failureText } from "../transport";
import { chatProfileId, prewarmChatProfile } from "../workspace/chat_workspace";
import type { PendingQueueUpdate, QueuedUserMessage } from "@morvane/commands";
import { choices, choose, offers, runChoice } from "./choices";

// --- chats -------------------------------------------------------------------------------------------------------

export interface ChatsState {
  list: ChatRow[];
  // The open chat's id; "" for none.
  open: string;
  // The open chat's tree and context window, null until read.
  snapshot: TreeSnapshot | null;
  context: CwState | null;
  // Messages waiting for each chat's running loop, oldest first.
  queued: Record<string, QueuedUserMessage[]>;
  // Messages a chat's run ended without taking, as one draft for that chat's message box until the box takes it.
  returned: Record<string, string>;
  // The trees of the chats opened last, the latest first: a chat opened again shows at once as it was, while its
  // tree is read again.
  kept: TreeSnapshot[];
}

export const chats = createStore<ChatsState>({ list: [], open: "", snapshot: null, context: null, queued: {}, returned: {}, kept: [] });

// How long a deleted chat can be brought back.
const UNDO_DELETE_MS = 10000;

// How many chats' trees are kept; a long chat's is a few megabytes.
const KEPT_TREES = 4;

// Another chat opened: what was shown of the last one goes, and the tree kept of the new one shows until its own is
// read. Not a tree kept with an answer still streaming: the page would join that run again as if it still went on.
export function opened(state: ChatsState, id: string): ChatsState {
  if (state.open === id) return state;
  const kept = state.kept.find((tree) => tree.chatId === id && !tree.activePath.some((message) => message.status === "processing"));
  return { ...state, open: id, snapshot: kept ?? null, context: null };
}

// A tree or a context window read for a chat is kept only while that chat is still open. A tree read again that
// shows what it showed keeps the objects of the one on screen, so the views of its unchanged messages are not drawn
// again; the same tree leaves the state as it was.
export function withSnapshot(state: ChatsState, snapshot: TreeSnapshot): ChatsState {
  if (snapshot.chatId !== state.open) return state;
  const tree = state.snapshot?.chatId === snapshot.chatId ? sameParts(state.snapshot, snapshot) : snapshot;
  if (tree === state.snapshot) return state;
  return { ...state, snapshot: tree, kept: [tree, ...state.kept.filter((kept) => kept.chatId !== tree.chatId)].slice(0, KEPT_TREES) };
}

// A chat gone: nothing of it is kept.
export function forgotten(state: ChatsState, id: string): ChatsState {
  const next = id === state.open ? opened(state, "") : state;
  return { ...next, kept: next.kept.filter((tree) => tree.chatId !== id) };
}

function equal(a: unknown, b: unknown): boolean {
  if (a === b) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null || Array.isArray(a) !== Array.isArray(b)) return false;
  const keys = Object.keys(a);
  if (keys.length !== Object.keys(b).length) return false;
  return keys.every((key) => equal((a as Record<string, unknown>)[key], (b as Record<string, unknown>)[key]));
}

// `fresh` with every part equal to one of `old` taken from `old`; `old` itself when all are. Each part is compared
// once: an object's fields each by this rule, a list's items (messages, by id wherever they stand now) whole.
export function sameParts<T>(old: T, fresh: T): T {
  if (old === fresh) return old;
  if (typeof old !== "object" || typeof fresh !== "object" || old === null || fresh === null || Array.isArray(old) !== Array.isArray(fresh))
    return fresh;
  if (Array.isArray(old) && Array.isArray(fresh)) {
    const byId = new Map(old.map((item) => [(item as { id?: unknown } | null)?.id ?? item, item]));
    const items = fresh.map((item) => {
      const before = byId.get((item as { id?: unknown } | null)?.id ?? item);
      return before !== undefined && equal(before, item) ? before : item;
    });
    return (items.length === old.length && items.every((item, at) => item === old[at]) ? old : items) as T;
  }
  const before = old as Record<string, unknown>;
  const fields = Object.entries(fresh).map(([key, value]) => [key, sameParts(before[key], value)] as const);
  const unchanged = fields.length === Object.keys(before).length && fields.every(([key, value]) => key in before && value === before[key]);
  return unchanged ? old : (Object.fromEntries(fields) as T);
}

export function withContext(state: ChatsState, chatId: string, context: CwState | null): ChatsState {
  return chatId === state.open ? { ...state, context } : state;
}

// A chat's waiting messages as the core reports them (none drops the chat), and the messages its run ended without
// taking added to the chat's draft: they go back to the person, never to a later run unseen.
export function withQueued(state: ChatsState, update: PendingQueueUpdate): ChatsState {
  const queued = { ...state.queued };
  const waiting = update.messages ?? [];
  if (waiting.length > 0) queued[update.chat_id] = waiting;
  else delete queued[update.chat_id];
  const back = (update.returned ?? []).map((message) => message.text).filter((text) => text.trim());
  return keptInBox({ ...state, queued }, update.chat_id, back.join("\n\n"));
}

// Text that must not be lost added to a chat's draft, for its message box to take.
export function keptInBox(state: ChatsState, chatId: string, text: string): ChatsState {
  if (!text.trim()) return state;
  return { ...state, returned: { ...state.returned, [chatId]: joinDrafts(state.returned[chatId] ?? "", text) } };
}

// The box took a chat's returned draft.
export function draftTaken(state: ChatsState, chatId: string): ChatsState {
  if (!(chatId in state.returned)) return state;
  const returned = { ...state.returned };
  delete returned[chatId];
  return { ...state, returned };
}

// The chats read again from the core, another chat shown, a new one begun and stored by its first message.
export function chatActions(client: ChatClient) {
  // The chat deleted whose Undo has not passed yet (`deleteChat`), kept out of the list.
  let deleting: { id: string; timer: ReturnType<typeof setTimeout>; wasOpen: boolean } | null = null;
  const refreshChats = () => attempt(async () => {
    const list = (await client.chats()).filter((chat) => chat.id !== deleting?.id);
    chats.set((state) => ({ ...state, list }));
  });
  const refreshTree = (id: string) => attempt(async () => treeRead(await client.snapshot(id)));
  const refreshContext = (id: string) =>
    client.contextWindow(id).then((context) => chats.set((state) => withContext(state, id, context)), () => undefined);

  // The list at the start, opening the chat `last` when it is still there and none was opened meanwhile.
  const loadChats = (last: string) => attempt(async () => {
    const rows = await client.chats();
    chats.set((state) => {
      const next = { ...state, list: rows };
      return last && !state.open && rows.some((chat) => chat.id === last) ? opened(next, last) : next;
    });
  });

  // What waits for a chat's answer, as every page shows it; what no answer will take comes back into the box.
  const readQueue = (chatId: string) => attempt(async () => {
    const queue = await getQueuedMessages(client.transport, chatId);
    chats.set((state) => withQueued(state, queue));
  });

  // Another chat on screen: its tree, its queue, its workspace and its context, from the chat list as it is then.
  const showChat = (chatId: string) => {
    show({ trash: false });
    if (!chatId) return;
    const row = chats.get().list.find((c) => c.id === chatId);
    refreshTree(chatId).then(() => prewarmChatProfile(client.transport, row));
    void readQueue(chatId);
    // The chat's own workspace, or none when it was kept without one: a chat never runs in the workspace of the chat
    // left behind. A workspace since removed leaves the choice as it is.
    const stored = chatProfileId(row);
    if (stored == null) choose({ profileId: "" });
    else if (offers.get().profiles.some((p) => p.id === stored)) choose({ profileId: String(stored) });
    // An agent mode kept with the chat comes back with it. A chat kept as "regular" (Chat, or any chat stored before
    // modes were kept) follows what it can do, as a new chat does: the mode of the chat left behind is that chat's.
    const mode = RUN_MODES.find(([id]) => id !== "regular" && id === row?.agentMode)?.[0];
    choose({ mode: mode ?? "" });
    refreshContext(chatId);
  };

  // New chat: an empty chat stays as it is; otherwise the window shows none until the first message is sent, which
  // stores the chat with what was chosen for it meanwhile. Nothing is stored for a chat that never had a message.
  // The new chat's mode follows what it can do (Chat without a workspace, Agent in one) until one is picked for it:
  // the mode of the chat left behind is that chat's.
  const newChat = () => {
    const { open, snapshot } = chats.get();
    if (!open) return;
    const empty = snapshot?.chatId === open && visibleMessages(snapshot).length === 0 && !streamingIn(runs.get(), open);
    if (empty) return;
    chats.set((state) => opened(state, ""));
    choose({ mode: "" });
  };
  // A chat being stored by its first message is the one on screen for what is sent or picked meanwhile.
  let making: Promise<string | undefined> | null = null;
  const storeChat = (text: string, picked: RunChoice) => {
    making ??= attempt(async () => {
      const made = await client.createChat(text, picked);
      chats.set((state) => ({ ...opened(state, made.id), list: [made, ...state.list] }));
      return made.id;
    }).finally(() => (making = null));
    return making;
  };
  const shownChat = async () => (making ? await making : chats.get().open);

  const renameChat = (id: string, title: string) => attempt(() => client.rename(id, title)).then(refreshChats);
  // A chat deleted leaves the list at once and is deleted for good once its Undo has passed (or another chat is
  // deleted): until then Undo brings it back as it was. A page closed meanwhile deletes nothing.
  const deleteNow = () => {
    const gone = deleting;
    if (!gone) return Promise.resolve();
    deleting = null;
    clearTimeout(gone.timer);
    show({ deletedChat: null });
    return attempt(() => client.deleteChat(gone.id)).then(refreshChats);
  };
  const deleteChat = (id: string) => {
    void deleteNow();
    const row = chats.get().list.find((chat) => chat.id === id);
    deleting = { id, timer: setTimeout(() => void deleteNow(), UNDO_DELETE_MS), wasOpen: chats.get().open === id };
    chats.set((state) => ({ ...forgotten(state, id), list: state.list.filter((chat) => chat.id !== id) }));
    show({ deletedChat: { id, title: row?.title ?? "" } });
  };
  const undoDelete = () => {
    const kept = deleting;
    if (!kept) return;
    deleting = null;
    clearTimeout(kept.timer);
    show({ deletedChat: null });
    void refreshChats().then(() => kept.wasOpen && !chats.get().open && chats.set((state) => opened(state, kept.id)));
  };

  // A change to the open chat's tree (a message deleted or restored, another branch shown): the tree is read again.
  const changeTree = (change: (chatId: string) => Promise<unknown>) => {
    const chatId = chats.get().open;
    return attempt(() => change(chatId)).then(() => refreshTree(chatId));
  };
  const recalculateContext = (model: string) => {
    const chatId = chats.get().open;
    return attempt(() => client.recalculateContext(chatId, model)).then(() => refreshContext(chatId));
  };

  // A message for the open chat's running loop; the core's "pending-queue-update" shows it under the answer in every
  // window. A message the loop has already taken can no longer be changed: the core says so.
  const queue = async (text: string) => {
    const id = chats.get().open;
    const answer = await attempt(() => queueUserMessage(client.transport, id, text, choices.get().model || null));
    if (!answer) return false;
    console.info("queued message", answer.userMsgId, "at position", answer.queuePosition);
    return true;
  };
  // An edit holds the message back from the answer until it is saved or cancelled; either ends it with a text, which
  // waits again, or comes back into the box when the answer ended meanwhile. A text the core refused goes into the
  // box rather than away.
  const holdQueued = (chatId: string, id: string) =>
    attempt(() => holdQueuedMessage(client.transport, chatId, id)).then((done) => done !== undefined);
  const editQueued = (chatId: string, id: string, text: string) =>
    attempt(() => updateQueuedMessage(client.transport, chatId, id, text)).then((done) => done !== undefined);
  const keepInBox = (chatId: string, text: string) => chats.set((state) => keptInBox(state, chatId, text));
  const removeQueued = (chatId: string, id: string) =>
    attempt(() => removeQueuedMessage(client.transport, chatId, id)).then((done) => done !== undefined);

  return {
    refreshChats, refreshTree, refreshContext, loadChats, showChat, newChat, storeChat, shownChat, renameChat, deleteChat, undoDelete,
    changeTree, recalculateContext, queue, readQueue, holdQueued, editQueued, keepInBox, removeQueued,
  };
}

export type ChatActions = ReturnType<typeof chatActions>;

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

// A run's state as it starts, knowing its provider's name to say what goes wrong with it.
function startState(messageId: string, provider: string): RunState {
  const name = offers.get().providers?.find((p) => p.id === provider)?.display_name;
  return name ? { ...newRun(messageId), provider: name } : newRun(messageId);
}

export function started(all: Runs, chatId: string, exchange: Exchange, input: string, choice: RunChoice): Runs {
  return { ...all, [exchange.aiMsgId]: { chatId, userMsgId: exchange.userMsgId, input, choice, state: startState(exchange.aiMsgId, choice.provider) } };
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
  for (const message of snapshot.activePath) {
    if (message.role !== "model" || message.status !== "processing" || all[message.id]) continue;
    const question = snapshot.messages.find((m) => m.id === message.parentId);
    const model = typeof message.model === "string" && message.model ? message.model : row?.selectedModel ?? fallback.model;
    const provider = row?.selectedProvider ?? fallback.provider;
    found[message.id] = {
      chatId: snapshot.chatId,
      userMsgId: message.parentId ?? "",
      input: String(question?.text ?? ""),
      choice: { ...fallback, provider, model },
      state: { ...startState(message.id, provider), resumed: true },
    };
  }
  return Object.keys(found).length ? { ...found, ...all } : all;
}

// The end a finished answer was stored with, as the events that end its run: its stored text first (a joined run
// takes a snapshot as its text), then the end itself.
function storedEnd(message: StoredMessage): AgentEvent[] {
  const message_id = message.id;
  const text: AgentEvent = { type: "streamingUpdate", payload: { message_id, text: message.text ?? "" } };
  if (message.status === "error") return [text, { type: "error", payload: { message_id, message: message.error ?? "" } }];
  if (message.status === "aborted") return [text, { type: "aborted", payload: { message_id } }];
  return [text, { type: "complete", payload: { message_id } }];
}

// Joined runs whose answers a tree read since shows finished. The core stores an answer's end before it sends the
// end, so an end that went before the run was on screen, and never comes, is in the tree: such a run ends from its
// stored answer as it would on the end event. A run that heard its end already is left as it is.
export function endedAsStored(all: Runs, snapshot: TreeSnapshot): Runs {
  let next = all;
  for (const message of snapshot.messages) {
    const live = next[message.id];
    if (!live?.state.resumed || live.state.ended || !message.status || message.status === "processing") continue;
    const state = storedEnd(message).reduce(applyEvent, live.state);
    next = { ...next, [message.id]: { ...live, state } };
  }
  return next;
}

// A chat's tree read or sent by the core: shown when its chat is open, and the joined runs whose answers it shows
// ended end as stored (an end event that went unheard, or that never came, leaves no run going for good).
export function treeRead(tree: TreeSnapshot) {
  chats.set((state) => withSnapshot(state, tree));
  runs.set((all) => endedAsStored(all, tree));
}

// The runs on screen still going, after the page heard nothing for a while: each is followed from its snapshots as a
// joined run is, since pieces of its text went unheard, and ends as stored when a tree shows it ended.
export function unheard(all: Runs): Runs {
  let next = all;
  for (const [id, live] of Object.entries(all))
    if (!live.state.ended && !live.state.resumed) next = { ...next, [id]: { ...live, state: { ...live.state, resumed: true } } };
  return next;
}

// Runs started, followed, stopped and their answers saved; the chats' actions read the trees again.
export function runActions(client: ChatClient, chat: ChatActions) {
  const { transport } = client;
  // The run's choices as they are on screen; a missing provider or model is said, and nothing runs.
  const choice = (): RunChoice | null => {
    const made = runChoice(choices.get(), offers.get().profiles);
    if (!made) show({ error: "Choose a provider and a model first." });
    return made;
  };

  // A run the core asked for: shown under its chat like any other.
  const follow = (chatId: string, exchange: Exchange, input: string, choice: RunChoice) =>
    runs.set((all) => started(all, chatId, exchange, input, choice));

  const startRun = async (id: string, exchange: Exchange, input: string, choice: RunChoice, attachments: Attachment[] = []) => {
    follow(id, exchange, input, choice);
    try {
      await client.run(id, exchange, input, choice, attachments);
    } catch (failure) {
      // The run never started: the placeholder is stored as failed with the core's text.
      runs.set((all) => failed(all, exchange.aiMsgId, failureText(failure)));
    }
  };

  // The answers of a tree read that stream without a run on screen, followed from here on. Their events until now
  // went unheard, the end among them when the run ended between the read and now: the tree is read once more, and a
  // run whose answer is no longer "processing" there ends as stored instead of waiting for an end that already went.
  // An end heard meanwhile or later finds the run ended and changes nothing.
  const join = async (tree: TreeSnapshot, row: ChatRow | undefined, choice: RunChoice) => {
    const before = runs.get();
    runs.set(joined(before, tree, row, choice));
    if (runs.get() === before) return;
    void chat.readQueue(tree.chatId);
    const again = await attempt(() => client.snapshot(tree.chatId));
    if (again) runs.set((all) => endedAsStored(all, again));
  };

  // A child's run that another page launched first (this page's launch was refused, or it heard the spawn late):
  // followed as any run this page did not start, from its answer stored as "processing". The core answers the refusal
  // once that launch's exchange is stored, so the tree read here holds it.
  const followTree = async (tree: TreeSnapshot, choice: RunChoice) => {
    const row = chats.get().list.find((c) => c.id === tree.chatId);
    chats.set((state) => withSnapshot(state, tree));
    await join(tree, row, choice);
  };
  const followLaunched = (childChatId: string, choice: RunChoice) =>
    attempt(async () => followTree(await client.snapshot(childChatId), choice));

  // Runs started by an event use the choices on screen when the event comes. A launch fails (undefined, the failure
  // shown) or is refused because another page's launch runs (null).
  const startSpawned = async (event: SubAgentSpawned) => {
    show({ notice: "Sub-agent spawned: " + event.title, noticeChat: event.parentChatId });
    await chat.refreshChats();
    const known = offers.get().profiles;
    const choice = runChoice(choices.get(), known);
    if (!choice) return;
    // The launch that runs keeps its provider and model with the child's chat. A page never writes the chat's record
    // here: every page hears the event, and a record read before another page's launch and written after it put the
    // chat's leaf back above that launch's answer, which then left the tree on screen.
    const params = spawnedRunParams(event, choice, known);
    params.provider = choice.provider;
    const running = { ...choice, model: params.model };
    // The spawn stored the child's first message, and the launch that runs puts its answer below it. A page that hears
    // the event late (woken from sleep, on a slow connection) finds that answer there already, its run perhaps ended
    // (the core refuses a launch only while a run goes): it follows it, where a launch ran the child a second time.
    const tree = await attempt(() => client.snapshot(event.childChatId));
    if (!tree) return;
    const last = tree.activePath.at(-1);
    if (last && last.role !== "user") {
      await attempt(() => followTree(tree, running));
    } else {
      const exchange = await attempt(() => launchChild(transport, params));
      if (exchange) follow(event.childChatId, exchange, event.initialInstruction, running);
      else if (exchange === null) await followLaunched(event.childChatId, running);
    }
    await chat.refreshChats();
  };

  const startResumed = async (childChatId: string, instruction: string) => {
    const choice = runChoice(choices.get(), offers.get().profiles);
    if (!choice) return;
    const mode = String(chats.get().list.find((row) => row.id === childChatId)?.agentMode ?? "single");
    const exchange = await attempt(async () => launchChild(transport, await resumedRunParams(transport, childChatId, instruction, mode, choice)));
    if (exchange) follow(childChatId, exchange, instruction, choice);
    else if (exchange === null) await followLaunched(childChatId, choice);
    if (chats.get().open === childChatId) await chat.refreshTree(childChatId);
  };

  // A sub-agent's chat deleted by its parent: it leaves the screen with its runs.
  const dropChild = (childChatId: string) => {
    chats.set((state) => forgotten(state, childChatId));
    runs.set((all) => without(all, (_, live) => live.chatId !== childChatId));
    void chat.refreshChats();
  };

  // Runs that ended: each answer is saved and the tree read again (the run stays on screen until then), and a new
  // chat gets its title.
  const saveEnded = () => {
    for (const [id, ended] of unsaved(runs.get())) {
      runs.set((all) => saving(all, id));
      void attempt(async () => {
        try {
          const title = await client.saveAnswer(ended.chatId, ended.state.messageId, answerAdditions(ended.state), ended.choice);
          await chat.refreshTree(ended.chatId);
          await chat.refreshContext(ended.chatId);
          // A chat still under its first words gets a made title once an answer to them is in.
          if ((title === NEW_TITLE || title === draftTitle(ended.input)) && ended.state.ended === "complete") {
            const made = await client.title(ended.input, ended.choice).catch(() => "");
            if (made && made !== NEW_TITLE) await client.rename(ended.chatId, made);
          }
        } finally {
          runs.set((all) => without(all, (key) => key !== id));
          await chat.refreshChats();
        }
      });
    }
  };

  // The run streaming in a chat stops: the open chat's with Stop, a child's when its parent agent stops it.
  const stopIn = (chatId: string) => {
    const running = chatId ? streamingIn(runs.get(), chatId) : null;
    return running && attempt(() => client.abort(running.state.messageId));
  };

  const send = async (text: string, attachments: Attachment[]) => {
    const picked = choice();
    if (!picked) return false;
    const id = (await chat.shownChat()) || (await chat.storeChat(text, picked));
    if (!id) return false;
    const exchange = await attempt(() => client.send(id, text, picked.model));
    if (!exchange) return false;
    show({ firstRun: false });
    await chat.refreshTree(id);
    void startRun(id, exchange, text, picked, attachments);
    return true;
  };

  const edit = async (message: StoredMessage, text: string) => {
    const picked = choice();
    const chatId = chats.get().open;
    if (!picked || !chatId) return;
    const exchange = await attempt(() => client.edit(chatId, message.id, text, picked.model));
    if (!exchange) return;
    await chat.refreshTree(chatId);
    void startRun(chatId, exchange, text, picked);
  };

  const retry = async (message: StoredMessage) => {
    const picked = choice();
    const { open: chatId, snapshot } = chats.get();
    if (!picked || !chatId || !message.parentId) return;
    const parent = snapshot?.messages.find((m) => m.id === message.parentId);
    const retried = await attempt(() => client.retry(chatId, message.id, picked.model));
    if (!retried) return;
    await chat.refreshTree(chatId);
    void startRun(chatId, { userMsgId: message.parentId, aiMsgId: retried.aiMsgId }, String(parent?.text ?? ""), picked);
  };

  // The page back after it heard nothing for a while (its connection lost and made again, or the page woken from
  // sleep): what a reload reads is read again, the open chat and the box's text left as they are. The chat list, the
  // open chat's context, and the tree and queue of the open chat (whose answers still going the window joins) and of
  // every chat with a run on screen, so that a run that ended meanwhile ends as stored and one still going follows
  // its snapshots.
  const catchUp = async () => {
    runs.set(unheard);
    const { open } = chats.get();
    const read = new Set([open, ...Object.values(runs.get()).filter((live) => !live.state.ended).map((live) => live.chatId)]);
    read.delete("");
    await Promise.all([
      chat.refreshChats(),
      ...[...read].flatMap((id) => [chat.refreshTree(id), chat.readQueue(id)]),
      open && chat.refreshContext(open),
    ]);
  };

  return { join, startSpawned, startResumed, dropChild, saveEnded, stopIn, send, edit, retry, catchUp };
}

export type RunActions = ReturnType<typeof runActions>;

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
  // A chat deleted a moment ago, which Undo brings back until it is deleted for good.
  deletedChat: { id: string; title: string } | null;
  // The chat the notice is about; "" for one that shows in every chat.
  noticeChat: string;
  autoStarted: { port: number; pin: string } | null;
  // The core's "Remote access paused: …" after too many wrong PINs, until the user resumes or dismisses it.
  remotePaused: string | null;
  error: string;
}

// Below this width the sidebar starts hidden.
export const NARROW = "(max-width: 1100px)";
// A phone's width (styles.css says the same): the sidebar opens over the chat instead of beside it and closes once a
// chat is chosen, and Settings fills the screen.
export const NARROW_SCREEN = "(max-width: 760px)";

export const dialogs = createStore<Dialogs>({
  settings: null,
  keyFor: "",
  shortcuts: false,
  trash: false,
  sidebarHidden: typeof matchMedia === "function" && matchMedia(NARROW).matches,
  firstRun: null,
  questions: [],
  notice: "",
  deletedChat: null,
  noticeChat: "",
  autoStarted: null,
  remotePaused: null,
  error: "",
});

export type Attempt = <T>(work: () => Promise<T>) => Promise<T | undefined>;

// The main window's commands in flight: it shows itself busy while there are any.
export const pending = createStore(0);

// Every command of the main window goes through here: a visible busy state while it runs, the core's own text when
// it fails.
export async function attempt<T>(work: () => Promise<T>): Promise<T | undefined> {
  pending.set((n) => n + 1);
  try {
    return await work();
  } catch (failure) {
    show({ error: failureText(failure) });
    return undefined;
  } finally {
    pending.set((n) => n - 1);
  }
}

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
