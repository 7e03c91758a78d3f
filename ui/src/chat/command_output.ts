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

// A stretch of a command's output from one stream: standard output, or standard error (drawn quieter).
export interface OutputRun {
  text: string;
  err: boolean;
}

const STDERR_MARK = "[STDERR]: ";

function pushRun(runs: OutputRun[], text: string, err: boolean) {
  if (!text) return;
  const last = runs[runs.length - 1];
  if (last && last.err === err) last.text += text;
  else runs.push({ text, err });
}

// Streamed output as runs of each stream. The core marks every line of standard error for the model's sake; a
// person sees the line without the mark, in its stream's colour.
export function streamedRuns(text: string): OutputRun[] {
  const runs: OutputRun[] = [];
  for (const line of text.split(/(?<=\n)/)) {
    const err = line.startsWith(STDERR_MARK);
    pushRun(runs, err ? line.slice(STDERR_MARK.length) : line, err);
  }
  return runs;
}

// How a command step ended, read back from its stored result.
export type CommandEnding = "ok" | "exit" | "stopped" | "timeout" | "failed";

export interface StoredOutput {
  runs: OutputRun[];
  ending: CommandEnding;
  // The exit code of a command that failed by it.
  code?: number;
  // What the step answered when that is not output (a time-out, a refusal): said under the output.
  note?: string;
}

const CANCELLED = "Warning: Command execution cancelled manually by user";
// What the core stores as the result of a step that the answer's Stop ended ("Stopped with the answer after 1.0 s").
export const STOPPED_WITH_ANSWER = /^Stopped with the answer after /;
const FAILED = /^Command Failed \(Code (-?\d+)\):\nStdout: /;
// Where the answer of a successful run puts its standard error: the command's and the Python runner's header.
const STDERR_HEADERS: Record<string, string> = { execute_command: "[STDERR & DEBUG]:\n", execute_python: "[STDERR]:\n" };

// A step's result as text, and whether it is a failure: the core stores a failed call's text as "Error: …" or
// under `error`.
function resultText(result: unknown): { text: string; error: boolean } {
  if (typeof result === "string") {
    const error = result.startsWith("Error: ");
    return { text: error ? result.slice("Error: ".length) : result, error };
  }
  if (typeof result === "object" && result !== null && typeof (result as { error?: unknown }).error === "string")
    return { text: (result as { error: string }).error, error: true };
  return { text: "", error: false };
}

// The output a finished command step shows, from its stored result, so the block reads the same after a reload as
// it did live. Null when the result is no command's (another tool, or no result yet).
export function storedOutput(name: string, result: unknown): StoredOutput | null {
  const header = STDERR_HEADERS[name];
  if (!header || result === undefined || result === null) return null;
  const { text, error } = resultText(result);
  if (STOPPED_WITH_ANSWER.test(text)) return { runs: [], ending: "stopped", note: text };
  if (text.endsWith(CANCELLED)) {
    // What the command wrote before it was stopped, marked as it streamed.
    const partial = text.slice(0, text.length - CANCELLED.length).trimEnd();
    return { runs: partial ? streamedRuns(partial + "\n") : [], ending: "stopped" };
  }
  const failed = FAILED.exec(text);
  if (failed) {
    const rest = text.slice(failed[0].length);
    const split = rest.indexOf("\nStderr: ");
    const runs: OutputRun[] = [];
    pushRun(runs, split < 0 ? rest : rest.slice(0, split), false);
    if (split >= 0) pushRun(runs, rest.slice(split + "\nStderr: ".length), true);
    return { runs, ending: "exit", code: Number(failed[1]) };
  }
  if (/^Command timed out after /.test(text)) return { runs: [], ending: "timeout", note: text };
  if (error) return { runs: [], ending: "failed", note: text };
  if (text === "Success (no output)") return { runs: [], ending: "ok" };
  const at = text.startsWith(header) ? 0 : text.indexOf("\n\n" + header);
  const runs: OutputRun[] = [];
  if (at < 0) pushRun(runs, text, false);
  else {
    pushRun(runs, text.slice(0, at) + (at > 0 ? "\n" : ""), false);
    pushRun(runs, text.slice(at + (at > 0 ? 2 : 0) + header.length), true);
  }
  return { runs, ending: "ok" };
}
