// The live output of running command steps: the "cmd-output" texts of each call id, gathered as they arrive, for
// the step of an execute_command or execute_python call (and the download progress of a save_as call). Output keeps arriving after a step's result when the
// step timed out, so a step goes on showing it.

import { call } from "../commands";
import type { Transport } from "../transport";

export const LIVE_OUTPUT_TOOLS = new Set(["execute_command", "execute_python", "save_as"]);

// The newest characters kept per call: the view shows the end of the output, and a runaway command must not hold
// the page's memory.
export const LIVE_OUTPUT_LIMIT = 200_000;

export class CommandOutputs {
  private readonly texts = new Map<string, string>();
  private readonly listeners = new Set<(callId: string) => void>();

  // One "cmd-output" payload. Events without a call id, or for "unknown" (a run nobody asked to follow), belong to
  // no step and are dropped.
  add(payload: unknown): void {
    if (typeof payload !== "object" || payload === null) return;
    const callId = "call_id" in payload ? payload.call_id : undefined;
    const text = "text" in payload ? payload.text : undefined;
    if (typeof callId !== "string" || !callId || callId === "unknown" || typeof text !== "string" || !text) return;
    const joined = (this.texts.get(callId) ?? "") + text;
    this.texts.set(callId, joined.length > LIVE_OUTPUT_LIMIT ? joined.slice(joined.length - LIVE_OUTPUT_LIMIT) : joined);
    for (const listener of this.listeners) listener(callId);
  }

  text(callId: string): string {
    return this.texts.get(callId) ?? "";
  }

  subscribe(listener: (callId: string) => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }
}

// Stops the running tool call `callId`; an id no longer running is no error.
export function abortTool(transport: Transport, callId: string): Promise<unknown> {
  return call(transport, "abort_tool", { callId });
}
