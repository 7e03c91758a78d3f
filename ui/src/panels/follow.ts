// Panel windows follow the chat of the main window. The main window tells every panel the chat it shows whenever
// that changes, and tells a panel that announces itself ("panel-window-ready", sent by a panel page once it listens)
// at once; each panel page keeps only the payloads meant for its own label.

import { useEffect, useRef } from "preact/hooks";
import type { Transport } from "../transport";
import { PANELS } from "./table";

export const CHAT_CHANGED = "panel-window-chat-changed";
export const PANEL_READY = "panel-window-ready";

// The label named by a "panel-window-ready" payload, when it is a panel's.
export function readyLabel(payload: unknown): string | null {
  const label = payload && typeof payload === "object" && "panel" in payload ? payload.panel : null;
  return typeof label === "string" && PANELS.some((row) => row.label === label) ? label : null;
}

export function tellPanel(transport: Transport, label: string, chatId: string) {
  return transport.emit(CHAT_CHANGED, { panel: label, chat_id: chatId });
}

// The main window's side: called with the chat it shows.
export function usePanelsFollow(transport: Transport, chatId: string) {
  const told = useRef("");
  const current = useRef(chatId);
  current.current = chatId;

  useEffect(() => {
    if (chatId === told.current) return;
    told.current = chatId;
    for (const row of PANELS) void tellPanel(transport, row.label, chatId).catch(() => undefined);
  }, [transport, chatId]);

  useEffect(() => {
    const stop = transport.listen(PANEL_READY, (payload) => {
      const label = readyLabel(payload);
      if (label && current.current) void tellPanel(transport, label, current.current).catch(() => undefined);
    });
    return () => void stop.then((unlisten) => unlisten());
  }, [transport]);
}
