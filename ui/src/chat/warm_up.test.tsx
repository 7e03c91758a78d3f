import { describe, expect, it, vi } from "vitest";
import { warmUpMessages } from "./warm_up";

describe("the message layout warmed up while the page is idle", () => {
  it("lays out an answer's thoughts and tool steps, then leaves the page, its focus and its timers as they were", async () => {
    const composer = document.createElement("textarea");
    document.body.append(composer);
    composer.focus();
    const before = document.body.innerHTML;
    const errors = vi.spyOn(console, "error");
    let laidOut = 0;
    const height = vi.spyOn(HTMLElement.prototype, "offsetHeight", "get").mockImplementation(function (this: HTMLElement) {
      // What is laid out is what is in the page at that moment.
      if (this.isConnected) laidOut = this.querySelectorAll(".message.user, .message.model details.thoughts, .message.model details.tool").length;
      return 0;
    });

    warmUpMessages(document);
    height.mockRestore();
    // The parts whose first layout it is there for, in the page when laid out: a question, and an answer's thoughts and
    // both its tool steps.
    expect(laidOut).toBe(4);
    // Nothing of it is left, no effect of it runs later, and the person's place is kept.
    expect(document.body.innerHTML).toBe(before);
    expect(document.activeElement).toBe(composer);
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect(errors).not.toHaveBeenCalled();
    expect(document.body.innerHTML).toBe(before);
    errors.mockRestore();
    composer.remove();
  });
});
