import { useEffect, useLayoutEffect, useMemo, useRef } from "preact/hooks";
import { branchArrows, visibleMessages, type StoredMessage, type TreeSnapshot } from "./chat/branches";
import { ChatClient } from "./chat/client";
import { abortTool, CommandOutputs } from "./chat/command_output";
import { LiveOutputContext } from "./chat/command_output_view";
import { LinkPreviewTransport } from "./chat/link_previews";
import { Composer } from "./chat/composer";
import { ChatMessages } from "./chat/message_list";
import { PendingTurns } from "./chat/pending_turns";
import { PlanView } from "./chat/plan_view";
import { Icon } from "./icons/icons";
import { EXTENSION } from "./chat/message_view";
import { useShortcuts } from "./chat/shortcuts";
import { openPanel, PanelMenu } from "./panels/panel_menu";
import { usePanelsFollow } from "./panels/follow";
import { PanelPage } from "./panels/panel_page";
import { findPanel } from "./panels/table";
import { TrashPanel } from "./panels/trash/trash_panel";
import { windowLabel } from "./relay";
import { DiskFullWarning } from "./disk_full_warning";
import { Toasts } from "./toasts";
import { McpConfirmations } from "./mcp/confirmation_dialog";
import { StatusBar } from "./app_services/status_bar";
import { followAppearance, keepAwake } from "./app_services/appearance";
import { Sidebar } from "./shell/sidebar";
import { ModelChoice, WorkspaceChoice } from "./shell/choice_bar";
import { choiceActions, choices, choose, chosenProfile, defaultProvider, keyMissing, offers, runMode } from "./shell/choices";
import {
  anyStreaming, attempt, chatActions, chats, dialogs, draftTaken, NARROW, NARROW_SCREEN, opened, openKeyField, openSettings, pending, runActions, runs,
  show, streamingIn, toastShownInChat,
} from "./shell/window_state";
import { ChatHeader, ChatLoading, EmptyChat, Notices, WindowDialogs } from "./shell/window_views";
import { coalesced, followReturn, followWindowEvents } from "./shell/window_events";
import { useBackCloses } from "./shell/back_closes";
import { matches, useMedia } from "./use_media";
import { useStore } from "./store";
import { useEvent, useEvents } from "./use_event";
import type { Transport } from "./transport";
import type { QueuedUserMessage } from "@morvane/commands";
import { ErrorBar } from "./error_bar";
import { call } from "./commands";
import { GroupPanel } from "./subagents/group_panel";

const NO_QUEUED: QueuedUserMessage[] = [];

// The chat open when the window last closed, opened again at the next start.
const remembered = {
  get: (key: string) => {
    try {
      return localStorage.getItem("morvane." + key) ?? "";
    } catch {
      return "";
    }
  },
  set: (key: string, value: string) => {
    try {
      localStorage.setItem("morvane." + key, value);
    } catch {
      // private mode: the choice lasts for this page only
    }
  },
};

type MenuCommand = "newChat" | "search" | "settings" | "toggleSidebar" | "shortcuts";

export function App({ transport }: { transport: Transport }) {
  const label = windowLabel(location.hash);
  if (label !== "main") return <PanelPage transport={transport} label={label} />;
  return <MainWindow transport={transport} />;
}

function MainWindow({ transport }: { transport: Transport }) {
  const client = useMemo(() => new ChatClient(transport), [transport]);
  // Each part of the chats' state on its own: the window renders again when one it shows changes, not when the open
  // chat's context window is read.
  const chatList = useStore(chats, (state) => state.list);
  const chatId = useStore(chats, (state) => state.open);
  const snapshot = useStore(chats, (state) => state.snapshot);
  const queued = useStore(chats, (state) => state.queued);
  const returned = useStore(chats, (state) => state.returned);
  const live = useStore(runs);
  const { providers, models, profiles } = useStore(offers);
  const { error, sidebarHidden, trash, settings, deletedChat } = useStore(dialogs);
  const inFlight = useStore(pending, (count) => count > 0);
  const picked = useStore(choices);
  const { provider, model } = picked;
  const profile = chosenProfile(picked, profiles);
  const mode = runMode(picked, profile !== null);
  const chosenProvider = providers?.find((p) => p.id === provider);

  // What the window does through the core, beside the stores each action changes.
  const chat = useMemo(() => chatActions(client), [client]);
  const run = useMemo(() => runActions(client, chat), [client, chat]);
  const takeDraft = useMemo(() => () => chats.set((state) => draftTaken(state, state.open)), []);
  const choosing = useMemo(() => choiceActions(client, attempt, chat), [client, chat]);
  // Live output of running command steps, and their Stop.
  const liveOutput = useMemo(() => ({ outputs: new CommandOutputs(), stop: (callId: string) => void attempt(() => abortTool(transport, callId)) }), [transport]);

  // What the desktop menus ask for, the same actions as their keys.
  const menuCommand = useEvent((command: string) => {
    if (command in commands) commands[command as MenuCommand]();
  });

  useEffect(() => {
    // Answers an earlier process left "processing" were marked stopped when the core took its data folder; one
    // "processing" now is this program's own, perhaps sent by another page and not started yet, so a load never
    // ends it.
    void chat.loadChats(remembered.get("chat"));
    choosing.refreshProviders();
    choosing.refreshProfiles();
    const narrow = matchMedia(NARROW);
    const followWidth = () => show({ sidebarHidden: narrow.matches });
    narrow.addEventListener("change", followWidth);
    const stopAppearance = followAppearance(transport);
    const stopEvents = followWindowEvents(transport, {
      chat, run, refreshProviders: choosing.refreshProviders, refreshProfiles: choosing.refreshProfiles, menuCommand, outputs: liveOutput.outputs,
    });
    const stopReturn = followReturn(transport, coalesced(run.catchUp));
    return () => {
      stopReturn();
      narrow.removeEventListener("change", followWidth);
      stopAppearance();
      void stopEvents.then((unlisten) => unlisten());
    };
  }, [transport, chat, run, choosing, liveOutput, menuCommand]);

  useEffect(() => choosing.followModels(provider), [choosing, provider, providers]);
  // The first list of the start: a remembered provider that is gone, or none at all, gives way to the default; the
  // set-up card is offered when no key was saved then.
  useEffect(() => {
    if (!providers || providers.length === 0) return;
    if (!providers.some((p) => p.id === provider)) choose({ provider: defaultProvider(providers), model: "" });
    if (dialogs.get().firstRun === null) show({ firstRun: !providers.some((p) => p.requires_api_key && p.has_api_key) });
  }, [providers, provider]);
  useEffect(() => {
    if (chatId) remembered.set("chat", chatId);
  }, [chatId]);
  useEffect(() => chat.showChat(chatId), [chat, chatId]);
  useEffect(() => run.saveEnded(), [run, live]);

  // An answer still streaming when the page was loaded (or reloaded) shows as "processing" in the tree: the view
  // joins its run, taking its text from the run's snapshots, and saves it when it ends as it saves its own.
  const joinRuns = useEvent((tree: TreeSnapshot | null) => {
    if (!tree || tree.chatId !== chatId) return;
    const row = chatList.find((c) => c.id === chatId);
    void run.join(tree, row, { provider, model, profile, mode });
  });
  useEffect(() => joinRuns(snapshot), [snapshot, joinRuns]);

  const currentRun = streamingIn(live, chatId);
  const busy = currentRun !== null;
  const messages = visibleMessages(snapshot);
  // A chat whose tree is not read yet is not an empty one: it keeps its own frame until its messages arrive, and
  // the welcome is for a chat with none.
  const loading = chatId !== "" && snapshot?.chatId !== chatId;

  const actions = useEvents({
    onEdit: run.edit,
    onRetry: run.retry,
    onDelete: (message: StoredMessage) => chat.changeTree((id) => client.deleteMessage(id, message.id)),
    onSwitch: (messageId: string) => chat.changeTree((id) => client.switchSibling(id, messageId)),
    onExtend: () => attempt(() => client.extendLoops(chatId, EXTENSION)),
    onDetails: (message: StoredMessage) => attempt(() => openPanel(transport, findPanel("metadata")!, chatId, { message: message.id })),
    // The provider the answer was asked of: its run's while it is on screen, else the chat's last.
    onOpenKeys: (message: StoredMessage) =>
      openKeyField(live[message.id]?.choice.provider || String(chatList.find((c) => c.id === chatId)?.selectedProvider ?? "") || provider),
    loadData: (message: StoredMessage) => client.messageData(chatId, message.id),
    onStop: () => run.stopIn(chats.get().open),
  });
  const restore = (message: StoredMessage) => chat.changeTree((id) => client.restoreMessage(id, message.id));

  const stop = () => run.stopIn(chats.get().open);
  const chooseFolder = () => attempt(() => call(transport, "choose_folder", { title: "Add a folder" })).then((folder) => folder ?? null);
  // The branch arrows of the last message that has siblings.
  const switchLastBranch = (step: "previous" | "next") => {
    for (const message of [...messages].reverse()) {
      const arrows = branchArrows(snapshot?.siblingMap, message.id);
      if (!arrows) continue;
      if (!busy && arrows[step]) actions.onSwitch(arrows[step]!);
      return;
    }
  };
  const focus = (selector: string) => (document.querySelector(selector) as HTMLElement | null)?.focus();
  // Ctrl+K: the search takes the focus at once; a hidden sidebar shows first, and its search takes the focus as it
  // is drawn, so the next key typed lands in it.
  const searchWhenShown = useRef(false);
  const search = () => {
    if (!sidebarHidden) return focus(".chat-search");
    searchWhenShown.current = true;
    show({ sidebarHidden: false });
  };
  useLayoutEffect(() => {
    if (sidebarHidden || !searchWhenShown.current) return;
    searchWhenShown.current = false;
    focus(".chat-search");
  }, [sidebarHidden]);
  // A run starting or ending takes the focus from under the keys: the Retry or Edit just clicked is disabled while
  // the answer runs, and Stop leaves with the run. The keys then go to the page itself, where typing lands nowhere:
  // the focus goes to the message box, where the next keys are meant.
  const wasBusy = useRef(busy);
  useLayoutEffect(() => {
    if (wasBusy.current === busy) return;
    wasBusy.current = busy;
    const active = document.activeElement as HTMLButtonElement | null;
    if (!active || active === document.body || active.disabled) focus(".composer textarea");
  }, [busy]);
  // On a narrow screen the sidebar lies over the chat: choosing a chat, or starting one, is done with it, and the
  // browser's back closes it.
  const sidebarOver = useMedia(NARROW_SCREEN) && !sidebarHidden;
  const hideSidebar = () => show({ sidebarHidden: true });
  useBackCloses(sidebarOver, "sidebar", hideSidebar);
  const doneWithSidebar = () => matches(NARROW_SCREEN) && hideSidebar();
  const commands: Record<MenuCommand, () => void> = {
    newChat: () => chat.newChat(),
    search,
    settings: () => openSettings(),
    toggleSidebar: () => show({ sidebarHidden: !dialogs.get().sidebarHidden }),
    shortcuts: () => show({ shortcuts: true }),
  };
  usePanelsFollow(transport, chatId);
  useShortcuts({
    ...commands,
    stop,
    focusComposer: () => focus(".composer textarea"),
    previousBranch: () => switchLastBranch("previous"),
    nextBranch: () => switchLastBranch("next"),
  });
  // Both commands are harmless when repeated, so each change of either condition just states the wanted one.
  const awake = useStore(keepAwake);
  const streaming = anyStreaming(live);
  useEffect(() => {
    call(transport, streaming && awake ? "keep_awake_start" : "keep_awake_stop").catch(() => undefined);
  }, [transport, streaming, awake]);

  const errorBar = <ErrorBar error={error} onDismiss={() => show({ error: "" })} onOpenEmailSetting={() => openSettings("general")} />;

  return (
    <main class={sidebarHidden ? "app sidebar-hidden" : "app"} aria-busy={inFlight || busy}>
      {sidebarOver && <div class="sidebar-backdrop" aria-hidden="true" onClick={hideSidebar} />}
      {!sidebarHidden && (
        <Sidebar
          transport={transport}
          chats={chatList}
          current={chatId}
          onOpen={(id) => {
            chats.set((state) => opened(state, id));
            doneWithSidebar();
          }}
          onNew={() => {
            chat.newChat();
            doneWithSidebar();
          }}
          onHide={hideSidebar}
          onRename={chat.renameChat}
          onDelete={chat.deleteChat}
          deleted={deletedChat}
          onUndoDelete={chat.undoDelete}
          footer={
            <>
              <PanelMenu transport={transport} chatId={chatId} attempt={attempt} />
              <button onClick={() => openSettings()} title="Settings (Ctrl+,)"><Icon name="gear" /> Settings</button>
            </>
          }
        />
      )}
      <section class="chat">
        <ChatHeader
          transport={transport}
          attempt={attempt}
          busy={inFlight || busy}
          onRecalculate={() => chat.recalculateContext(model)}
        />
        {!settings && errorBar}
        <DiskFullWarning transport={transport} />
        <Toasts transport={transport} hidden={(toast) => toastShownInChat(runs.get(), chats.get().open, toast.type)} />
        <McpConfirmations transport={transport} />
        <Notices transport={transport} attempt={attempt} />
        {trash && chatId ? (
          <div class="inline-panel">
            <TrashPanel transport={transport} chatId={chatId} params={{}} attempt={attempt} />
          </div>
        ) : (
          <LiveOutputContext.Provider value={liveOutput}>
          <LinkPreviewTransport.Provider value={transport}>
          <ChatMessages
            loading={loading}
            chatId={chatId}
            leafId={snapshot?.currentLeafId}
            messages={messages}
            siblings={snapshot?.siblingMap ?? undefined}
            runs={Object.fromEntries(Object.entries(live).map(([id, going]) => [id, going.state]))}
            busy={busy}
            actions={actions}
            onRestore={restore}
            after={<PendingTurns key={chatId} messages={queued[chatId] ?? NO_QUEUED} onHold={(id) => chat.holdQueued(chatId, id)}
                                 onEdit={(id, text) => chat.editQueued(chatId, id, text)} onRemove={(id) => chat.removeQueued(chatId, id)}
                                 onKeep={(text) => chat.keepInBox(chatId, text)} />}
          >
            {loading ? <ChatLoading /> : messages.length === 0 && !busy && <EmptyChat transport={transport} attempt={attempt} onKeySaved={choosing.refreshProviders} />}
          </ChatMessages>
          </LinkPreviewTransport.Provider>
          </LiveOutputContext.Provider>
        )}
        {/* One panel per chat: another chat's group (a sub-agent shares its parent's) never shows in its place while
            this chat's is read, and a line typed there is never posted as the wrong chat or lost as the panel is
            rebuilt. */}
        <GroupPanel key={chatId} transport={transport} chatId={chatId} attempt={attempt} />
        {!trash && <PlanView transport={transport} chatId={chatId} running={busy} />}
        <Composer chatId={chatId} busy={busy} onSend={run.send} onQueue={chat.queue} draft={returned[chatId] ?? ""} onDraftTaken={takeDraft} onStop={stop} mode={mode} onMode={choosing.chooseMode}
          inWorkspace={profile !== null} onError={(text) => show({ error: text })}
          keyMissing={keyMissing(chosenProvider) ? chosenProvider!.display_name : ""} onAddKey={() => openKeyField(provider)}
          controls={<ModelChoice providers={providers ?? []} models={models} />}
          below={<WorkspaceChoice profiles={profiles} onProfile={choosing.chooseProfile} onAddFolder={choosing.addFolder}
                                  chooseFolder={window.__MORVANE__ ? chooseFolder : undefined} />} />
        <StatusBar transport={transport} chatId={chatId} attempt={attempt} workspacePath={profile?.path ?? ""} streaming={streaming} />
      </section>
      <WindowDialogs transport={transport} attempt={attempt} errorBar={errorBar} onProfilesChanged={choosing.refreshProfiles} onKeysChanged={choosing.refreshProviders} />
    </main>
  );
}
