// The main window's list of panels. In the desktop a panel opens as a window of its own (the core creates it and
// tells it the chat); in a browser it opens as a page of its own at its route, with the chat in the address.

import { routeHash } from "../router";
import type { Transport } from "../transport";
import { PANEL_VIEWS } from "./registry";
import { PANELS, type PanelRow } from "./table";

export function openPanel(transport: Transport, row: PanelRow, chatId: string, params: Record<string, string> = {}) {
  if (window.__MORVANE__) return transport.invoke("open_panel_window", { panel: row.panel, chatId });
  const url = new URL(location.href);
  url.hash = routeHash(row.label, { ...params, chat: chatId });
  window.open(url.href, row.label, `popup,width=${row.width},height=${row.height}`);
  return Promise.resolve();
}

export function PanelMenu({ transport, chatId, attempt }: {
  transport: Transport;
  chatId: string;
  attempt<T>(work: () => Promise<T>): Promise<T | undefined>;
}) {
  const rows = PANELS.filter((row) => PANEL_VIEWS[row.label]);
  return (
    <nav class="panel-menu" aria-label="Panels">
      <h2>Panels</h2>
      <ul>
        {rows.map((row) => (
          <li key={row.label}>
            <button aria-label={`Open ${row.title}`} onClick={() => attempt(() => openPanel(transport, row, chatId))}>{row.title}</button>
          </li>
        ))}
      </ul>
    </nav>
  );
}
