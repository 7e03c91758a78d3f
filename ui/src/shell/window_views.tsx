// The small views the main window is made of, each reading the stores it shows.

import { useEffect, useMemo, useState } from "preact/hooks";
import type { JSX } from "preact";
import { ContextDetails, ExportMenu } from "../chat/chat_tools";
import { ChatCost } from "../chat/chat_cost";
import { NEW_TITLE } from "../chat/client";
import { call } from "../commands";
import { Icon } from "../icons/icons";
import type { SettingsWindow } from "../settings/settings_window";
import { useStore } from "../store";
import { DeleteQuestionDialog } from "../subagents/delete_question";
import { answerDeletion, DISMISSED } from "../subagents/sub_agents";
import type { Transport } from "../transport";
import { choices, chosenProfile, keyMissing, offers } from "./choices";
import { useBackCloses } from "./back_closes";
import { FirstRun } from "./first_run";
import { ShortcutSheet } from "./shortcut_sheet";
import { answered, chats, dialogs, show } from "./window_state";

type Attempt = <T>(work: () => Promise<T>) => Promise<T | undefined>;

export function ChatHeader({ transport, attempt, busy, onRecalculate }: {
  transport: Transport;
  attempt: Attempt;
  busy: boolean;
  onRecalculate(): void;
}) {
  const { list, open, snapshot, context } = useStore(chats);
  const { sidebarHidden, trash } = useStore(dialogs);
  const title = list.find((c) => c.id === open)?.title ?? (open ? NEW_TITLE : "Morvane");
  // The chat's answers for its cost: every branch, and the trash.
  const costMessages = useMemo(() => {
    if (!snapshot || snapshot.chatId !== open) return null;
    const all = new Map(snapshot.messages.map((m) => [m.id, m]));
    for (const m of snapshot.deletedMessages ?? []) all.set(m.id, m);
    return [...all.values()];
  }, [snapshot, open]);
  return (
    <header class="chat-header">
      {sidebarHidden && (
        <button class="icon-button" aria-label="Show the sidebar" title="Show the sidebar (Ctrl+B)" onClick={() => show({ sidebarHidden: false })}>
          <Icon name="sidebar" />
        </button>
      )}
      <h1 title={title}>{title}</h1>
      {/* The chat's figures: beside the title where there is room, on a line of their own below it where there is
          not, so the title keeps a readable share of a narrow bar. */}
      {(context || open) && (
        <span class="chat-figures">
          {context && <ContextDetails state={context} onRecalculate={onRecalculate} />}
          {open && <ChatCost transport={transport} chatId={open} messages={costMessages} />}
        </span>
      )}
      {open && <ExportMenu transport={transport} chatId={open} title={title} attempt={attempt} />}
      {busy && <span class="busy" role="progressbar" aria-label="Working" />}
      {open && <button onClick={() => show({ trash: !trash })} aria-pressed={trash}>Trash</button>}
    </header>
  );
}

// The last notice, the oldest question of the core, the remote access started at launch, and remote PIN logins
// paused after too many wrong PINs (Resume draws a new PIN and shows it).
export function Notices({ transport, attempt }: { transport: Transport; attempt: Attempt }) {
  const { notice, noticeChat, questions, autoStarted, remotePaused } = useStore(dialogs);
  const open = useStore(chats, (state) => state.open);
  const resume = () =>
    attempt(async () => {
      const resumed = await call(transport, "resume_remote_server");
      show({ remotePaused: null, autoStarted: null, notice: `Remote access resumed on port ${resumed.port}. New PIN: ${resumed.pin}`, noticeChat: "" });
    });
  const question = questions[0];
  return (
    <>
      {notice && (!noticeChat || noticeChat === open) && (
        <div class="banner" role="status" data-testid="notice">
          <span>{notice}</span>
          <button aria-label="Dismiss" onClick={() => show({ notice: "" })}>×</button>
        </div>
      )}
      {question && (
        <DeleteQuestionDialog
          key={question.requestId}
          question={question}
          onAnswer={(confirmed, comment, dismissed) => {
            answered(question.requestId);
            void attempt(() => answerDeletion(transport, question.requestId, confirmed, dismissed ? DISMISSED : comment));
          }}
        />
      )}
      {remotePaused && (
        <div class="banner" role="alert" data-testid="remote-paused">
          <span>{remotePaused}</span>
          <button onClick={() => void resume()}>Resume</button>
          <button aria-label="Dismiss" onClick={() => show({ remotePaused: null })}>×</button>
        </div>
      )}
      {autoStarted && (
        <div class="banner" role="status" data-testid="remote-auto-started">
          <span>Remote access started on port {autoStarted.port}. PIN: <strong>{autoStarted.pin}</strong></span>
          <button aria-label="Dismiss" onClick={() => show({ autoStarted: null })}>×</button>
        </div>
      )}
    </>
  );
}

// A chat opened whose messages are still on their way: a quiet line in place of them, which only shows when they
// take a moment (a fast opening draws no flash of it).
export function ChatLoading() {
  return (
    <div class="chat-loading" role="status" data-testid="chat-loading">
      <span class="busy" aria-hidden="true" />Loading the chat…
    </div>
  );
}

// An empty chat: the set-up card while no key is saved (or until the first message of a first start), else the
// greeting with what the next message will use.
export function EmptyChat({ transport, attempt, onKeySaved }: { transport: Transport; attempt: Attempt; onKeySaved(): Promise<unknown> }) {
  const picked = useStore(choices);
  const { providers, models, profiles } = useStore(offers);
  const firstRun = useStore(dialogs, (d) => d.firstRun);
  if (!providers) return null;
  const chosen = providers.find((p) => p.id === picked.provider);
  if (firstRun || keyMissing(chosen))
    return <FirstRun transport={transport} providers={providers} models={models} attempt={attempt} onKeySaved={onKeySaved} />;
  const profile = chosenProfile(picked, profiles);
  return (
    <div class="greeting" data-testid="welcome">
      <h2>What can I help with?</h2>
      <p class="note">
        {chosen?.display_name} · {models.find((m) => m.id === picked.model)?.display_name ?? picked.model}
        {profile ? ` · in ${profile.name}` : ""}. <kbd>Ctrl+/</kbd> lists the shortcuts.
      </p>
    </div>
  );
}

// The Settings window (a part of its own, loaded when first opened) and the shortcut sheet.
export function WindowDialogs({ transport, attempt, errorBar, onProfilesChanged, onKeysChanged }: {
  transport: Transport;
  attempt: Attempt;
  errorBar: JSX.Element;
  onProfilesChanged(): void;
  onKeysChanged(): void;
}) {
  const { settings, keyFor, shortcuts } = useStore(dialogs);
  const picked = useStore(choices);
  const { providers, profiles } = useStore(offers);
  const [view, setView] = useState<{ view: typeof SettingsWindow } | null>(null);
  // On a phone, back is how a person leaves Settings.
  useBackCloses(settings !== null, "settings", () => show({ settings: null }));
  useEffect(() => {
    if (settings && !view) void import("../settings/settings_window").then((m) => setView({ view: m.SettingsWindow }));
  }, [settings, view]);
  return (
    <>
      {settings && view && (
        <view.view
          transport={transport}
          page={settings}
          keyFor={keyFor}
          onPage={(page) => show({ settings: page, keyFor: "" })}
          onClose={() => show({ settings: null })}
          profile={chosenProfile(picked, profiles)}
          profiles={profiles}
          providers={providers ?? []}
          attempt={attempt}
          onProfilesChanged={onProfilesChanged}
          onKeysChanged={onKeysChanged}
          errorBar={errorBar}
        />
      )}
      {shortcuts && <ShortcutSheet onClose={() => show({ shortcuts: false })} />}
    </>
  );
}
