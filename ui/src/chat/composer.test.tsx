import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { Composer } from "./composer";
import { loadDraft } from "./drafts";

let root: HTMLDivElement;
beforeEach(() => {
  localStorage.clear();
  root = document.createElement("div");
  document.body.append(root);
});
afterEach(() => {
  render(null, root);
  root.remove();
});

// The message box of chat "c" whose sends (or queued messages, while `busy`) wait until the test says whether the
// core took them.
function composer(busy = false) {
  let settle: (arrived: boolean) => void = () => undefined;
  const deliver = () => new Promise<boolean>((resolve) => (settle = resolve));
  act(() =>
    render(
      <Composer chatId="c" busy={busy} onSend={deliver} onQueue={deliver} onStop={() => undefined} mode="regular" onMode={() => undefined}
        inWorkspace={false} onError={() => undefined} />,
      root,
    ),
  );
  const box = () => root.querySelector("textarea")!;
  return {
    box,
    type: (text: string) =>
      act(() => {
        box().value = text;
        box().dispatchEvent(new Event("input"));
      }),
    enter: () => act(() => void box().dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }))),
    settle: (arrived: boolean) =>
      act(async () => {
        settle(arrived);
        await new Promise((resolve) => setTimeout(resolve, 0));
      }),
  };
}

describe("a message on its way to the core", () => {
  it.each([
    { what: "a send", busy: false },
    { what: "a queued message", busy: true },
  ])("stays in the chat's saved draft until the core has it ($what), and the page left meanwhile finds it there", async ({ busy }) => {
    const { box, type, enter } = composer(busy);
    type("Book the museum");
    enter();
    expect(box().value).toBe("");
    expect(loadDraft("c")).toBe("Book the museum");
    type("and lunch");
    expect(loadDraft("c")).toBe("Book the museum\n\nand lunch");
    // The page leaves (its sign-in refused) before the core answers.
    render(null, root);
    expect(loadDraft("c")).toBe("Book the museum\n\nand lunch");
  });

  it.each([
    { arrived: true, shown: "and lunch", kept: "and lunch" },
    { arrived: false, shown: "Book the museum\n\nand lunch", kept: "Book the museum\n\nand lunch" },
  ])("leaves the draft once the core has it, or comes back into the box in front of what was typed (arrived: $arrived)", async ({ arrived, shown, kept }) => {
    const { box, type, enter, settle } = composer();
    type("Book the museum");
    enter();
    type("and lunch");
    await settle(arrived);
    expect(box().value).toBe(shown);
    expect(loadDraft("c")).toBe(kept);
  });
});
