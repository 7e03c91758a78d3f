// What the buttons of a rendered code block's header do. Apart from the renderer, whose libraries load on demand:
// the views that show rendered text handle these clicks from the first paint.

import { iconElement } from "../icons/icons";

// A click on a code block's header button inside rendered Markdown: Copy puts the block's code on the clipboard and
// reads "Copied" for a moment, Wrap toggles the wrapping of long lines. False when the click was not on one.
export function handleCodeAction(target: EventTarget | null, copy: (text: string) => Promise<boolean>): boolean {
  const button = (target as Element | null)?.closest?.(".code-header button[data-action]") as HTMLButtonElement | null;
  const block = button?.closest(".code-block");
  if (!button || !block) return false;
  if (button.dataset.action === "wrap") {
    const wrapped = block.classList.toggle("wrap");
    button.setAttribute("aria-pressed", String(wrapped));
    return true;
  }
  void copy(block.querySelector("pre > code")?.textContent ?? "").then((copied) => {
    if (!copied) return;
    const label = button.querySelector("span");
    button.classList.add("copied");
    button.replaceChild(iconElement(button.ownerDocument, "check", 14), button.querySelector("svg")!);
    if (label) label.textContent = "Copied";
    setTimeout(() => {
      button.classList.remove("copied");
      button.replaceChild(iconElement(button.ownerDocument, "copy", 14), button.querySelector("svg")!);
      if (label) label.textContent = "Copy";
    }, 2000);
  });
  return true;
}
