import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { branchArrows, visibleMessages, type StoredMessage, type TreeSnapshot } from "./chat/branches";
import { ContextDetails, ExportMenu, type CwState } from "./chat/chat_tools";
import { ChatCost } from "./chat/chat_cost";
import { ChatClient, NEW_TITLE, type RunMode, type ChatRow, type Exchange, type ModelInfo, type ProviderInfo, type RunChoice, type WorkspaceProfile } from "./chat/client";
import type { Attachment } from "./chat/attachments";
import { abortTool, CommandOutputs } from "./chat/command_output";
import { LiveOutputContext } from "./chat/command_output_view";
import { LinkPreviewTransport } from "./chat/link_previews";
import { Composer } from "./chat/composer";
import { MessageList } from "./chat/message_list";
import { Icon } from "./icons/icons";
import { EXTENSION } from "./chat/message_view";
import { useShortcuts } from "./chat/shortcuts";
import { applyEvent, eventMessageId, finishedMessage, newRun, type AgentEvent, type RunState } from "./chat/run";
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
import type { SettingsPage, SettingsWindow } from "./settings/settings_window";
import { prewarmChatProfile, chatProfileId } from "./workspace/chat_workspace";
import { StatusBar } from "./app_services/status_bar";
import { followAppearance, keepAwake } from "./app_services/appearance";
import { Sidebar } from "./shell/sidebar";
import { ChoiceBar } from "./shell/choice_bar";
import { choices, choose, defaultProvider, keyMissing, runMode } from "./shell/choices";
import { FirstRun } from "./shell/first_run";
import { ShortcutSheet } from "./shell/shortcut_sheet";
import { useStore } from "./store";
import { useEvent } from "./use_event";
import { failureText, type Transport } from "./transport";
import { ErrorBar } from "./error_bar";
import { queueUserMessage } from "./clients/tasks";
import { call } from "./commands";
import { GroupPanel } from "./subagents/group_panel";
import { DeleteQuestionDialog } from "./subagents/delete_question";
import { answerDeletion, DISMISSED, launch, resumedRunParams, spawnedRunParams, type DeleteQuestion, type SubAgentSpawned } from "./subagents/sub_agents";
import type { Chat } from "@morvane/commands";

// A chat's waiting count; a count of 0 drops the chat.
function withCount(all: Record<string, number>, chatId: string, count: number): Record<string, number> {
  const next = { ...all };
  if (count > 0) next[chatId] = count;
  else delete next[chatId];
  return next;
}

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

// Below this width the sidebar starts hidden.
const NARROW = "(max-width: 1100px)";

type MenuCommands = Record<"newChat" | "search" | "settings" | "toggleSidebar" | "shortcuts", () => void>;

interface LiveRun {
  chatId: string;
  userMsgId: string;
  input: string;
  choice: RunChoice;
  state: RunState;
  saving?: boolean;
}

export function App({ transport }: { transport: Transport }) {
  const label = windowLabel(location.hash);
  if (label !== "main") return <PanelPage transport={transport} label={label} />;
  return <MainWindow transport={transport} />;
}

function MainWindow({ transport }: { transport: Transport }) {
  const client = useMemo(() => new ChatClient(transport), [transport]);
  const [chats, setChats] = useState<ChatRow[]>([]);
  const [chatId, setChatId] = useState<string>("");
  const [snapshot, setSnapshot] = useState<TreeSnapshot | null>(null);
  const [runs, setRuns] = useState<Record<string, LiveRun>>({});
  const [error, setError] = useState("");
  const [pending, setPending] = useState(0);
  const [providers, setProviders] = useState<ProviderInfo[] | null>(null);
  const [models, setModels] = useState<ModelInfo[]>([]);
  const [profiles, setProfiles] = useState<WorkspaceProfile[]>([]);
  const picked = useStore(choices);
  const { provider, model, profileId } = picked;
  const inWorkspace = profiles.some((p) => String(p.id) === profileId);
  const mode = runMode(picked, inWorkspace);
  const [showTrash, setShowTrash] = useState(false);
  // The open page of the Settings window, or null while it is closed.
  const [settingsPage, setSettingsPage] = useState<SettingsPage | null>(null);
  const [showShortcuts, setShowShortcuts] = useState(false);
  // The Settings window is a part of its own, loaded when first opened.
  const [settingsView, setSettingsView] = useState<{ view: typeof SettingsWindow } | null>(null);
  useEffect(() => {
    if (settingsPage && !settingsView) void import("./settings/settings_window").then((m) => setSettingsView({ view: m.SettingsWindow }));
  }, [settingsPage, settingsView]);
  // Narrow windows start with the sidebar hidden; Ctrl+B or the buttons change that.
  const [sidebarHidden, setSidebarHidden] = useState(() => matchMedia(NARROW).matches);
  // Until the first message is sent, an empty chat offers the set-up card whenever no key was saved at the start.
  const [firstRun, setFirstRun] = useState(false);
  const [autoStarted, setAutoStarted] = useState<{ port: number; pin: string } | null>(null);
  const [context, setContext] = useState<CwState | null>(null);
  // Messages waiting for each chat's running loop.
  const [queuedCounts, setQueuedCounts] = useState<Record<string, number>>({});
  // Questions of the core waiting for the user, oldest first, and the last notice.
  const [questions, setQuestions] = useState<DeleteQuestion[]>([]);
  const [notice, setNotice] = useState("");
  const menuCommands = useRef<MenuCommands>({} as MenuCommands);
  const chatRef = useRef(chatId);
  chatRef.current = chatId;
  const runsRef = useRef(runs);
  runsRef.current = runs;
  // What a run started by an event uses: the choices on screen when the event comes.
  const choiceRef = useRef<{ picked: RunChoice | null; profiles: WorkspaceProfile[]; chats: ChatRow[] }>({ picked: null, profiles: [], chats: [] });

  // Every command goes through here: a visible busy state while it runs, the core's own text when it fails.
  const attempt = useCallback(async <T,>(work: () => Promise<T>): Promise<T | undefined> => {
    setPending((n) => n + 1);
    try {
      const value = await work();
      return value;
    } catch (failure) {
      setError(failureText(failure));
      return undefined;
    } finally {
      setPending((n) => n - 1);
    }
  }, []);
  // Live output of running command steps, and their Stop.
  const liveOutput = useMemo(() => ({ outputs: new CommandOutputs(), stop: (callId: string) => void attempt(() => abortTool(transport, callId)) }), [transport, attempt]);

  const refreshChats = useCallback(() => attempt(async () => setChats(await client.chats())), [attempt, client]);
  const refreshTree = useCallback(
    (id: string) => attempt(async () => {
      const tree = await client.snapshot(id);
      if (chatRef.current === id) setSnapshot(tree);
    }),
    [attempt, client],
  );
  const refreshProviders = useCallback(() => attempt(async () => setProviders(await client.providers())), [attempt, client]);
  const refreshProfiles = useCallback(() => attempt(async () => setProfiles(await client.profiles())), [attempt, client]);

  const queued = useMemo<AgentEvent[]>(() => [], []);
  const applyQueued = useCallback(() => {
    const batch = queued.splice(0);
    setRuns((all) => {
      let next = all;
      for (const event of batch) {
        const id = eventMessageId(event)!;
        const live = next[id];
        if (!live) continue;
        const state = applyEvent(live.state, event);
        if (state !== live.state) next = { ...next, [id]: { ...live, state } };
      }
      return next;
    });
  }, [queued]);

  // A run the core asked for: shown under its chat like any other.
  const follow = (chatId: string, exchange: Exchange, input: string, picked: RunChoice) =>
    setRuns((all) => ({ ...all, [exchange.aiMsgId]: { chatId, userMsgId: exchange.userMsgId, input, choice: picked, state: newRun(exchange.aiMsgId) } }));

  const startSpawned = useEvent(async (event: SubAgentSpawned) => {
    setNotice("Sub-agent spawned: " + event.title);
    await refreshChats();
    const { picked, profiles: known } = choiceRef.current;
    if (!picked) return;
    await attempt(async () => {
      const row = (await client.chats()).find((chat) => chat.id === event.childChatId);
      if (!row) return;
      const chat = { ...row, selectedProvider: picked.provider, selectedModel: picked.model } as Chat;
      delete chat.messageCount;
      await call(transport, "put_chat_metadata", { chat });
    });
    const params = spawnedRunParams(event, picked, known);
    params.provider = picked.provider;
    const exchange = await attempt(() => launch(transport, params));
    if (exchange) follow(event.childChatId, exchange, event.initialInstruction, { ...picked, model: params.model });
    await refreshChats();
  });

  const startResumed = useEvent(async (childChatId: string, instruction: string) => {
    const { picked, chats: known } = choiceRef.current;
    if (!picked) return;
    const mode = String(known.find((chat) => chat.id === childChatId)?.agentMode ?? "single");
    const exchange = await attempt(async () => launch(transport, await resumedRunParams(transport, childChatId, instruction, mode, picked)));
    if (exchange) follow(childChatId, exchange, instruction, picked);
    if (chatRef.current === childChatId) await refreshTree(childChatId);
  });

  useEffect(() => {
    // Answers left "processing" by an earlier process become "aborted" (runs still going are left alone); not
    // waited for.
    call(transport, "recover_stuck_messages").catch(() => undefined);
    attempt(async () => {
      const rows = await client.chats();
      setChats(rows);
      const last = remembered.get("chat");
      if (last && !chatRef.current && rows.some((chat) => chat.id === last)) setChatId(last);
    });
    refreshProviders();
    refreshProfiles();
    const narrow = matchMedia(NARROW);
    const followWidth = () => setSidebarHidden(narrow.matches);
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
      transport.listen("menu-command", (payload) => {
        const command = (payload as { command?: string } | null)?.command;
        if (command && command in menuCommands.current) menuCommands.current[command as keyof MenuCommands]();
      }),
      transport.listen("cmd-output", (payload) => liveOutput.outputs.add(payload)),
      transport.listen("pending-queue-update", (payload) => {
        const update = payload as { chat_id?: string; count?: number } | null;
        if (typeof update?.chat_id === "string") setQueuedCounts((all) => withCount(all, update.chat_id!, update.count ?? 0));
      }),
      transport.listen("remote-server-auto-started", (payload) => setAutoStarted(payload as { port: number; pin: string })),
      transport.listen("tree-update", (payload) => {
        const tree = payload as TreeSnapshot;
        if (tree && tree.chatId === chatRef.current) setSnapshot(tree);
      }),
      transport.listen("branch-switched", (payload) => {
        const id = (payload as { chatId?: string })?.chatId;
        if (id && id === chatRef.current) refreshTree(id);
      }),
      transport.listen("sub-agent-spawned", (payload) => void startSpawned(payload as SubAgentSpawned)),
      transport.listen("sub-agent-resume", (payload) => {
        const { childChatId, instruction } = payload as { childChatId: string; instruction: string };
        void startResumed(childChatId, instruction);
      }),
      transport.listen("sub-agent-delete-confirmation", (payload) => setQuestions((all) => [...all, payload as DeleteQuestion])),
      transport.listen("sub-agent-deleted", (payload) => {
        const { childChatId } = payload as { childChatId: string };
        if (chatRef.current === childChatId) setChatId("");
        setRuns((all) => Object.fromEntries(Object.entries(all).filter(([, live]) => live.chatId !== childChatId)));
        void refreshChats();
      }),
      // A fast stream sends hundreds of events a second: they are folded in batches, one view update per batch.
      transport.listen("agent-event", (payload) => {
        const event = payload as AgentEvent;
        // A parent agent stopping a child: its stream stops as with Stop.
        if ((event as { type?: string }).type === "abort_request") {
          const target = ((event as { payload?: { chat_id?: string } }).payload ?? {}).chat_id;
          const live = Object.values(runsRef.current).find((run) => run.chatId === target && !run.state.ended);
          if (live) void attempt(() => client.abort(live.state.messageId));
          return;
        }
        const id = eventMessageId(event);
        if (!id || !runsRef.current[id]) return;
        queued.push({ ...event, at: Date.now() });
        if (queued.length === 1) setTimeout(applyQueued, 16);
      }),
    ];
    return () => {
      narrow.removeEventListener("change", followWidth);
      stopAppearance();
      stops.forEach((stop) => stop.then((unlisten) => unlisten()));
    };
  }, [transport, attempt, client, liveOutput, queued, applyQueued, refreshChats, refreshProfiles, refreshProviders, refreshTree, startSpawned, startResumed]);

  // The model list follows the provider; a provider without its key lists nothing yet.
  useEffect(() => {
    const info = providers?.find((p) => p.id === provider);
    if (!info || keyMissing(info)) return setModels([]);
    let current = true;
    attempt(async () => {
      let list = (await client.models(provider)).filter((m) => m.is_chat !== false);
      // The local server's own context lengths; a server that cannot be asked leaves the list as it is.
      if (provider === "ollama")
        list = withLocalContexts(list, await call(transport, "get_local_models").catch(() => []));
      if (!current) return;
      setModels(list);
      if (list.length && !list.some((m) => m.id === choices.get().model)) choose({ model: list[0].id });
    });
    return () => {
      current = false;
    };
  }, [attempt, client, transport, provider, providers]);
  // The first list of the start: a remembered provider that is gone, or none at all, gives way to the default.
  const firstLoad = useRef(true);
  useEffect(() => {
    if (!providers || providers.length === 0) return;
    if (!providers.some((p) => p.id === provider)) choose({ provider: defaultProvider(providers), model: "" });
    if (firstLoad.current) {
      firstLoad.current = false;
      setFirstRun(!providers.some((p) => p.requires_api_key && p.has_api_key));
    }
  }, [providers, provider]);
  useEffect(() => {
    if (chatId) remembered.set("chat", chatId);
  }, [chatId]);
  const chooseMode = (chosen: RunMode) => choose({ mode: chosen });

  const refreshContext = useCallback(
    (id: string) => client.contextWindow(id).then(
      (state) => {
        if (chatRef.current === id) setContext(state);
      },
      () => undefined,
    ),
    [client],
  );

  // Another chat on screen: its tree, its workspace and its context, from the chat list as it is then.
  const openChat = useEvent((id: string) => {
    setSnapshot(null);
    setShowTrash(false);
    setContext(null);
    if (!id) return;
    const row = chats.find((c) => c.id === id);
    refreshTree(id).then(() => prewarmChatProfile(transport, row));
    const stored = chatProfileId(row);
    if (stored != null && profiles.some((p) => p.id === stored)) choose({ profileId: String(stored) });
    refreshContext(id);
  });
  useEffect(() => openChat(chatId), [chatId, openChat]);

  // A run that ended: its answer is saved and the tree read again (the run stays on screen until then), and a new
  // chat gets its title.
  useEffect(() => {
    for (const [id, live] of Object.entries(runs)) {
      if (!live.state.ended || live.saving) continue;
      setRuns((all) => (all[id] ? { ...all, [id]: { ...all[id], saving: true } } : all));
      void attempt(async () => {
        try {
          const message = finishedMessage(live.state, { parentId: live.userMsgId, model: live.choice.model, timestamp: Date.now() });
          const title = await client.saveAnswer(live.chatId, message, live.choice);
          await refreshTree(live.chatId);
          await refreshContext(live.chatId);
          if (title === NEW_TITLE && live.state.ended === "complete") {
            const made = await client.title(live.input, live.choice).catch(() => "");
            if (made && made !== NEW_TITLE) await client.rename(live.chatId, made);
          }
        } finally {
          setRuns((all) => {
            const rest = { ...all };
            delete rest[id];
            return rest;
          });
          await refreshChats();
        }
      });
    }
  }, [runs, attempt, client, refreshChats, refreshContext, refreshTree]);

  const answerQuestion = (question: DeleteQuestion, confirmed: boolean, comment: string | null, dismissed: boolean) => {
    setQuestions((all) => all.filter((q) => q.requestId !== question.requestId));
    void attempt(() => answerDeletion(transport, question.requestId, confirmed, dismissed ? DISMISSED : comment));
  };

  const choice = (): RunChoice | null => {
    if (!provider || !model) {
      setError("Choose a provider and a model first.");
      return null;
    }
    return { provider, model, profile: profiles.find((p) => String(p.id) === profileId) ?? null, mode };
  };

  const startRun = async (id: string, exchange: Exchange, input: string, picked: RunChoice, attachments: Attachment[] = []) => {
    setRuns((all) => ({ ...all, [exchange.aiMsgId]: { chatId: id, userMsgId: exchange.userMsgId, input, choice: picked, state: newRun(exchange.aiMsgId) } }));
    try {
      await client.run(id, exchange, input, picked, attachments);
    } catch (failure) {
      // The run never started: the placeholder is stored as failed with the core's text.
      setRuns((all) => {
        const live = all[exchange.aiMsgId];
        if (!live) return all;
        return { ...all, [exchange.aiMsgId]: { ...live, state: { ...live.state, ended: "error", error: failureText(failure) } } };
      });
    }
  };

  // A chat still being made by New chat is the one on screen for what is sent or picked meanwhile.
  const making = useRef<Promise<string | undefined> | null>(null);
  const newChat = () => {
    making.current ??= attempt(async () => {
      const made = await client.createChat();
      chatRef.current = made.id;
      setChats((all) => [made, ...all]);
      setChatId(made.id);
      return made.id;
    }).finally(() => (making.current = null));
    return making.current;
  };
  const shownChat = async () => (making.current ? await making.current : chatRef.current);

  const send = async (text: string, attachments: Attachment[]) => {
    const picked = choice();
    if (!picked) return false;
    const id = (await shownChat()) || (await newChat());
    if (!id) return false;
    const exchange = await attempt(() => client.send(id, text, picked.model));
    if (!exchange) return false;
    setFirstRun(false);
    await refreshTree(id);
    void startRun(id, exchange, text, picked, attachments);
    return true;
  };

  const queue = async (text: string) => {
    const id = chatId;
    const answer = await attempt(() => queueUserMessage(transport, id, text, model || null));
    if (!answer) return false;
    console.info("queued message", answer.userMsgId, "at position", answer.queuePosition);
    setQueuedCounts((all) => withCount(all, id, answer.queuePosition));
    return true;
  };

  // An answer still streaming when the page was loaded (or reloaded) shows as "processing" in the tree: the view
  // joins its run, taking its text from the run's snapshots, and saves it when it ends as it saves its own.
  const joinRuns = useEvent((snapshot: TreeSnapshot | null) => {
    if (!snapshot || snapshot.chatId !== chatId) return;
    const row = chats.find((c) => c.id === chatId);
    const joined: Record<string, LiveRun> = {};
    for (const message of snapshot.activePath) {
      if (message.role !== "model" || message.status !== "processing" || runsRef.current[message.id]) continue;
      const question = snapshot.messages.find((m) => m.id === message.parentId);
      const runModel = typeof message.model === "string" && message.model ? message.model : row?.selectedModel ?? model;
      joined[message.id] = {
        chatId,
        userMsgId: message.parentId ?? "",
        input: String(question?.text ?? ""),
        choice: { provider: row?.selectedProvider ?? provider, model: runModel, profile: profiles.find((p) => String(p.id) === profileId) ?? null, mode },
        state: { ...newRun(message.id), resumed: true },
      };
    }
    if (Object.keys(joined).length) setRuns((all) => ({ ...joined, ...all }));
  });
  useEffect(() => joinRuns(snapshot), [snapshot, joinRuns]);

  // The chat's answers for its cost: every branch, and the trash.
  const costMessages = useMemo(() => {
    if (!snapshot || snapshot.chatId !== chatId) return null;
    const all = new Map(snapshot.messages.map((m) => [m.id, m]));
    for (const m of snapshot.deletedMessages ?? []) all.set(m.id, m);
    return [...all.values()];
  }, [snapshot, chatId]);

  const currentRun = Object.values(runs).find((live) => live.chatId === chatId && !live.state.ended) ?? null;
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
    onOpenKeys: () => attempt(() => openPanel(transport, findPanel("api-keys")!, chatId)),
    loadData: (message: StoredMessage) => client.messageData(chatId, message.id),
  };
  const restore = (message: StoredMessage) => attempt(() => client.restoreMessage(chatId, message.id)).then(() => refreshTree(chatId));
  // A failure of a run in the open chat is shown on its answer: the core's toasts about it would say it again.
  const toastShownInChat = (type: string) =>
    (type === "error" || type === "warning") &&
    Object.values(runsRef.current).some((live) => live.chatId === chatRef.current) &&
    !Object.values(runsRef.current).some((live) => live.chatId !== chatRef.current && !live.state.ended);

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
  const openSettings = (page: SettingsPage = "general") => {
    setShowShortcuts(false);
    setSettingsPage(page);
  };
  // Ctrl+K: the search takes the focus at once; a hidden sidebar shows first, and its search takes the focus as it
  // is drawn, so the next key typed lands in it.
  const searchWhenShown = useRef(false);
  const search = () => {
    if (!sidebarHidden) return focus(".chat-search");
    searchWhenShown.current = true;
    setSidebarHidden(false);
  };
  useLayoutEffect(() => {
    if (sidebarHidden || !searchWhenShown.current) return;
    searchWhenShown.current = false;
    focus(".chat-search");
  }, [sidebarHidden]);
  // What the desktop menus ask for, the same actions as their keys.
  const commands = {
    newChat: () => void newChat(),
    search,
    settings: () => openSettings(),
    toggleSidebar: () => setSidebarHidden((hidden) => !hidden),
    shortcuts: () => setShowShortcuts(true),
  };
  menuCommands.current = commands;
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
  const streaming = Object.values(runs).some((live) => !live.state.ended);
  useEffect(() => {
    call(transport, streaming && awake ? "keep_awake_start" : "keep_awake_stop").catch(() => undefined);
  }, [transport, streaming, awake]);

  const profile = profiles.find((p) => String(p.id) === profileId) ?? null;
  const chosenProvider = providers?.find((p) => p.id === provider);
  choiceRef.current = {
    picked: provider && model ? { provider, model, profile, mode } : null,
    profiles,
    chats,
  };
  const title = chats.find((c) => c.id === chatId)?.title ?? (chatId ? NEW_TITLE : "Morvane");
  const errorBar = <ErrorBar error={error} onDismiss={() => setError("")} onOpenEmailSetting={() => openSettings("general")} />;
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
          chats={chats}
          current={chatId}
          onOpen={setChatId}
          onNew={newChat}
          onHide={() => setSidebarHidden(true)}
          onRename={(id, title) => attempt(() => client.rename(id, title)).then(refreshChats)}
          onDelete={(id) => attempt(() => client.deleteChat(id)).then(() => {
            if (id === chatId) setChatId("");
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
        <header class="chat-header">
          {sidebarHidden && (
            <button class="icon-button" aria-label="Show the sidebar" title="Show the sidebar (Ctrl+B)" onClick={() => setSidebarHidden(false)}>
              <Icon name="sidebar" />
            </button>
          )}
          <h1 title={title}>{title}</h1>
          {context && (
            <ContextDetails
              state={context}
              onRecalculate={() => attempt(() => client.recalculateContext(chatId, model)).then(() => refreshContext(chatId))}
            />
          )}
          {chatId && <ChatCost transport={transport} chatId={chatId} messages={costMessages} />}
          {chatId && <ExportMenu transport={transport} chatId={chatId} title={title} attempt={attempt} />}
          {(pending > 0 || busy) && <span class="busy" role="progressbar" aria-label="Working" />}
          {chatId && <button onClick={() => setShowTrash(!showTrash)} aria-pressed={showTrash}>Trash</button>}
        </header>
        {!settingsPage && errorBar}
        <DiskFullWarning transport={transport} />
        <Toasts transport={transport} hidden={(toast) => toastShownInChat(toast.type)} />
        <McpConfirmations transport={transport} />
        {notice && (
          <div class="banner" role="status" data-testid="notice">
            <span>{notice}</span>
            <button aria-label="Dismiss" onClick={() => setNotice("")}>×</button>
          </div>
        )}
        {questions[0] && (
          <DeleteQuestionDialog
            key={questions[0].requestId}
            question={questions[0]}
            onAnswer={(confirmed, comment, dismissed) => answerQuestion(questions[0], confirmed, comment, dismissed)}
          />
        )}
        {autoStarted && (
          <div class="banner" role="status" data-testid="remote-auto-started">
            <span>Remote access started on port {autoStarted.port}. PIN: <strong>{autoStarted.pin}</strong></span>
            <button aria-label="Dismiss" onClick={() => setAutoStarted(null)}>×</button>
          </div>
        )}
        {showTrash && chatId ? (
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
            runs={Object.fromEntries(Object.entries(runs).map(([id, live]) => [id, live.state]))}
            busy={busy}
            actions={actions}
            onRestore={restore}
          >
            {messages.length === 0 && !busy && providers && (
              firstRun || keyMissing(chosenProvider) ? (
                <FirstRun transport={transport} providers={providers} models={models} attempt={attempt} onKeySaved={refreshProviders} />
              ) : (
                <div class="greeting" data-testid="welcome">
                  <h2>What can I help with?</h2>
                  <p class="note">
                    {chosenProvider?.display_name} · {models.find((m) => m.id === model)?.display_name ?? model}
                    {inWorkspace ? ` · in ${profile!.name}` : ""}. <kbd>Ctrl+/</kbd> lists the shortcuts.
                  </p>
                </div>
              )
            )}
          </MessageList>
          </LinkPreviewTransport.Provider>
          </LiveOutputContext.Provider>
        )}
        <GroupPanel transport={transport} chatId={chatId} attempt={attempt} />
        <Composer busy={busy} onSend={send} onQueue={queue} queued={queuedCounts[chatId] ?? 0} onStop={stop} mode={mode} onMode={chooseMode}
          inWorkspace={inWorkspace} onError={setError}
          controls={<ChoiceBar providers={providers ?? []} models={models} profiles={profiles} onProfile={chooseProfile} />} />
        <StatusBar transport={transport} chatId={chatId} attempt={attempt} workspacePath={profile?.path ?? ""} streaming={streaming} />
      </section>
      {settingsPage && settingsView && (
        <settingsView.view
          transport={transport}
          page={settingsPage}
          onPage={setSettingsPage}
          onClose={() => setSettingsPage(null)}
          profile={profile}
          profiles={profiles}
          providers={providers ?? []}
          attempt={attempt}
          onProfilesChanged={refreshProfiles}
          onKeysChanged={refreshProviders}
          errorBar={errorBar}
        />
      )}
      {showShortcuts && <ShortcutSheet onClose={() => setShowShortcuts(false)} />}
    </main>
  );
}
