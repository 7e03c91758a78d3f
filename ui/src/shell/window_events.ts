// The core's events the main window follows, all in one place: each event and the store it changes or the action it
// asks for. The actions come from the window (they hold its client); the stores are read when an event comes.

import type { CommandOutputs } from "../chat/command_output";
import { saveDraft } from "../chat/drafts";
import { eventMessageId, type AgentEvent } from "../chat/run";
import { answerRelayedCalls } from "../relay";
import { followSettingsChanges } from "../settings_changes";
import type { Transport, Unlisten } from "../transport";
import { followRemotePause } from "./remote_pause";
import { asked, chats, folded, forgotten, opened, runs, show, treeRead, withQueued, type ChatActions, type RunActions } from "./window_state";

// A fast stream sends hundreds of events a second: a run's events are folded in batches this far apart, one view
// update per batch.
export const FOLD_MS = 16;

export interface WindowEventActions {
  chat: Pick<ChatActions, "refreshTree" | "refreshChats">;
  run: Pick<RunActions, "startSpawned" | "startResumed" | "dropChild" | "stopIn">;
  refreshProviders: () => void;
  refreshProfiles: () => void;
  // What the desktop's File, View and Help menus ask for.
  menuCommand: (command: string) => void;
  outputs: Pick<CommandOutputs, "add">;
}

export function followWindowEvents(transport: Transport, on: WindowEventActions): Promise<Unlisten> {
  const queued: AgentEvent[] = [];
  const applyQueued = () => runs.set((all) => folded(all, queued.splice(0)));
  // A chat made, renamed or deleted in any window or browser: the list is read again, once for a burst (a new chat is
  // saved, then renamed when its title is made), and a chat deleted elsewhere leaves the screen.
  const relist = coalesced(() => on.chat.refreshChats());
  const stops = [
    answerRelayedCalls(transport),
    // Settings files rewritten elsewhere: what this window holds of them is read again.
    followSettingsChanges(transport, (kind) => {
      if (kind === "credentials") on.refreshProviders();
      else if (kind === "profiles") on.refreshProfiles();
    }),
    transport.listen("menu-command", ({ command }) => {
      if (command) on.menuCommand(command);
    }),
    transport.listen("cmd-output", (payload) => on.outputs.add(payload)),
    transport.listen("pending-queue-update", (update) => chats.set((state) => withQueued(state, update))),
    transport.listen("remote-server-auto-started", (started) => show({ autoStarted: started })),
    followRemotePause(transport),
    transport.listen("tree-update", treeRead),
    transport.listen("chat-list-changed", ({ change, chatId }) => {
      if (change === "deleted" && chatId) {
        chats.set((state) => forgotten(state, chatId));
        saveDraft(chatId, "");
      }
      if (change === "cleared") chats.set((state) => ({ ...opened(state, ""), kept: [] }));
      relist();
    }),
    transport.listen("branch-switched", ({ chatId: id }) => {
      if (id && id === chats.get().open) on.chat.refreshTree(id);
    }),
    transport.listen("sub-agent-spawned", (spawned) => void on.run.startSpawned(spawned)),
    transport.listen("sub-agent-resume", ({ childChatId, instruction }) => void on.run.startResumed(childChatId, instruction)),
    transport.listen("sub-agent-delete-confirmation", (question) => asked(question)),
    transport.listen("sub-agent-deleted", ({ childChatId }) => on.run.dropChild(childChatId)),
    transport.listen("agent-event", (event) => {
      // A parent agent stopping a child: its stream stops as with Stop.
      if (event.type === "abort_request") return void on.run.stopIn(event.payload.chat_id);
      // The run reads an event's payload by name, and keeps when it came.
      const received: AgentEvent = { type: event.type, payload: { ...event.payload }, at: Date.now() };
      const id = eventMessageId(received);
      if (!id || !runs.get()[id]) return;
      queued.push(received);
      if (queued.length === 1) setTimeout(applyQueued, FOLD_MS);
    }),
  ];
  return Promise.all(stops).then((unlistens) => () => unlistens.forEach((unlisten) => unlisten()));
}

// `work` run one at a time: asked again while it runs, it runs once more after, however often it was asked.
export function coalesced(work: () => Promise<unknown>): () => void {
  let running: Promise<unknown> | null = null;
  let again = false;
  const run = () => {
    if (running) return void (again = true);
    running = work().finally(() => {
      running = null;
      if (again) {
        again = false;
        run();
      }
    });
  };
  return run;
}

// Calls `back` when the page returns after it may have missed the core's events: its connection made again after it
// was lost (events sent meanwhile are gone), or the page shown again after the phone or the machine slept (a page
// frozen in the background, or kept whole in the back-forward cache, heard nothing meanwhile).
export function followReturn(transport: Transport, back: () => void): Unlisten {
  let lost = false;
  const stopLink = transport.followConnection((connected) => {
    if (!connected) lost = true;
    else if (lost) {
      lost = false;
      back();
    }
  });
  const shown = () => {
    if (document.visibilityState === "visible") back();
  };
  const restored = (event: PageTransitionEvent) => {
    if (event.persisted) back();
  };
  document.addEventListener("visibilitychange", shown);
  window.addEventListener("pageshow", restored);
  return () => {
    stopLink();
    document.removeEventListener("visibilitychange", shown);
    window.removeEventListener("pageshow", restored);
  };
}
