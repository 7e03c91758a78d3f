import { describe, expect, it } from "vitest";
import { answerRelayedCalls } from "./relay";
import { Transport, type Carrier, type EventHandler } from "./transport";

// A carrier that records the calls the page makes and lets the test deliver events.
function recording() {
  const calls: { command: string; args: unknown }[] = [];
  const handlers = new Map<string, EventHandler>();
  const carrier: Carrier = {
    invoke: async (command, args) => {
      calls.push({ command, args });
      return command === "list_things" ? [{ zeta: 1, alpha: 2 }] : null;
    },
    listen: async (event, handler) => {
      handlers.set(event, handler);
      return () => handlers.delete(event);
    },
    emit: async () => undefined,
    openChannel: () => ({ reference: "", close: () => undefined }),
  };
  return { calls, deliver: (event: string, payload: unknown) => handlers.get(event)?.(payload), transport: new Transport(carrier) };
}

const settled = () => new Promise((resolve) => setTimeout(resolve, 0));

describe("relayed calls", () => {
  it("makes a browser's call as the page's own, answers its JSON text, but refuses the desktop's folder dialog", async () => {
    const page = recording();
    await answerRelayedCalls(page.transport);
    page.deliver("ws-invoke-request", { id: "1", command: "list_things", args: { x: 1 } });
    page.deliver("ws-invoke-request", { id: "2", command: "choose_folder", args: {} });
    await settled();
    expect(page.calls).toEqual([
      { command: "list_things", args: { x: 1 } },
      { command: "ws_invoke_response", args: { response: { id: "2", ok: null, err: "The folder dialog opens only in the desktop window: type the folder's path." } } },
      // The value travels as JSON text, keys in the order this page read them, for the core to pass on untouched.
      { command: "ws_invoke_response", args: { response: { id: "1", ok: '[{"zeta":1,"alpha":2}]', err: null } } },
    ]);
  });
});
