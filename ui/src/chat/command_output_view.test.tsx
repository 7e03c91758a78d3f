import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, describe, expect, it } from "vitest";
import { CommandOutputs, LIVE_OUTPUT_LIMIT } from "./command_output";
import { LiveOutputContext, StepLiveOutput, type LiveOutput } from "./command_output_view";

let root: HTMLDivElement;

function show(live: LiveOutput, props: { name: string; id?: string; done: boolean }) {
  act(() => {
    render(
      <LiveOutputContext.Provider value={live}>
        <StepLiveOutput {...props} />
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

  it("shows its call's text as it arrives, as text, with Stop calling for that id", () => {
    const { outputs, stopped, live } = setup();
    show(live, { name: "execute_command", id: "call-1", done: false });
    expect(root.querySelector("pre")).toBeNull();
    feed(outputs, { call_id: "call-1", text: "one\n" });
    feed(outputs, { call_id: "other", text: "not mine\n" });
    feed(outputs, { call_id: "unknown", text: "nobody's\n" });
    feed(outputs, { text: "no id\n" });
    feed(outputs, { call_id: "call-1", text: "<b>two</b>\n" });
    expect(root.querySelector("pre")!.textContent).toBe("one\n<b>two</b>\n");
    expect(root.querySelector("b")).toBeNull();
    act(() => (root.querySelector("button") as HTMLButtonElement).click());
    expect(stopped).toEqual(["call-1"]);
  });

  it("keeps showing lines that arrive after the result, without Stop", () => {
    const { outputs, live } = setup();
    feed(outputs, { call_id: "t", text: "line1\n" });
    show(live, { name: "execute_python", id: "t", done: true });
    expect(root.querySelector("button")).toBeNull();
    feed(outputs, { call_id: "t", text: "line2\n" });
    expect(root.querySelector("pre")!.textContent).toBe("line1\nline2\n");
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
