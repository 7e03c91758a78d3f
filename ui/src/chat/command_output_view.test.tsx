import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it } from "vitest";
import { CommandOutputs, LIVE_OUTPUT_LIMIT, storedOutput } from "./command_output";
import { LiveOutputContext, StepOutput, type LiveOutput } from "./command_output_view";

let root: HTMLDivElement;

function show(live: LiveOutput | null, props: { name: string; id?: string; result?: unknown; done: boolean }) {
  act(() => {
    render(
      <LiveOutputContext.Provider value={live}>
        <StepOutput name={props.name} id={props.id} stored={props.done ? storedOutput(props.name, props.result) : null} done={props.done} label="Output of the command" />
      </LiveOutputContext.Provider>,
      root,
    );
  });
}

function feed(outputs: CommandOutputs, payload: unknown) {
  act(() => outputs.add(payload));
}

afterEach(() => {
  render(null, root);
  root.remove();
});

describe("live command output", () => {
  function setup() {
    root = document.createElement("div");
    document.body.append(root);
    const stopped: string[] = [];
    const outputs = new CommandOutputs();
    return { outputs, stopped, live: { outputs, stop: (id: string) => stopped.push(id) } };
  }

  it("shows its call's text as it arrives, as text, standard error unmarked and quieter, with Stop command for that id", () => {
    const { outputs, stopped, live } = setup();
    show(live, { name: "execute_command", id: "call-1", done: false });
    expect(root.querySelector("pre")).toBeNull();
    feed(outputs, { call_id: "call-1", text: "one\n[STDERR]: warn\n" });
    feed(outputs, { call_id: "other", text: "not mine\n" });
    feed(outputs, { call_id: "unknown", text: "nobody's\n" });
    feed(outputs, { text: "no id\n" });
    feed(outputs, { call_id: "call-1", text: "<b>two</b>\n" });
    expect(root.querySelector("pre")!.textContent).toBe("one\nwarn\n<b>two</b>\n");
    expect([...root.querySelectorAll("pre .stderr")].map((run) => run.textContent)).toEqual(["warn\n"]);
    expect(root.querySelector("b")).toBeNull();
    const stop = root.querySelector("button") as HTMLButtonElement;
    expect(stop.textContent).toBe("Stop command");
    act(() => stop.click());
    expect(stopped).toEqual(["call-1"]);
  });

  it("keeps showing lines that arrive after a result that holds no output (a time-out), without Stop", () => {
    const { outputs, live } = setup();
    feed(outputs, { call_id: "t", text: "line1\n" });
    show(live, { name: "execute_command", id: "t", result: "Error: Command timed out after 1 seconds.", done: true });
    expect(root.querySelector("button")).toBeNull();
    feed(outputs, { call_id: "t", text: "line2\n" });
    expect(root.querySelector("pre")!.textContent).toBe("line1\nline2\n");
    expect(root.querySelector(".terminal-note")!.textContent).toBe("Command timed out after 1 seconds.");
  });

  it("draws a finished step from its stored result, the same live and after a reload", () => {
    const { outputs, live } = setup();
    const result = "Ran 3 tests\n\n[STDERR & DEBUG]:\n...\nOK\n";
    feed(outputs, { call_id: "u", text: "[STDERR]: ...\nRan 3 tests\n[STDERR]: OK\n" });
    show(live, { name: "execute_command", id: "u", result, done: true });
    const seen = root.innerHTML;
    expect(root.querySelector("pre")!.textContent).toBe("Ran 3 tests\n...\nOK\n");
    show(null, { name: "execute_command", id: "u", result, done: true });
    expect(root.innerHTML).toBe(seen);
    expect(root.textContent).not.toContain("[STDERR");
  });

  it("leaves other tools and steps without an id alone, and keeps only the newest output", () => {
    const { outputs, live } = setup();
    feed(outputs, { call_id: "r", text: "x" });
    show(live, { name: "read_file", id: "r", done: false });
    expect(root.innerHTML).toBe("");
    show(live, { name: "execute_command", done: false });
    expect(root.innerHTML).toBe("");
    feed(outputs, { call_id: "big", text: "a".repeat(LIVE_OUTPUT_LIMIT) });
    feed(outputs, { call_id: "big", text: "end" });
    expect(outputs.text("big").length).toBe(LIVE_OUTPUT_LIMIT);
    expect(outputs.text("big").endsWith("aend")).toBe(true);
  });
});

describe("a command's stored result read back as output", () => {
  const out = (text: string) => ({ text, err: false });
  const err = (text: string) => ({ text, err: true });
  it.each([
    ["a passing run writing only to standard error", "execute_command", "[STDERR & DEBUG]:\n.\nOK\n", { runs: [err(".\nOK\n")], ending: "ok" }],
    ["both streams", "execute_command", "built\n\n[STDERR & DEBUG]:\nwarn\n", { runs: [out("built\n"), err("warn\n")], ending: "ok" }],
    ["standard output only", "execute_command", "a\nb", { runs: [out("a\nb")], ending: "ok" }],
    ["no output", "execute_command", "Success (no output)", { runs: [], ending: "ok" }],
    ["a failing exit", "execute_command", "Error: Command Failed (Code 1):\nStdout: x\n\nStderr: boom\n", { runs: [out("x\n"), err("boom\n")], ending: "exit", code: 1 }],
    ["stopped by its button", "execute_command", "Error: one\n[STDERR]: two\n\nWarning: Command execution cancelled manually by user",
     { runs: [out("one\n"), err("two\n")], ending: "stopped" }],
    ["stopped before any output", "execute_command", { error: "Warning: Command execution cancelled manually by user" }, { runs: [], ending: "stopped" }],
    ["refused", "execute_command", "Error: Command blocked by safety filter: rm -rf /", { runs: [], ending: "failed", note: "Command blocked by safety filter: rm -rf /" }],
    ["a Python script's standard error", "execute_python", "42\n\n[STDERR]:\nwarning", { runs: [out("42\n"), err("warning")], ending: "ok" }],
  ])("%s", (_case, name, result, expected) => {
    expect(storedOutput(name, result)).toEqual(expected);
  });

  it("is no command's output for other tools and for a step without its result", () => {
    expect(storedOutput("read_file", "[STDERR & DEBUG]:\nx")).toBeNull();
    expect(storedOutput("execute_command", undefined)).toBeNull();
  });
});
