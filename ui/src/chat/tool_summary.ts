// A tool step in one line a person reads at a glance ("Read README.md", "Wrote notes.md +4 −1", "Ran npm test —
// exit 1"), its state, and its arguments as named fields. The line's verb follows the state: a step that failed or
// was stopped says so ("Could not edit app.py", "Stopped: npm test") rather than what it set out to do.

import { parseUnifiedDiff } from "../render/file_results";
import { STOPPED_WITH_ANSWER, type StoredOutput } from "./command_output";

export type ToolState = "running" | "ok" | "failed" | "stopped";

export interface ToolLine {
  text: string;
  state: ToolState;
}

// The arguments as an object: the model's JSON text is read, anything else kept under no name.
export function toolArguments(args: unknown): Record<string, unknown> {
  if (typeof args === "string") {
    try {
      const parsed = JSON.parse(args);
      if (parsed && typeof parsed === "object" && !Array.isArray(parsed)) return parsed;
    } catch {
      // shown as the text it is
    }
    return args.trim() ? { "": args } : {};
  }
  if (args && typeof args === "object" && !Array.isArray(args)) return args as Record<string, unknown>;
  return args === undefined || args === null ? {} : { "": args };
}

const text = (value: unknown) => (typeof value === "string" ? value : "");
const firstLine = (value: string, max = 60) => {
  const line = value.trim().split("\n")[0];
  return line.length > max ? line.slice(0, max - 1) + "…" : line;
};

// A failed step's result: the core's error texts, an MCP error, a failed command.
function failed(result: unknown): boolean {
  const said = text(result);
  return /^(Error:|✗|\[MCP ERROR\]|Command Failed \(Code -?\d+\))/.test(said) ||
         (typeof result === "object" && result !== null && "error" in result && !!(result as { error: unknown }).error);
}

function diffCounts(result: unknown): string {
  const hunks = parseUnifiedDiff(text(result));
  if (!hunks) return "";
  let added = 0, removed = 0;
  for (const hunk of hunks) for (const line of hunk.lines) {
    if (line.kind === "added") added++;
    else if (line.kind === "removed") removed++;
  }
  return ` +${added} −${removed}`;
}

const VERBS: Record<string, string> = {
  read_file: "Read", tail_file: "Read the end of", read_saved_python: "Read", count_lines: "Counted lines of",
  list_directory: "Listed", delete_file: "Deleted", create_directory: "Created", append_to_file: "Appended to",
  get_file_metadata: "Looked at", write_file: "Wrote", patch_file: "Edited", patch_file_by_line: "Edited",
  bulk_patch_file: "Edited", patch_saved_python: "Edited", open: "Opened",
};

// What a file step could not do, after "Could not".
const FAILED_VERBS: Record<string, string> = {
  read_file: "read", tail_file: "read", read_saved_python: "read", count_lines: "count the lines of",
  list_directory: "list", delete_file: "delete", create_directory: "create", append_to_file: "append to",
  get_file_metadata: "look at", write_file: "write", patch_file: "edit", patch_file_by_line: "edit",
  bulk_patch_file: "edit", patch_saved_python: "edit", open: "open",
};

// A command step by how it ended (its stored output): still running, stopped by its button, out of time, refused or
// not started, ended with a failing exit code, or done.
function commandWhat(name: string, fields: Record<string, unknown>): string {
  return name === "execute_python" ? "a Python script" : firstLine(text(fields.command) || text(fields.cmd) || "a command");
}

function commandLine(name: string, fields: Record<string, unknown>, result: unknown, done: boolean, output: StoredOutput | null): ToolLine {
  const what = commandWhat(name, fields);
  if (!done) return { text: `Running ${what}`, state: "running" };
  const state: ToolState = failed(result) ? "failed" : "ok";
  switch (output?.ending) {
    case "stopped":
      return stoppedLine(name, fields);
    case "timeout":
      return { text: `Timed out: ${what}`, state: "failed" };
    case "exit":
      return { text: `Ran ${what} — exit ${output.code}`, state: "failed" };
    case "failed":
      return { text: name === "execute_python" ? `Ran ${what}` : `Could not run ${what}`, state: "failed" };
    default:
      return { text: `Ran ${what}`, state };
  }
}

const TASK_LINES: Record<string, string> = {
  create_task: "Added the task", update_task: "Updated the task", update_task_status: "Marked", delete_task: "Removed the task",
  get_tasks: "Looked at the tasks", export_tasks_to_markdown: "Exported the tasks", clear_tasks_by_status: "Cleared tasks",
};
const TASK_STATES: Record<string, string> = { pending: "to do", in_progress: "in progress", completed: "done", skipped: "skipped" };

// A task step in words that name the task: its title from the call, else from the task the result holds or the
// answer knew by its id (`taskTitle`); "a task" only when none of them says.
function taskLine(name: string, fields: Record<string, unknown>, taskTitle: string): string {
  const title = text(fields.title) || taskTitle;
  const named = title ? `“${firstLine(title, 50)}”` : "";
  if (name === "update_task_status") {
    const status = text(fields.status);
    return `Marked ${named || "a task"}${status ? " " + (TASK_STATES[status] ?? status.replace(/_/g, " ")) : ""}`;
  }
  if (name === "delete_task") return named ? `Removed the task ${named}` : "Removed a task";
  return TASK_LINES[name] + (named ? ` ${named}` : "");
}

// A step that ended without its result: stopped by its button or the answer's Stop, or left by a program that ended
// while it ran. "Stopped: <command>" for a command, else "Stopped: " and what it set out to do.
export function stoppedLine(name: string, args: unknown): ToolLine {
  // What it set out to do, as a step without a result words it (no counts of changes it never reported).
  const what = name === "execute_command" || name === "execute_python" ? commandWhat(name, toolArguments(args)) : toolLine(name, args, null, false, null).text;
  return { text: `Stopped: ${what}`, state: "stopped" };
}

// `output` is what a finished command step's result holds (`storedOutput`), null for other steps.
// `taskTitle` names the task a task step is about when its arguments do not.
export function toolLine(name: string, args: unknown, result: unknown, done: boolean, output: StoredOutput | null, taskTitle = ""): ToolLine {
  const fields = toolArguments(args);
  const state: ToolState = !done ? "running" : failed(result) ? "failed" : "ok";
  const path = text(fields.path) || text(fields.file_path) || text(fields.filename) || text(fields.name);
  let line: string;
  if (name === "execute_command" || name === "execute_python") return commandLine(name, fields, result, done, output);
  // A step the answer's Stop ended says so, whatever it set out to do.
  if (done && STOPPED_WITH_ANSWER.test(text(result))) return stoppedLine(name, args);
  if (VERBS[name] && path && state === "failed") {
    line = fileFailure(args, result) ?? `Could not ${FAILED_VERBS[name]} ${path}`;
  } else if (VERBS[name] && path) {
    const changes = done && /write_file|patch/.test(name) ? diffCounts(result) : "";
    line = `${VERBS[name]} ${path}${changes}`;
  } else if (name === "move_file") {
    line = `${state === "failed" ? "Could not move" : "Moved"} ${text(fields.source) || text(fields.from) || "a file"} to ${text(fields.destination) || text(fields.to) || "?"}`;
  } else if (name === "search_files" || name === "find_files" || name === "semantic_search") {
    const query = text(fields.pattern) || text(fields.query) || text(fields.regex);
    line = query ? `Searched for “${firstLine(query, 40)}”` : "Searched the files";
  } else if (name.startsWith("fetch_url") && state === "failed") {
    line = `Could not fetch ${firstLine(text(fields.url), 60) || "a page"}`;
  } else if (name.startsWith("fetch_url")) {
    line = `Fetched ${firstLine(text(fields.url), 60) || "a page"}`;
  } else if (name === "sub_agent_spawn") {
    line = `Started the sub-agent “${firstLine(text(fields.title) || "untitled", 40)}”`;
  } else if (TASK_LINES[name]) {
    line = taskLine(name, fields, taskTitle);
  } else if (name.startsWith("git_")) {
    line = "git " + name.slice(4).replace(/_/g, " ");
  } else {
    const detail = Object.values(fields).find((value) => typeof value === "string" && value.trim());
    line = name.replace(/^mcp__/, "").replace(/__/g, ": ").replace(/_/g, " ") + (detail ? ` ${firstLine(detail as string, 40)}` : "");
  }
  return { text: line, state };
}

// The system's words for a file that could not be read, as a person says them; the model reads the core's own text.
const FILE_FAILURES: [RegExp, string][] = [
  [/No such file or directory \(os error 2\)/, "No file at {path}"],
  [/Permission denied \(os error 13\)/, "No permission to read {path}"],
  [/Is a directory \(os error 21\)/, "{path} is a folder, not a file"],
];

// A failed file step's result in plain words naming its path; null when it is no such failure.
export function fileFailure(args: unknown, result: unknown): string | null {
  const said = typeof result === "string" ? result : typeof result === "object" && result !== null ? String((result as { error?: unknown }).error ?? "") : "";
  const fields = toolArguments(args);
  const path = text(fields.path) || text(fields.file_path) || text(fields.filename);
  if (!said || !path) return null;
  for (const [pattern, words] of FILE_FAILURES) if (pattern.test(said)) return words.replace("{path}", path);
  return null;
}

// Milliseconds since the epoch between 2001 and 2286, under a name that says it is a time.
const TIME_KEY = /(At|_at|Time|_time|timestamp|Timestamp)$/;
const isEpochMs = (key: string, value: unknown) => TIME_KEY.test(key) && typeof value === "number" && value > 1e12 && value < 1e13;

// A result as text to read: JSON (an object, or a text holding one) indented, its times as dates; anything else
// as it is.
export function readableResult(result: unknown): string {
  let value = result;
  if (typeof result === "string") {
    if (!/^\s*[[{]/.test(result)) return result;
    try {
      value = JSON.parse(result);
    } catch {
      return result;
    }
  }
  if (value === undefined) return "";
  try {
    return JSON.stringify(value, (key, field) => (isEpochMs(key, field) ? new Date(field).toLocaleString() : field), 2);
  } catch {
    return String(result);
  }
}
