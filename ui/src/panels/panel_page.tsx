// A panel window's page: its title, the chat it follows, a failure bar, and its view. The chat comes from the address
// when the page is opened directly ("#/<label>?chat=<id>") and from "panel-window-chat-changed" for this window's
// label afterwards (the main window names the chat a panel is to show, see follow.ts).

import { call } from "../commands";
import type { FunctionComponent } from "preact";
import { useCallback, useEffect, useState } from "preact/hooks";
import "./panels.css";
import { replaceParams, useRoute } from "../router";
import { failureText, type Transport } from "../transport";
import type { PanelProps } from "./panel_props";
import { PANEL_VIEWS } from "./registry";
import { PANELS } from "./table";
import { ErrorBar } from "../error_bar";
import { CHAT_CHANGED, PANEL_READY } from "./follow";

// The chat named by a "panel-window-chat-changed" payload when it is meant for `label`, else null. Another window's
// page may send it too, so its shape is checked.
export function chatFor(label: string, payload: unknown): string | null {
  if (!payload || typeof payload !== "object" || !("panel" in payload) || payload.panel !== label) return null;
  return "chat_id" in payload && typeof payload.chat_id === "string" ? payload.chat_id : null;
}

export function PanelPage({ transport, label }: { transport: Transport; label: string }) {
  const route = useRoute();
  const row = PANELS.find((panel) => panel.label === label);
  const entry = PANEL_VIEWS[label];
  const chatId = route.params.chat ?? "";
  const [view, setView] = useState<FunctionComponent<PanelProps> | null>(null);
  const [error, setError] = useState("");
  const [pending, setPending] = useState(0);
  const [chatTitle, setChatTitle] = useState("");

  useEffect(() => {
    document.title = row ? row.title : "Morvane";
  }, [row]);

  useEffect(() => {
    const stop = transport.listen(CHAT_CHANGED, (payload) => {
      const chat = chatFor(label, payload);
      if (chat !== null) replaceParams({ ...route.params, chat });
    });
    return () => void stop.then((unlisten) => unlisten());
  }, [transport, label, route]);

  // Once listening, the page asks the main window for its chat (a panel opened from the View menu is given none).
  useEffect(() => {
    void transport.emit(PANEL_READY, { panel: label }).catch(() => undefined);
  }, [transport, label]);

  useEffect(() => {
    if (!entry) return;
    let current = true;
    entry.load().then(
      (component) => current && setView(() => component),
      (failure) => current && setError(failureText(failure)),
    );
    return () => {
      current = false;
    };
  }, [entry]);

  useEffect(() => {
    setChatTitle("");
    if (!chatId) return;
    call(transport, "get_chat_summaries").then(
      (chats) => setChatTitle(chats.find((chat) => chat.id === chatId)?.title ?? ""),
      () => undefined,
    );
  }, [transport, chatId]);

  const attempt = useCallback(async <T,>(work: () => Promise<T>): Promise<T | undefined> => {
    setPending((n) => n + 1);
    try {
      return await work();
    } catch (failure) {
      setError(failureText(failure));
      return undefined;
    } finally {
      setPending((n) => n - 1);
    }
  }, []);

  const View = view;
  return (
    <main class="panel-page" data-panel={label} aria-busy={pending > 0}>
      <header class="panel-header">
        <h1>{row?.title ?? label}</h1>
        {chatTitle && <span class="panel-chat" data-testid="panel-chat">{chatTitle}</span>}
        {pending > 0 && <span class="busy" role="progressbar" aria-label="Working" />}
      </header>
      <ErrorBar error={error} onDismiss={() => setError("")} />
      <section class="panel-body">
        {!row || !entry ? (
          <p class="empty">The panel “{row?.title ?? label}” is not available yet.</p>
        ) : entry.needsChat && !chatId ? (
          <p class="empty">Choose a chat in the main window to see its {row.title.toLowerCase()} here.</p>
        ) : View ? (
          <View key={chatId} transport={transport} chatId={chatId} params={route.params} attempt={attempt} />
        ) : null}
      </section>
    </main>
  );
}
