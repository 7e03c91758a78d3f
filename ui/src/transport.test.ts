import { describe, expect, it } from "vitest";
import { answerRelayedCalls } from "./relay";
import type { Slices } from "./serialize";
import { DesktopCarrier, Transport, WebSocketCarrier } from "./transport";

// A socket with the WebSocket surface the carrier uses; the test plays the server's side of the frames.
class FakeSocket extends EventTarget {
  readyState: number = WebSocket.CONNECTING;
  sent: any[] = [];
  send(text: string) {
    if (this.readyState !== WebSocket.OPEN) throw new Error("sent before open");
    this.sent.push(JSON.parse(text));
  }
  open() {
    this.readyState = WebSocket.OPEN;
    this.dispatchEvent(new Event("open"));
  }
  receive(frame: unknown) {
    this.dispatchEvent(new MessageEvent("message", { data: JSON.stringify(frame) }));
  }
  close() {
    this.readyState = WebSocket.CLOSED;
    this.dispatchEvent(new Event("close"));
  }
}

const tick = () => new Promise((resolve) => setTimeout(resolve, 0));

function connected() {
  const socket = new FakeSocket();
  const transport = new Transport(new WebSocketCarrier(socket as unknown as WebSocket));
  return { socket, transport };
}

describe("WebSocket carrier", () => {
  it("waits for the socket, numbers calls and matches answers that arrive out of order", async () => {
    const { socket, transport } = connected();
    const first = transport.invoke("get_tree_snapshot", { chatId: "c1" });
    const second = transport.invoke("app_version");
    await tick();
    expect(socket.sent).toEqual([]);
    socket.open();
    await tick();
    expect(socket.sent).toEqual([
      { type: "Invoke", id: "1", command: "get_tree_snapshot", args: { chatId: "c1" } },
      { type: "Invoke", id: "2", command: "app_version", args: {} },
    ]);
    socket.receive({ type: "result", id: "2", ok: "0.1.0" });
    socket.receive({ type: "result", id: "1", err: "Query returned no rows" });
    await expect(second).resolves.toBe("0.1.0");
    await expect(first).rejects.toBe("Query returned no rows");
  });

  it("delivers events to current listeners only, channel messages to their channel, and ignores junk", async () => {
    const { socket, transport } = connected();
    socket.open();
    const seen: unknown[] = [];
    const stop = await transport.listen("tree-update", (payload) => seen.push(payload));
    const channel = transport.openChannel((payload) => seen.push(["channel", payload]));
    socket.dispatchEvent(new MessageEvent("message", { data: "not json" }));
    socket.receive({ type: "result", id: "99", ok: 1 });
    socket.receive({ type: "event", event: "tree-update", payload: { chatId: "a" } });
    socket.receive({ type: "event", event: "other", payload: 1 });
    socket.receive({ type: "channel", channel: channel.reference, payload: "chunk" });
    stop();
    socket.receive({ type: "event", event: "tree-update", payload: { chatId: "b" } });
    channel.close();
    socket.receive({ type: "channel", channel: channel.reference, payload: "late" });
    expect(seen).toEqual([{ chatId: "a" }, ["channel", "chunk"]]);
    expect(channel.reference).toMatch(/^__CHANNEL__:\d+$/);
  });

  it("fails calls still waiting when the connection closes, and a null success stays null", async () => {
    const { socket, transport } = connected();
    socket.open();
    const nothing = transport.invoke("put_chat", { chat: {} });
    const waiting = transport.invoke("run_agent_workflow", { params: {} });
    await tick();
    socket.receive({ type: "result", id: "1", ok: null });
    await expect(nothing).resolves.toBeNull();
    socket.close();
    await expect(waiting).rejects.toBe("The connection to Morvane was closed");
  });
});

// Slices of 2 ms on a clock that moves 1 ms at every look, each pause a real turn of the event loop.
function shortSlices(): Slices {
  let clock = 0;
  return { ms: 2, now: () => clock++, pause: () => new Promise((resolve) => setTimeout(resolve, 0)) };
}

const finishedAnswer = {
  chat: { id: "c1" },
  message: { id: "m1", text: "word ✓ ".repeat(20000), diagnostics: [{ step: 1, rawChunks: Array.from({ length: 500 }, (_, i) => ({ i })) }] },
};

describe("large calls", () => {
  it("leave the WebSocket in the order of the calls, whole, even when the first takes many slices", async () => {
    const socket = new FakeSocket();
    socket.open();
    const transport = new Transport(new WebSocketCarrier(socket as unknown as WebSocket, shortSlices()));
    void transport.invoke("put_message", finishedAnswer);
    void transport.invoke("get_tree_snapshot", { chatId: "c1" });
    while (socket.sent.length < 2) await tick();
    expect(socket.sent).toEqual([
      { type: "Invoke", id: "1", command: "put_message", args: finishedAnswer },
      { type: "Invoke", id: "2", command: "get_tree_snapshot", args: { chatId: "c1" } },
    ]);
  });

  it("reach the desktop bridge as JSON bytes, small ones and raw bytes as they are", async () => {
    const calls: [string, unknown, unknown][] = [];
    const bridge = {
      invoke: async (cmd: string, args?: unknown, options?: unknown) => void calls.push([cmd, args, options]),
      listen: async () => () => undefined,
      emit: async () => undefined,
      Channel: class {
        close() {}
        toJSON() {
          return "__CHANNEL__:1";
        }
      },
    };
    const carrier = new DesktopCarrier(bridge, shortSlices());
    const bytes = new Uint8Array([1, 2, 3]);
    await carrier.invoke("put_message", finishedAnswer);
    await carrier.invoke("get_tree_snapshot", { chatId: "c1" });
    await carrier.invoke("upload_bytes", bytes);
    const [large, small, raw] = calls;
    expect(large[0]).toBe("put_message");
    expect(large[1]).toBeInstanceOf(Uint8Array);
    expect(JSON.parse(new TextDecoder().decode(large[1] as Uint8Array))).toEqual(finishedAnswer);
    expect(large[2]).toEqual({ headers: { "Content-Type": "application/json" } });
    expect(small).toEqual(["get_tree_snapshot", { chatId: "c1" }, undefined]);
    expect(raw[1]).toBe(bytes);
  });
});

describe("relayed calls", () => {
  it("makes the relayed call and hands back its success or its failure text", async () => {
    const { socket, transport } = connected();
    socket.open();
    await answerRelayedCalls(transport);
    socket.receive({ type: "event", event: "ws-invoke-request", payload: { id: "r-1", command: "get_chat_summaries", args: { x: 1 } } });
    socket.receive({ type: "event", event: "ws-invoke-request", payload: { id: "r-2", command: "delete_chat", args: null } });
    await tick();
    expect(socket.sent).toEqual([
      { type: "Invoke", id: "1", command: "get_chat_summaries", args: { x: 1 } },
      { type: "Invoke", id: "2", command: "delete_chat", args: {} },
    ]);
    socket.receive({ type: "result", id: "1", ok: [{ id: "c" }] });
    socket.receive({ type: "result", id: "2", err: "invalid args `id` for command `delete_chat`: command delete_chat missing required key id" });
    await tick();
    await tick();
    expect(socket.sent.slice(2)).toEqual([
      { type: "Invoke", id: "3", command: "ws_invoke_response", args: { response: { id: "r-1", ok: [{ id: "c" }], err: null } } },
      {
        type: "Invoke", id: "4", command: "ws_invoke_response",
        args: { response: { id: "r-2", ok: null, err: "invalid args `id` for command `delete_chat`: command delete_chat missing required key id" } },
      },
    ]);
  });
});
