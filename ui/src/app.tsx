import { useCallback, useEffect, useMemo, useRef, useState } from "preact/hooks";
import { branchArrows, visibleMessages, type StoredMessage, type TreeSnapshot } from "./chat/branches";
import { ContextDetails, ExportMenu, type CwState } from "./chat/chat_tools";
import { ChatCost } from "./chat/chat_cost";
import { ChatClient, NEW_TITLE, RUN_MODES, type RunMode, type ChatRow, type Exchange, type ModelInfo, type ProviderInfo, type RunChoice, type WorkspaceProfile } from "./chat/client";
import type { Attachment } from "./chat/attachments";
import { abortTool, CommandOutputs } from "./chat/command_output";
import { LiveOutputContext } from "./chat/command_output_view";
import { LinkPreviewTransport } from "./chat/link_previews";
import { Composer } from "./chat/composer";
import { MessageList } from "./chat/message_list";
import { Icon } from "./icons/icons";
import { EXTENSION } from "./chat/message_view";
import { useShortcuts } from "./chat/shortcuts";
import { Welcome } from "./chat/welcome";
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
import { RemoteAccess } from "./remote_access";
import { McpConfirmations } from "./mcp/confirmation_dialog";
import { withLocalContexts, type LocalModelInfo } from "./mcp/mcp_client";
import { SettingsView } from "./settings/settings_view";
import { prewarmChatProfile, chatProfileId } from "./workspace/chat_workspace";
import { ProfileEditor } from "./workspace/profile_editor";
import { StatusBar } from "./app_services/status_bar";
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
  const [providers, setProviders] = useState<ProviderInfo[]>([]);
  const [provider, setProvider] = useState(remembered.get("provider"));
  const [models, setModels] = useState<ModelInfo[]>([]);
  const [model, setModel] = useState(remembered.get("model"));
  const [profiles, setProfiles] = useState<WorkspaceProfile[]>([]);
  const [profileId, setProfileId] = useState(remembered.get("profile"));
  const [mode, setMode] = useState<RunMode>(() => (RUN_MODES.find(([id]) => id === remembered.get("mode"))?.[0] ?? "single"));
  const [showTrash, setShowTrash] = useState(false);
  const [showRemote, setShowRemote] = useState(false);
  const [showSettings, setShowSettings] = useState(false);
  const [settingsPage, setSettingsPage] = useState<"answers" | "account">("answers");
  const [showProfiles, setShowProfiles] = useState(false);
  const [autoStarted, setAutoStarted] = useState<{ port: number; pin: string } | null>(null);
  const [context, setContext] = useState<CwState | null>(null);
  // Messages waiting for each chat's running loop.
  const [queuedCounts, setQueuedCounts] = useState<Record<string, number>>({});
  // Questions of the core waiting for the user, oldest first, and the last notice.
  const [questions, setQuestions] = useState<DeleteQuestion[]>([]);
  const [notice, setNotice] = useState("");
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

  const queued = useMemo<AgentEvent[]>(() => [], []);
  const applyQueued = () => {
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
  };

  useEffect(() => {
    // Answers left "processing" by an earlier process become "aborted" (runs still going are left alone); not
    // waited for.
    transport.invoke("recover_stuck_messages").catch(() => undefined);
    refreshChats();
    refreshProviders();
    attempt(async () => setProfiles(await client.profiles()));
    const stops = [
      answerRelayedCalls(transport),
      // Settings files rewritten elsewhere: what this window holds of them is read again.
      followSettingsChanges(transport, (kind) => {
        if (kind === "credentials") refreshProviders();
        else if (kind === "profiles") attempt(async () => setProfiles(await client.profiles()));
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
    return () => stops.forEach((stop) => stop.then((unlisten) => unlisten()));
  }, [transport]);

  // The model list follows the provider.
  useEffect(() => {
    if (!provider) return;
    remembered.set("provider", provider);
    let current = true;
    attempt(async () => {
      let list = (await client.models(provider)).filter((m) => m.is_chat !== false);
      // The local server's own context lengths; a server that cannot be asked leaves the list as it is.
      if (provider === "ollama")
        list = withLocalContexts(list, await transport.invoke<LocalModelInfo[]>("get_local_models").catch(() => []));
      if (!current) return;
      setModels(list);
      if (list.length && !list.some((m) => m.id === model)) setModel(list[0].id);
    });
    return () => {
      current = false;
    };
  }, [provider, providers]);
  useEffect(() => {
    if (!provider && providers.length) setProvider((providers.find((p) => p.requires_api_key && p.has_api_key) ?? providers[0]).id);
  }, [providers]);
  useEffect(() => {
    if (model) remembered.set("model", model);
  }, [model]);
  useEffect(() => {
    remembered.set("profile", profileId);
  }, [profileId]);
  // Kept at once, not after the next paint: a reload right after the choice still finds it.
  const chooseMode = (chosen: RunMode) => {
    setMode(chosen);
    remembered.set("mode", chosen);
  };

  const refreshContext = useCallback(
    (id: string) => client.contextWindow(id).then(
      (state) => {
        if (chatRef.current === id) setContext(state);
      },
      () => undefined,
    ),
    [client],
  );

  useEffect(() => {
    setSnapshot(null);
    setShowTrash(false);
    setContext(null);
    if (chatId) {
      const row = chats.find((c) => c.id === chatId);
      refreshTree(chatId).then(() => prewarmChatProfile(transport, row));
      const stored = chatProfileId(row);
      if (stored != null && profiles.some((p) => p.id === stored)) setProfileId(String(stored));
      refreshContext(chatId);
    }
  }, [chatId]);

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
  }, [runs]);

  // A run the core asked for: shown under its chat like any other.
  const follow = (chatId: string, exchange: Exchange, input: string, picked: RunChoice) =>
    setRuns((all) => ({ ...all, [exchange.aiMsgId]: { chatId, userMsgId: exchange.userMsgId, input, choice: picked, state: newRun(exchange.aiMsgId) } }));

  const startSpawned = async (event: SubAgentSpawned) => {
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
  };

  const startResumed = async (childChatId: string, instruction: string) => {
    const { picked, chats: known } = choiceRef.current;
    if (!picked) return;
    const mode = String(known.find((chat) => chat.id === childChatId)?.agentMode ?? "single");
    const exchange = await attempt(async () => launch(transport, await resumedRunParams(transport, childChatId, instruction, mode, picked)));
    if (exchange) follow(childChatId, exchange, instruction, picked);
    if (chatRef.current === childChatId) await refreshTree(childChatId);
  };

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
  useEffect(() => {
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
  }, [snapshot]);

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
  const focus = (selector: string) => {
    const element = document.querySelector(selector) as HTMLElement | null;
    element?.focus();
    return element ? true : undefined;
  };
  usePanelsFollow(transport, chatId);
  useShortcuts({
    newChat,
    stop,
    focusChats: () => focus(".chat-list li.current .chat-title") ?? focus(".chat-list .chat-title") ?? focus(".new-chat"),
    focusComposer: () => focus('.composer textarea'),
    previousBranch: () => switchLastBranch("previous"),
    nextBranch: () => switchLastBranch("next"),
  });
  const chosenProvider = providers.find((p) => p.id === provider);
  choiceRef.current = {
    picked: provider && model ? { provider, model, profile: profiles.find((p) => String(p.id) === profileId) ?? null, mode } : null,
    profiles,
    chats,
  };

  return (
    <main class="app" aria-busy={pending > 0 || busy}>
      <aside class="sidebar">
        <ChatList
          chats={chats}
          current={chatId}
          onOpen={setChatId}
          onNew={newChat}
          onRename={(id, title) => attempt(() => client.rename(id, title)).then(refreshChats)}
          onDelete={(id) => attempt(() => client.deleteChat(id)).then(() => {
            if (id === chatId) setChatId("");
            return refreshChats();
          })}
        />
        <Settings
          client={client}
          attempt={attempt}
          providers={providers}
          provider={provider}
          onProvider={setProvider}
          models={models}
          model={model}
          onModel={setModel}
          profiles={profiles}
          profileId={profileId}
          onProfile={(id) => {
            setProfileId(id);
            void shownChat().then((chat) => {
              if (chat) void attempt(() => client.storeProfile(chat, id)).then(refreshChats);
            });
          }}
          onKeySaved={refreshProviders}
        />
        <PanelMenu transport={transport} chatId={chatId} attempt={attempt} />
        <button class="remote-toggle" onClick={() => { setShowSettings(!showSettings); setShowRemote(false); setShowProfiles(false); }} aria-pressed={showSettings}>Settings</button>
        <button class="remote-toggle" onClick={() => { setShowProfiles(!showProfiles); setShowSettings(false); setShowRemote(false); }} aria-pressed={showProfiles}>Workspace profiles</button>
        <button class="remote-toggle" onClick={() => { setShowRemote(!showRemote); setShowSettings(false); setShowProfiles(false); }} aria-pressed={showRemote}>Remote Access</button>
      </aside>
      <section class="chat">
        <header class="chat-header">
          <h1>{chats.find((c) => c.id === chatId)?.title ?? (chatId ? NEW_TITLE : "Morvane")}</h1>
          {context && (
            <ContextDetails
              state={context}
              onRecalculate={() => attempt(() => client.recalculateContext(chatId, model)).then(() => refreshContext(chatId))}
            />
          )}
          {chatId && <ChatCost transport={transport} chatId={chatId} messages={costMessages} />}
          {chatId && <ExportMenu transport={transport} chatId={chatId} title={chats.find((c) => c.id === chatId)?.title ?? NEW_TITLE} attempt={attempt} />}
          {(pending > 0 || busy) && <span class="busy" role="progressbar" aria-label="Working" />}
          {chatId && <button onClick={() => setShowTrash(!showTrash)} aria-pressed={showTrash}>Trash</button>}
        </header>
        <ErrorBar error={error} onDismiss={() => setError("")} onOpenEmailSetting={() => { setSettingsPage("account"); setShowSettings(true); setShowRemote(false); setShowProfiles(false); }} />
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
        {showSettings ? (
          <SettingsView key={settingsPage} initialPage={settingsPage} transport={transport} profile={profiles.find((p) => String(p.id) === profileId) ?? null} profiles={profiles} providers={providers} attempt={attempt} />
        ) : showProfiles ? (
          <ProfileEditor
            transport={transport}
            attempt={attempt}
            onChanged={() => attempt(async () => setProfiles(await client.profiles()))}
            onClose={() => setShowProfiles(false)}
          />
        ) : showRemote ? (
          <RemoteAccess transport={transport} attempt={attempt} />
        ) : showTrash && chatId ? (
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
            siblings={snapshot?.siblingMap}
            runs={Object.fromEntries(Object.entries(runs).map(([id, live]) => [id, live.state]))}
            busy={busy}
            actions={actions}
            onRestore={restore}
          >
            {messages.length === 0 && !busy && (
              <Welcome
                providerName={chosenProvider?.display_name ?? ""}
                keyReady={!!chosenProvider && (chosenProvider.has_api_key || !chosenProvider.requires_api_key)}
                onKeys={() => attempt(() => openPanel(transport, findPanel("api-keys")!, chatId))}
              />
            )}
          </MessageList>
          </LinkPreviewTransport.Provider>
          </LiveOutputContext.Provider>
        )}
        <GroupPanel transport={transport} chatId={chatId} attempt={attempt} />
        <Composer busy={busy} onSend={send} onQueue={queue} queued={queuedCounts[chatId] ?? 0} onStop={stop} mode={mode} onMode={chooseMode} inWorkspace={profiles.some((p) => String(p.id) === profileId)} onError={setError} />
        <StatusBar transport={transport} chatId={chatId} attempt={attempt}
          workspacePath={profiles.find((p) => String(p.id) === profileId)?.path ?? ""}
          streaming={Object.values(runs).some((live) => !live.state.ended)} />
      </section>
    </main>
  );
}

// Top-level chats in their order, each followed by its sub-agents; a sub-agent whose parent is gone is listed alone.
function ordered(chats: ChatRow[]): { chat: ChatRow; child: boolean }[] {
  const ids = new Set(chats.map((chat) => chat.id));
  const list: { chat: ChatRow; child: boolean }[] = [];
  for (const chat of chats) {
    const parent = typeof chat.parentChatId === "string" ? chat.parentChatId : null;
    if (parent && ids.has(parent)) continue;
    list.push({ chat, child: parent !== null });
    for (const child of chats) if (child.parentChatId === chat.id) list.push({ chat: child, child: true });
  }
  return list;
}

function ChatList({ chats, current, onOpen, onNew, onRename, onDelete }: {
  chats: ChatRow[];
  current: string;
  onOpen(id: string): void;
  onNew(): void;
  onRename(id: string, title: string): void;
  onDelete(id: string): void;
}) {
  const [renaming, setRenaming] = useState<{ id: string; title: string } | null>(null);
  return (
    <nav class="chat-list" aria-label="Chats">
      <button class="new-chat" onClick={onNew}>New chat</button>
      <ul>
        {ordered(chats).map(({ chat, child }) => (
          <li key={chat.id} class={[chat.id === current ? "current" : "", child ? "sub-agent" : ""].join(" ").trim()}>
            {renaming?.id === chat.id ? (
              <form onSubmit={(e) => { e.preventDefault(); onRename(chat.id, renaming.title.trim() || NEW_TITLE); setRenaming(null); }}>
                <input aria-label="Chat title" value={renaming.title} onInput={(e) => setRenaming({ id: chat.id, title: (e.target as HTMLInputElement).value })} />
              </form>
            ) : (
              <button class="chat-title" onClick={() => onOpen(chat.id)}>{chat.title}</button>
            )}
            <button aria-label="Rename chat" title="Rename" onClick={() => setRenaming({ id: chat.id, title: chat.title })}><Icon name="edit" size={14} /></button>
            <button aria-label="Delete chat" title="Delete" onClick={() => confirm(`Delete “${chat.title}”?`) && onDelete(chat.id)}><Icon name="trash" size={14} /></button>
          </li>
        ))}
      </ul>
    </nav>
  );
}

function Settings(props: {
  client: ChatClient;
  attempt: <T>(work: () => Promise<T>) => Promise<T | undefined>;
  providers: ProviderInfo[];
  provider: string;
  onProvider(id: string): void;
  models: ModelInfo[];
  model: string;
  onModel(id: string): void;
  profiles: WorkspaceProfile[];
  profileId: string;
  onProfile(id: string): void;
  onKeySaved(): void;
}) {
  const [key, setKey] = useState("");
  const [saved, setSaved] = useState("");
  const info = props.providers.find((p) => p.id === props.provider);
  useEffect(() => {
    setKey("");
    setSaved("");
    if (!info?.requires_api_key) return;
    props.attempt(async () => {
      const stored = await props.client.apiKey(props.provider);
      setSaved(stored ? "…" + stored.slice(-4) : "");
    });
  }, [props.provider, info?.requires_api_key]);
  return (
    <div class="settings">
      <label>
        Provider
        <select value={props.provider} onChange={(e) => props.onProvider((e.target as HTMLSelectElement).value)}>
          {props.providers.map((p) => <option key={p.id} value={p.id}>{p.display_name}</option>)}
        </select>
      </label>
      <label>
        Model
        <select value={props.model} onChange={(e) => props.onModel((e.target as HTMLSelectElement).value)}>
          {props.models.map((m) => <option key={m.id} value={m.id}>{m.display_name || m.id}</option>)}
        </select>
      </label>
      {info?.requires_api_key && (
        <form class="api-key" onSubmit={async (e) => {
          e.preventDefault();
          const done = await props.attempt(async () => {
            await props.client.setApiKey(props.provider, key.trim());
            return true;
          });
          if (done) {
            setSaved(key.trim() ? "…" + key.trim().slice(-4) : "");
            setKey("");
            props.onKeySaved();
          }
        }}>
          <label>
            API key {saved ? <span class="note" data-testid="key-saved">saved {saved}</span> : <span class="note">not set</span>}
            <input type="password" autocomplete="off" aria-label="API key" value={key} onInput={(e) => setKey((e.target as HTMLInputElement).value)} />
          </label>
          <button type="submit">Save key</button>
        </form>
      )}
      <label>
        Workspace
        <select value={props.profileId} onChange={(e) => props.onProfile((e.target as HTMLSelectElement).value)}>
          <option value="">None</option>
          {props.profiles.map((p) => <option key={p.id} value={String(p.id)}>{p.name}</option>)}
        </select>
      </label>
    </div>
  );
}
