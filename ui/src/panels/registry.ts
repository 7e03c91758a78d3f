// The view of each panel route, loaded on demand (each panel is a part of its own in the build). A panel that is not
// listed here shows that it is not available yet. Add a panel: one row, pointing at its folder under panels/.

import type { FunctionComponent } from "preact";
import type { Transport } from "../transport";

export interface PanelProps {
  transport: Transport;
  // The chat the panel shows; empty when none is chosen.
  chatId: string;
  // The route's other parameters (e.g. "message" for the metadata panel).
  params: Record<string, string>;
  // Runs a piece of work with the panel's busy state; a failure shows the core's own text and yields undefined.
  attempt<T>(work: () => Promise<T>): Promise<T | undefined>;
}

export interface PanelEntry {
  load(): Promise<FunctionComponent<PanelProps>>;
  // The panel has nothing to show without a chat.
  needsChat: boolean;
}

export const PANEL_VIEWS: Readonly<Record<string, PanelEntry>> = {
  "trash-window": { needsChat: true, load: () => import("./trash/trash_panel").then((m) => m.TrashPanel) },
};
