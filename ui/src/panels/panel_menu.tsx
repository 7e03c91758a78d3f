// The main window's list of panels. In the desktop a panel opens as a window of its own (the core creates it and
// tells it the chat); in a browser it opens as a page of its own at its route, with the chat in the address.

import { call } from "../commands";
import { useLayoutEffect, useRef, useState } from "preact/hooks";
import { routeHash } from "../router";
import { Icon } from "../icons/icons";
import type { Transport } from "../transport";
import { PANEL_VIEWS } from "./registry";
import { PANELS, type PanelRow } from "./table";

export function openPanel(transport: Transport, row: PanelRow, chatId: string, params: Record<string, string> = {}) {
  if (window.__MORVANE__) return call(transport, "open_panel_window", { panel: row.panel, chatId });
  const url = new URL(location.href);
  url.hash = routeHash(row.label, { ...params, chat: chatId });
  window.open(url.href, row.label, `popup,width=${row.width},height=${row.height}`);
  return Promise.resolve();
}

// The sidebar's Panels button and the menu of every panel it opens; Escape or a click elsewhere closes the menu.
export function PanelMenu({ transport, chatId, attempt }: {
  transport: Transport;
  chatId: string;
  attempt<T>(work: () => Promise<T>): Promise<T | undefined>;
}) {
  const [open, setOpen] = useState(false);
  const box = useRef<HTMLDivElement>(null);
  // As the menu is drawn: its first item takes the focus and Escape closes it, even when pressed at once.
  useLayoutEffect(() => {
    if (!open) return;
    const away = (event: Event) => {
      if (!box.current?.contains(event.target as Node)) setOpen(false);
    };
    const escape = (event: KeyboardEvent) => event.key === "Escape" && setOpen(false);
    document.addEventListener("mousedown", away);
    document.addEventListener("keydown", escape);
    box.current?.querySelector<HTMLElement>("[role=menuitem]")?.focus();
    return () => {
      document.removeEventListener("mousedown", away);
      document.removeEventListener("keydown", escape);
    };
  }, [open]);
  const rows = PANELS.filter((row) => PANEL_VIEWS[row.label]);
  return (
    <div class="panel-menu" ref={box}>
      <button aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen(!open)}>
        <Icon name="panels" /> Panels
      </button>
      {open && (
        <ul class="popover menu" role="menu" aria-label="Panels">
          {rows.map((row) => (
            <li key={row.label} role="none">
              <button role="menuitem" aria-label={`Open ${row.title}`} onClick={() => {
                setOpen(false);
                void attempt(() => openPanel(transport, row, chatId));
              }}>{row.title}</button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
