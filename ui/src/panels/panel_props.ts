// What every panel view is given: its own file, so the panels and the registry that loads them do not import each
// other.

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
