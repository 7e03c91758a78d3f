import { render } from "preact";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import type { StoredMessage } from "../chat/branches";
import { MessageView, type MessageActions } from "../chat/message_view";
import { PanelMenu } from "../panels/panel_menu";
import type { Transport } from "../transport";
import { ShortcutSheet } from "./shortcut_sheet";

// What a key or a click opens holds the focus before the next frame is drawn: a key pressed at once (Escape, the
// first letter typed) reaches it. On a busy machine a frame can come a second later. Between the action and the check
// below only promise callbacks run, never a frame or a timer, so the check is not a matter of timing.

let root: HTMLDivElement;
beforeEach(() => {
  root = document.createElement("div");
  document.body.append(root);
});
afterEach(() => {
  render(null, root);
  root.remove();
});

const settle = async () => {
  for (let i = 0; i < 3; i++) await Promise.resolve();
};
const button = (name: string) => [...root.querySelectorAll("button")].find((b) => b.textContent?.trim() === name || b.getAttribute("aria-label") === name)!;
const nothing = () => undefined;
const actions: MessageActions = { onEdit: nothing, onRetry: nothing, onDelete: nothing, onSwitch: nothing, onOpenKeys: nothing };
const question: StoredMessage = { id: "u1", role: "user", parentId: null, timestamp: 1, status: "complete", model: "", text: "What time is it?" };
const panelMenu = () => <PanelMenu transport={{} as Transport} chatId="" attempt={async (work) => work()} />;

describe("what opens takes the focus as it shows", () => {
  it.each<[string, () => void, string]>([
    ["the shortcut sheet", () => render(<ShortcutSheet onClose={nothing} />, root), "Close"],
    ["the Panels menu", () => (render(panelMenu(), root), button("Panels").click()), "Open Tasks"],
    ["a question's edit box", () => (render(<MessageView message={question} siblings={undefined} run={null} busy={false} actions={actions} />, root), button("Edit").click()), "Edit message"],
  ])("%s", async (_, open, focused) => {
    open();
    await settle();
    const active = document.activeElement;
    expect(active?.getAttribute("aria-label") ?? active?.textContent).toBe(focused);
  });

  it("the Panels menu closes on Escape pressed as it opens", async () => {
    render(panelMenu(), root);
    button("Panels").click();
    await settle();
    document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    await settle();
    expect(root.querySelector("[role=menu]")).toBeNull();
  });
});
