import { describe, expect, it } from "vitest";
import { storedOutput } from "./command_output";
import { readableResult, stoppedLine, toolArguments, toolLine } from "./tool_summary";

const diff = "--- a/notes.md\n+++ b/notes.md\n@@ -1,2 +1,5 @@\n one\n-two\n+2\n+three\n+four\n+five\n";

describe("a tool step in one line", () => {
  it.each([
    ["a file read", "read_file", { path: "README.md" }, "--- File: README.md ---\n1 | 0 | x", true, "Read README.md", "ok"],
    ["a write with its diff", "write_file", { path: "notes.md", content: "…" }, diff, true, "Wrote notes.md +4 −1", "ok"],
    ["a failed command", "execute_command", '{"command":"npm test"}', "Command Failed (Code 1):\nStdout: \nStderr: boom", true, "Ran npm test — exit 1", "failed"],
    ["a failed command as stored", "execute_command", { command: "false" }, "Error: Command Failed (Code 2):\nStdout: \nStderr: ", true, "Ran false — exit 2", "failed"],
    ["a command still running", "execute_command", { command: "make -j4\nmore" }, undefined, false, "Running make -j4", "running"],
    ["a command stopped by its button", "execute_command", { command: "sleep 9 && echo done" }, "Error: one\n\nWarning: Command execution cancelled manually by user", true, "Stopped: sleep 9 && echo done", "stopped"],
    ["a command the answer's Stop ended", "execute_command", { command: "sleep 60" }, "Stopped with the answer after 1.2 s", true, "Stopped: sleep 60", "stopped"],
    ["a file step the answer's Stop ended", "read_file", { path: "big.log" }, "Stopped with the answer after 0.4 s", true, "Stopped: Read big.log", "stopped"],
    ["a command out of time", "execute_command", { command: "sleep 9" }, { error: "Command timed out after 1 seconds. The process may still be running" }, true, "Timed out: sleep 9", "failed"],
    ["a refused command", "execute_command", { command: "rm -rf /" }, "Error: Command blocked by safety filter: rm -rf /", true, "Could not run rm -rf /", "failed"],
    ["a passing run writing to standard error", "execute_command", { command: "python3 -m unittest" }, "[STDERR & DEBUG]:\nOK\n", true, "Ran python3 -m unittest", "ok"],
    ["a tool error", "read_file", { path: "gone.txt" }, "Error: no such file", true, "Could not read gone.txt", "failed"],
    ["a file that is not there", "read_file", { path: "src/gone.txt" }, "Error: No such file or directory (os error 2)", true, "No file at src/gone.txt", "failed"],
    ["a patch whose search text was not found", "patch_file", { path: "jsonpointer.py", search_text: "x" }, "Error: Error: The exact search_text was not found in the file.", true, "Could not edit jsonpointer.py", "failed"],
    ["a search", "search_files", { pattern: "TODO" }, "2 matches", true, "Searched for “TODO”", "ok"],
    ["a git tool", "git_status", {}, "Branch: main", true, "git status", "ok"],
    ["an MCP tool", "mcp__everything__echo", { message: "hi" }, "[MCP ERROR] no", true, "everything: echo hi", "failed"],
    ["a task added", "create_task", { title: "Ship the fix", description: "all of it" }, "{}", true, "Added the task “Ship the fix”", "ok"],
    ["a task's status", "update_task_status", { task_id: "t1", status: "in_progress" }, "{}", true, "Marked a task in progress", "ok"],
    ["a task done, named", "update_task_status", { task_id: "t1", status: "completed" }, "{}", true, "Marked “Ship the fix” done", "ok", "Ship the fix"],
    ["a task removed, named", "delete_task", { task_id: "t1" }, "{}", true, "Removed the task “Ship the fix”", "ok", "Ship the fix"],
  ])("%s", (_name, name, args, result, done, text, state, title = "") => {
    expect(toolLine(name, args, result, done, done ? storedOutput(name, result) : null, title)).toEqual({ text, state });
  });

  // A step whose answer ended while it ran, with no result (the program ended or was killed meanwhile).
  it.each([
    ["a command", "execute_command", '{"command":"sleep 12 && python3 -m unittest -q"}', "Stopped: sleep 12 && python3 -m unittest -q"],
    ["a Python script", "execute_python", { code: "print(1)" }, "Stopped: a Python script"],
    ["a file step", "write_file", { path: "notes.md", content: "…" }, "Stopped: Wrote notes.md"],
  ])("%s that never answered reads as stopped", (_name, name, args, text) => {
    expect(stoppedLine(name, args)).toEqual({ text, state: "stopped" });
  });

  it("reads arguments sent as JSON text, keeps other text whole", () => {
    expect(toolArguments('{"path": "a.txt", "content": "one\\ntwo"}')).toEqual({ path: "a.txt", content: "one\ntwo" });
    expect(toolArguments("not json")).toEqual({ "": "not json" });
    expect(toolArguments(null)).toEqual({});
  });

  it("shows a JSON result indented with its times as dates, any other text as it is", () => {
    const created = Date.UTC(2026, 0, 2, 3, 4, 5);
    const shown = readableResult(JSON.stringify({ title: "Ship", createdAt: created, order: 1700000000000 }));
    expect(shown).toBe(JSON.stringify({ title: "Ship", createdAt: new Date(created).toLocaleString(), order: 1700000000000 }, null, 2));
    expect(readableResult("Branch: main")).toBe("Branch: main");
    expect(readableResult("{not json")).toBe("{not json");
  });
});
