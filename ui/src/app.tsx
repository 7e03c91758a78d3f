import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { branchArrows, visibleMessages, type StoredMessage, type TreeSnapshot } from "./chat/branches";
import { ChatClient, draftTitle, NEW_TITLE, RUN_MODES, type RunMode, type Exchange, type RunChoice } from "./chat/client";
import type { Attachment } from "./chat/attachments";
import { abortTool, CommandOutputs } from "./chat/command_output";
import { LiveOutputContext } from "./chat/command_output_view";
import { LinkPreviewTransport } from "./chat/link_previews";
import { Composer } from "./chat/composer";
import { MessageList } from "./chat/message_list";
import { Icon } from "./icons/icons";
import { EXTENSION } from "./chat/message_view";
import { useShortcuts } from "./chat/shortcuts";
import { eventMessageId, finishedMessage, type AgentEvent } from "./chat/run";
import { openPanel, PanelMenu } from "./panels/panel_menu";
import { usePanelsFollow } from "./panels/follow";
import { PanelPage } from "./panels/panel_page";
import { findPanel } from "./panels/table";
import { TrashPanel } from "./panels/trash/trash_panel";
import { answerRelayedCalls, windowLabel } from "./relay";
import { DiskFullWarning } from "./disk_full_warning";
import { Toasts } from "./toasts";
import { followSettingsChanges } from "./settings_changes";
import { McpConfirmations } from "./mcp/confirmation_dialog";
import { withLocalContexts } from "./mcp/mcp_client";
import { prewarmChatProfile, chatProfileId } from "./workspace/chat_workspace";
import { StatusBar } from "./app_services/status_bar";
import { followAppearance, keepAwake } from "./app_services/appearance";
import { Sidebar } from "./shell/sidebar";
import { ChoiceBar } from "./shell/choice_bar";
import { choices, choose, chosenProfile, defaultProvider, keyMissing, offers, runChoice, runMode } from "./shell/choices";
import {
  anyStreaming, asked, chats, dialogs, failed, folded, joined, NARROW, opened, openKeyField, openSettings, runs, saving, show,
  started, streamingIn, toastShownInChat, unsaved, withContext, withQueued, withSnapshot, without,
} from "./shell/window_state";
import { ChatHeader, EmptyChat, Notices, WindowDialogs } from "./shell/window_views";
import { followRemotePause } from "./shell/remote_pause";
import { useStore } from "./store";
import { useEvent } from "./use_event";
import { failureText, type Transport } from "./transport";
import { ErrorBar } from "./error_bar";
import { queueUserMessage } from "./clients/tasks";
import { call } from "./commands";
import { GroupPanel } from "./subagents/group_panel";
import { launch, resumedRunParams, spawnedRunParams, type SubAgentSpawned } from "./subagents/sub_agents";
import type { Chat } from "@morvane/commands";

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
  const { list: chatList, open: chatId, snapshot, queued: queuedCounts } = useStore(chats);
  const live = useStore(runs);
  const { providers, models, profiles } = useStore(offers);
  const { error, sidebarHidden, trash, settings } = useStore(dialogs);
  const [pending, setPending] = useState(0);
  const picked = useStore(choices);
  const { provider, model } = picked;
  const profile = chosenProfile(picked, profiles);
  const mode = runMode(picked, profile !== null);
  const chosenProvider = providers?.find((p) => p.id === provider);

  // Every command goes through here: a visible busy state while it runs, the core's own text when it fails.
  const attempt = useCallback(async <T,>(work: () => Promise<T>): Promise<T | undefined> => {
    setPending((n) => n + 1);
    try {
      const value = await work();
      return value;
    } catch (failure) {
      show({ error: failureText(failure) });
      return undefined;
    } finally {
      setPending((n) => n - 1);
    }
  }, []);
  // Live output of running command steps, and their Stop.
  const liveOutput = useMemo(() => ({ outputs: new CommandOutputs(), stop: (callId: string) => void attempt(() => abortTool(transport, callId)) }), [transport, attempt]);

  const refreshChats = useCallback(() => attempt(async () => {
    const list = await client.chats();
    chats.set((state) => ({ ...state, list }));
  }), [attempt, client]);
  const refreshTree = useCallback(
    (id: string) => attempt(async () => {
      const tree = await client.snapshot(id);
      chats.set((state) => (state.open === id ? withSnapshot(state, tree) : state));
    }),
    [attempt, client],
  );
  const refreshContext = useCallback(
    (id: string) => client.contextWindow(id).then((context) => chats.set((state) => withContext(state, id, context)), () => undefined),
    [client],
  );
  const refreshProviders = useCallback(() => attempt(async () => {
    const list = await client.providers();
    offers.set((all) => ({ ...all, providers: list }));
  }), [attempt, client]);
  const refreshProfiles = useCallback(() => attempt(async () => {
    const list = await client.profiles();
    offers.set((all) => ({ ...all, profiles: list }));
  }), [attempt, client]);

  // A fast stream sends hundreds of events a second: they are folded in batches, one view update per batch.
  const queued = useMemo<AgentEvent[]>(() => [], []);
  const applyQueued = useCallback(() => runs.set((all) => folded(all, queued.splice(0))), [queued]);

  // A run the core asked for: shown under its chat like any other.
  const follow = (chatId: string, exchange: Exchange, input: string, choice: RunChoice) =>
    runs.set((all) => started(all, chatId, exchange, input, choice));

  // Runs started by an event use the choices on screen when the event comes.
  const startSpawned = useEvent(async (event: SubAgentSpawned) => {
    show({ notice: "Sub-agent spawned: " + event.title, noticeChat: event.parentChatId });
    await refreshChats();
    const known = offers.get().profiles;
    const choice = runChoice(choices.get(), known);
    if (!choice) return;
    await attempt(async () => {
      const row = (await client.chats()).find((chat) => chat.id === event.childChatId);
      if (!row) return;
      const chat = { ...row, selectedProvider: choice.provider, selectedModel: choice.model } as Chat;
      delete chat.messageCount;
      await call(transport, "put_chat_metadata", { chat });
    });
    const params = spawnedRunParams(event, choice, known);
    params.provider = choice.provider;
    const exchange = await attempt(() => launch(transport, params));
    if (exchange) follow(event.childChatId, exchange, event.initialInstruction, { ...choice, model: params.model });
    await refreshChats();
  });

  const startResumed = useEvent(async (childChatId: string, instruction: string) => {
    const choice = runChoice(choices.get(), offers.get().profiles);
    if (!choice) return;
    const mode = String(chats.get().list.find((chat) => chat.id === childChatId)?.agentMode ?? "single");
    const exchange = await attempt(async () => launch(transport, await resumedRunParams(transport, childChatId, instruction, mode, choice)));
    if (exchange) follow(childChatId, exchange, instruction, choice);
    if (chats.get().open === childChatId) await refreshTree(childChatId);
  });

  // What the desktop menus ask for, the same actions as their keys.
  const menuCommand = useEvent((command: string) => {
    if (command in commands) commands[command as MenuCommand]();
  });

  useEffect(() => {
    // Answers left "processing" by an earlier process become "aborted" (runs still going are left alone); not
    // waited for.
    call(transport, "recover_stuck_messages").catch(() => undefined);
    attempt(async () => {
      const rows = await client.chats();
      const last = remembered.get("chat");
      chats.set((state) => {
        const next = { ...state, list: rows };
        return last && !state.open && rows.some((chat) => chat.id === last) ? opened(next, last) : next;
      });
    });
    refreshProviders();
    refreshProfiles();
    const narrow = matchMedia(NARROW);
    const followWidth = () => show({ sidebarHidden: narrow.matches });
    narrow.addEventListener("change", followWidth);
    const stopAppearance = followAppearance(transport);
    const stops = [
      answerRelayedCalls(transport),
      // Settings files rewritten elsewhere: what this window holds of them is read again.
      followSettingsChanges(transport, (kind) => {
        if (kind === "credentials") refreshProviders();
        else if (kind === "profiles") refreshProfiles();
      }),
      // The desktop's File, View and Help menus.
      transport.listen("menu-command", ({ command }) => {
        if (command) menuCommand(command);
      }),
      transport.listen("cmd-output", (payload) => liveOutput.outputs.add(payload)),
      transport.listen("pending-queue-update", (update) => chats.set((state) => withQueued(state, update.chat_id, update.count))),
      transport.listen("remote-server-auto-started", (started) => show({ autoStarted: started })),
      followRemotePause(transport),
      transport.listen("tree-update", (tree) => chats.set((state) => withSnapshot(state, tree))),
      transport.listen("branch-switched", ({ chatId: id }) => {
        if (id && id === chats.get().open) refreshTree(id);
      }),
      transport.listen("sub-agent-spawned", (spawned) => void startSpawned(spawned)),
      transport.listen("sub-agent-resume", ({ childChatId, instruction }) => void startResumed(childChatId, instruction)),
      transport.listen("sub-agent-delete-confirmation", (question) => asked(question)),
      transport.listen("sub-agent-deleted", ({ childChatId }) => {
        if (chats.get().open === childChatId) chats.set((state) => opened(state, ""));
        runs.set((all) => without(all, (_, live) => live.chatId !== childChatId));
        void refreshChats();
      }),
      transport.listen("agent-event", (event) => {
        // A parent agent stopping a child: its stream stops as with Stop.
        if (event.type === "abort_request") {
          const target = event.payload.chat_id;
          const running = target ? streamingIn(runs.get(), target) : null;
          if (running) void attempt(() => client.abort(running.state.messageId));
          return;
        }
        // The run reads an event's payload by name, and keeps when it came.
        const received: AgentEvent = { type: event.type, payload: { ...event.payload }, at: Date.now() };
        const id = eventMessageId(received);
        if (!id || !runs.get()[id]) return;
        queued.push(received);
        if (queued.length === 1) setTimeout(applyQueued, 16);
      }),
    ];
    return () => {
      narrow.removeEventListener("change", followWidth);
      stopAppearance();
      stops.forEach((stop) => stop.then((unlisten) => unlisten()));
    };
  }, [transport, attempt, client, liveOutput, queued, applyQueued, menuCommand, refreshChats, refreshProfiles, refreshProviders, refreshTree, startSpawned, startResumed]);

  // The model list follows the provider; a provider without its key lists nothing yet.
  useEffect(() => {
    const info = providers?.find((p) => p.id === provider);
    if (!info || keyMissing(info)) return offers.set((all) => (all.models.length ? { ...all, models: [] } : all));
    let current = true;
    attempt(async () => {
      let list = (await client.models(provider)).filter((m) => m.is_chat !== false);
      // The local server's own context lengths; a server that cannot be asked leaves the list as it is.
      if (provider === "ollama")
        list = withLocalContexts(list, await call(transport, "get_local_models").catch(() => []));
      if (!current) return;
      offers.set((all) => ({ ...all, models: list }));
      if (list.length && !list.some((m) => m.id === choices.get().model)) choose({ model: list[0].id });
    });
    return () => {
      current = false;
    };
  }, [attempt, client, transport, provider, providers]);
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
  // A mode picked in a chat is kept with it.
  const chooseMode = (chosen: RunMode) => {
    choose({ mode: chosen });
    void shownChat().then((chat) => {
      if (chat) void attempt(() => client.storeMode(chat, chosen)).then(refreshChats);
    });
  };

  // Another chat on screen: its tree, its workspace and its context, from the chat list as it is then.
  useEffect(() => {
    show({ trash: false });
    if (!chatId) return;
    const row = chats.get().list.find((c) => c.id === chatId);
    refreshTree(chatId).then(() => prewarmChatProfile(transport, row));
    const stored = chatProfileId(row);
    if (stored != null && offers.get().profiles.some((p) => p.id === stored)) choose({ profileId: String(stored) });
    // An agent mode kept with the chat comes back with it (a chat stored before modes were kept reads as "regular").
    const mode = RUN_MODES.find(([id]) => id !== "regular" && id === row?.agentMode)?.[0];
    if (mode) choose({ mode });
    refreshContext(chatId);
  }, [chatId, transport, refreshTree, refreshContext]);

  // A run that ended: its answer is saved and the tree read again (the run stays on screen until then), and a new
  // chat gets its title.
  useEffect(() => {
    for (const [id, ended] of unsaved(live)) {
      runs.set((all) => saving(all, id));
      void attempt(async () => {
        try {
          const message = finishedMessage(ended.state, { parentId: ended.userMsgId, model: ended.choice.model, timestamp: Date.now() });
          const title = await client.saveAnswer(ended.chatId, message, ended.choice);
          await refreshTree(ended.chatId);
          await refreshContext(ended.chatId);
          // A chat still under its first words gets a made title once an answer to them is in.
          if ((title === NEW_TITLE || title === draftTitle(ended.input)) && ended.state.ended === "complete") {
            const made = await client.title(ended.input, ended.choice).catch(() => "");
            if (made && made !== NEW_TITLE) await client.rename(ended.chatId, made);
          }
        } finally {
          runs.set((all) => without(all, (key) => key !== id));
          await refreshChats();
        }
      });
    }
  }, [live, attempt, client, refreshChats, refreshContext, refreshTree]);

  const choice = (): RunChoice | null => {
    const made = runChoice(picked, profiles);
    if (!made) show({ error: "Choose a provider and a model first." });
    return made;
  };

  const startRun = async (id: string, exchange: Exchange, input: string, choice: RunChoice, attachments: Attachment[] = []) => {
    runs.set((all) => started(all, id, exchange, input, choice));
    try {
      await client.run(id, exchange, input, choice, attachments);
    } catch (failure) {
      // The run never started: the placeholder is stored as failed with the core's text.
      runs.set((all) => failed(all, exchange.aiMsgId, failureText(failure)));
    }
  };

  // New chat: an empty chat stays as it is; otherwise the window shows none until the first message is sent, which
  // stores the chat with what was chosen for it meanwhile. Nothing is stored for a chat that never had a message.
  const newChat = () => {
    const { open, snapshot } = chats.get();
    if (!open) return;
    const empty = snapshot?.chatId === open && visibleMessages(snapshot).length === 0 && !streamingIn(runs.get(), open);
    if (!empty) chats.set((state) => opened(state, ""));
  };
  // A chat being stored by its first message is the one on screen for what is sent or picked meanwhile.
  const making = useRef<Promise<string | undefined> | null>(null);
  const storeChat = (text: string, picked: RunChoice) => {
    making.current ??= attempt(async () => {
      const made = await client.createChat(text, picked);
      chats.set((state) => ({ ...opened(state, made.id), list: [made, ...state.list] }));
      return made.id;
    }).finally(() => (making.current = null));
    return making.current;
  };
  const shownChat = async () => (making.current ? await making.current : chats.get().open);

  const send = async (text: string, attachments: Attachment[]) => {
    const picked = choice();
    if (!picked) return false;
    const id = (await shownChat()) || (await storeChat(text, picked));
    if (!id) return false;
    const exchange = await attempt(() => client.send(id, text, picked.model));
    if (!exchange) return false;
    show({ firstRun: false });
    await refreshTree(id);
    void startRun(id, exchange, text, picked, attachments);
    return true;
  };

  const queue = async (text: string) => {
    const id = chatId;
    const answer = await attempt(() => queueUserMessage(transport, id, text, model || null));
    if (!answer) return false;
    console.info("queued message", answer.userMsgId, "at position", answer.queuePosition);
    chats.set((state) => withQueued(state, id, answer.queuePosition));
    return true;
  };

  // An answer still streaming when the page was loaded (or reloaded) shows as "processing" in the tree: the view
  // joins its run, taking its text from the run's snapshots, and saves it when it ends as it saves its own.
  const joinRuns = useEvent((tree: TreeSnapshot | null) => {
    if (!tree || tree.chatId !== chatId) return;
    const row = chatList.find((c) => c.id === chatId);
    runs.set((all) => joined(all, tree, row, { provider, model, profile, mode }));
  });
  useEffect(() => joinRuns(snapshot), [snapshot, joinRuns]);

  const currentRun = streamingIn(live, chatId);
  const busy = currentRun !== null;
  const messages = visibleMessages(snapshot);

  const actions = {
    onEdit: async (message: StoredMessage, text: string) => {
      const picked = choice();
      if (!picked || !chatId) return;
      const exchange = await attempt(() => client.edit(chatId, message.id, text, picked.model));
      if (!exchange) return;
      await refreshTree(chatId);
      void startRun(chatId, exchange, text, picked);
    },
    onRetry: async (message: StoredMessage) => {
      const picked = choice();
      if (!picked || !chatId || !message.parentId) return;
      const parent = snapshot?.messages.find((m) => m.id === message.parentId);
      const retried = await attempt(() => client.retry(chatId, message.id, picked.model));
      if (!retried) return;
      await refreshTree(chatId);
      void startRun(chatId, { userMsgId: message.parentId, aiMsgId: retried.aiMsgId }, String(parent?.text ?? ""), picked);
    },
    onDelete: (message: StoredMessage) => attempt(() => client.deleteMessage(chatId, message.id)).then(() => refreshTree(chatId)),
    onSwitch: (messageId: string) => attempt(() => client.switchSibling(chatId, messageId)).then(() => refreshTree(chatId)),
    onExtend: () => attempt(() => client.extendLoops(chatId, EXTENSION)),
    onDetails: (message: StoredMessage) => attempt(() => openPanel(transport, findPanel("metadata")!, chatId, { message: message.id })),
    // The provider the answer was asked of: its run's while it is on screen, else the chat's last.
    onOpenKeys: (message: StoredMessage) =>
      openKeyField(live[message.id]?.choice.provider || String(chatList.find((c) => c.id === chatId)?.selectedProvider ?? "") || provider),
    loadData: (message: StoredMessage) => client.messageData(chatId, message.id),
  };
  const restore = (message: StoredMessage) => attempt(() => client.restoreMessage(chatId, message.id)).then(() => refreshTree(chatId));

  const stop = () => currentRun && attempt(() => client.abort(currentRun.state.messageId));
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
  const commands: Record<MenuCommand, () => void> = {
    newChat: () => void newChat(),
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
  const chooseProfile = (id: string) => {
    choose({ profileId: id });
    void shownChat().then((chat) => {
      if (chat) void attempt(() => client.storeProfile(chat, id)).then(refreshChats);
    });
  };

  return (
    <main class={sidebarHidden ? "app sidebar-hidden" : "app"} aria-busy={pending > 0 || busy}>
      {!sidebarHidden && (
        <Sidebar
          transport={transport}
          chats={chatList}
          current={chatId}
          onOpen={(id) => chats.set((state) => opened(state, id))}
          onNew={newChat}
          onHide={() => show({ sidebarHidden: true })}
          onRename={(id, title) => attempt(() => client.rename(id, title)).then(refreshChats)}
          onDelete={(id) => attempt(() => client.deleteChat(id)).then(() => {
            if (id === chats.get().open) chats.set((state) => opened(state, ""));
            return refreshChats();
          })}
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
          busy={pending > 0 || busy}
          onRecalculate={() => attempt(() => client.recalculateContext(chatId, model)).then(() => refreshContext(chatId))}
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
          <MessageList
            chatId={chatId}
            leafId={snapshot?.currentLeafId}
            messages={messages}
            siblings={snapshot?.siblingMap ?? undefined}
            runs={Object.fromEntries(Object.entries(live).map(([id, run]) => [id, run.state]))}
            busy={busy}
            actions={actions}
            onRestore={restore}
          >
            {messages.length === 0 && !busy && <EmptyChat transport={transport} attempt={attempt} onKeySaved={refreshProviders} />}
          </MessageList>
          </LinkPreviewTransport.Provider>
          </LiveOutputContext.Provider>
        )}
        <GroupPanel transport={transport} chatId={chatId} attempt={attempt} />
        <Composer busy={busy} onSend={send} onQueue={queue} queued={queuedCounts[chatId] ?? 0} onStop={stop} mode={mode} onMode={chooseMode}
          inWorkspace={profile !== null} onError={(text) => show({ error: text })}
          keyMissing={keyMissing(chosenProvider) ? chosenProvider!.display_name : ""} onAddKey={() => openKeyField(provider)}
          controls={<ChoiceBar providers={providers ?? []} models={models} profiles={profiles} onProfile={chooseProfile} />} />
        <StatusBar transport={transport} chatId={chatId} attempt={attempt} workspacePath={profile?.path ?? ""} streaming={streaming} />
      </section>
      <WindowDialogs transport={transport} attempt={attempt} errorBar={errorBar} onProfilesChanged={refreshProfiles} onKeysChanged={refreshProviders} />
    </main>
  );
}
