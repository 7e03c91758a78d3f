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

// A carrier on fake sockets: `sockets` holds each socket it opened, in order; ids are "1", "2", ...
function connected(
  options: { pin?: string | null; token?: string; paired?: (token: string) => void; authMs?: number; callMs?: number; reconnectMs?: number; slices?: Slices } = {},
) {
  const sockets: FakeSocket[] = [];
  const rejected: boolean[] = [];
  let next = 1;
  const carrier = new WebSocketCarrier({
    open: () => {
      const socket = new FakeSocket();
      sockets.push(socket);
      return socket as unknown as WebSocket;
    },
    pin: () => (options.pin === undefined ? "123456" : options.pin),
    token: () => options.token ?? null,
    paired: options.paired,
    rejected: (refused) => void rejected.push(refused),
    newId: () => String(next++),
    authMs: options.authMs,
    callMs: options.callMs,
    reconnectMs: options.reconnectMs,
    slices: options.slices,
  });
  const transport = new Transport(carrier);
  const socket = () => sockets[sockets.length - 1];
  const signIn = () => {
    socket().open();
    socket().receive({ type: "AuthResult", success: true, error: null });
  };
  return { sockets, socket, signIn, transport, rejections: () => rejected.length, refusals: () => rejected };
}

describe("WebSocket carrier", () => {
  it("signs in first, holds calls until the PIN is accepted and matches answers that arrive out of order", async () => {
    const { socket, transport } = connected();
    const first = transport.invoke("get_tree_snapshot", { chatId: "c1" });
    const second = transport.invoke("app_version");
    socket().open();
    await tick();
    expect(socket().sent).toEqual([{ type: "Auth", pin: "123456" }]);
    socket().receive({ type: "AuthResult", success: true, error: null });
    await tick();
    await tick();
    expect(socket().sent.slice(1)).toEqual([
      { type: "Invoke", id: "1", command: "get_tree_snapshot", args: { chatId: "c1" } },
      { type: "Invoke", id: "2", command: "app_version", args: {} },
    ]);
    socket().receive({ type: "Result", id: "2", ok: "0.1.0", err: null });
    socket().receive({ type: "Result", id: "1", ok: null, err: "Query returned no rows" });
    await expect(second).resolves.toBe("0.1.0");
    await expect(first).rejects.toBe("Query returned no rows");
  });

  it("goes to the login page without a PIN, or when the PIN is refused, saying which", async () => {
    expect(connected({ pin: null }).refusals()).toEqual([false]);
    const { socket, refusals } = connected();
    socket().open();
    socket().receive({ type: "AuthResult", success: false, error: "Invalid PIN" });
    expect(refusals()).toEqual([true]);
  });

  it("fails a call waiting for the sign-in again when the server no longer knows this browser, and sends nothing", async () => {
    const { socket, signIn, transport, refusals } = connected({ reconnectMs: 1 });
    signIn();
    socket().close();
    const waiting = transport.invoke("send_message", { params: { chatId: "c", text: "Book it" } });
    await new Promise((resolve) => setTimeout(resolve, 5));
    socket().open();
    socket().receive({ type: "AuthResult", success: false, error: "Invalid token" });
    await expect(waiting).rejects.toBe("Remote access no longer knows this browser: sign in again");
    expect(refusals()).toEqual([true]);
    expect(socket().sent).toEqual([{ type: "Auth", pin: "123456" }]);
  });

  it("tells whether calls reach the core: not before the sign-in, nor while the connection is made again", async () => {
    const { socket, signIn, transport } = connected({ reconnectMs: 1 });
    const seen: boolean[] = [];
    transport.followConnection((now) => seen.push(now));
    expect(transport.connected()).toBe(false);
    signIn();
    expect(transport.connected()).toBe(true);
    socket().close();
    expect(transport.connected()).toBe(false);
    await new Promise((resolve) => setTimeout(resolve, 5));
    signIn();
    expect(seen).toEqual([true, false, true]);
    expect(new Transport(new DesktopCarrier({} as never)).connected()).toBe(true);
  });

  it("signs in with the token it keeps before the PIN, and keeps the token given for the PIN", async () => {
    const kept: string[] = [];
    const withPin = connected({ paired: (token) => kept.push(token) });
    withPin.socket().open();
    withPin.socket().receive({ type: "AuthResult", success: true, error: null, token: "f00d" });
    expect(kept).toEqual(["f00d"]);
    const withToken = connected({ pin: null, token: "f00d" });
    expect(withToken.rejections()).toBe(0);
    withToken.socket().open();
    await tick();
    expect(withToken.socket().sent).toEqual([{ type: "AuthToken", token: "f00d" }]);
    withToken.socket().receive({ type: "AuthResult", success: false, error: "Invalid token" });
    expect(withToken.rejections()).toBe(1);
  });

  it("gives up on calls when the PIN is not accepted in time, or the answer does not come", async () => {
    const held = connected({ authMs: 5 });
    await expect(held.transport.invoke("get_chats")).rejects.toBe("Could not sign in to Morvane");
    const slow = connected({ callMs: 5 });
    slow.signIn();
    await expect(slow.transport.invoke("get_chats")).rejects.toBe("Command timed out (30s)");
  });

  it("delivers events to current listeners only, emitted events to the page and the server, and ignores junk", async () => {
    const { socket, signIn, transport } = connected();
    signIn();
    const seen: unknown[] = [];
    const stop = await transport.listen("tree-update", (payload) => seen.push(payload));
    socket().dispatchEvent(new MessageEvent("message", { data: "not json" }));
    socket().receive({ type: "Result", id: "99", ok: 1, err: null });
    socket().receive({ type: "Event", event: "tree-update", data: { chatId: "a" } });
    socket().receive({ type: "Event", event: "other", data: 1 });
    await transport.emit("tree-update", { chatId: "local" });
    stop();
    socket().receive({ type: "Event", event: "tree-update", data: { chatId: "b" } });
    await tick();
    expect(seen).toEqual([{ chatId: "a" }, { chatId: "local" }]);
    expect(socket().sent).toEqual([
      { type: "Auth", pin: "123456" },
      { type: "Emit", event: "tree-update", payload: { chatId: "local" } },
    ]);
  });

  it("sends an event emitted before the PIN was accepted once it is", async () => {
    const { socket, signIn, transport } = connected();
    await transport.emit("panel-window-ready", { panel: "trash-window" });
    signIn();
    while (socket().sent.length < 2) await tick();
    expect(socket().sent[1]).toEqual({ type: "Emit", event: "panel-window-ready", payload: { panel: "trash-window" } });
  });

  it("fails calls still waiting when the connection closes, then signs in again on a new socket", async () => {
    const { sockets, socket, signIn, transport } = connected({ reconnectMs: 1 });
    signIn();
    const nothing = transport.invoke("put_chat", { chat: {} });
    const waiting = transport.invoke("run_agent_workflow", { params: {} });
    await tick();
    socket().receive({ type: "Result", id: "1", ok: null, err: null });
    await expect(nothing).resolves.toBeNull();
    socket().close();
    await expect(waiting).rejects.toBe("The connection to Morvane was closed");
    while (sockets.length < 2) await tick();
    const later = transport.invoke("get_chats");
    signIn();
    await tick();
    await tick();
    expect(socket().sent).toEqual([{ type: "Auth", pin: "123456" }, { type: "Invoke", id: "3", command: "get_chats", args: {} }]);
    socket().receive({ type: "Result", id: "3", ok: [], err: null });
    await expect(later).resolves.toEqual([]);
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
    let next = 1;
    const transport = new Transport(
      new WebSocketCarrier({
        open: () => socket as unknown as WebSocket,
        pin: () => "123456",
        rejected: () => undefined,
        newId: () => String(next++),
        slices: shortSlices(),
      }),
    );
    socket.receive({ type: "AuthResult", success: true, error: null });
    void transport.invoke("put_message", finishedAnswer);
    void transport.invoke("get_tree_snapshot", { chatId: "c1" });
    while (socket.sent.length < 3) await tick();
    expect(socket.sent.slice(1)).toEqual([
      { type: "Invoke", id: "1", command: "put_message", args: finishedAnswer },
      { type: "Invoke", id: "2", command: "get_tree_snapshot", args: { chatId: "c1" } },
    ]);
  });

  it("are never sent once they have failed, not even on the next connection", async () => {
    // Every pause of the writing waits until the test lets it go on.
    let resume!: () => void;
    const held = new Promise<void>((resolve) => (resume = resolve));
    let clock = 0;
    const { sockets, socket, signIn, transport } = connected({ reconnectMs: 1, slices: { ms: 2, now: () => clock++, pause: () => held } });
    signIn();
    const failed = transport.invoke("run_agent_workflow", finishedAnswer).catch((reason) => reason);
    await tick();
    socket().close();
    expect(await failed).toBe("The connection to Morvane was closed");
    while (sockets.length < 2) await tick();
    signIn();
    resume();
    void transport.invoke("get_chats");
    while (socket().sent.length < 2) await tick();
    await tick();
    expect(socket().sent).toEqual([{ type: "Auth", pin: "123456" }, { type: "Invoke", id: "2", command: "get_chats", args: {} }]);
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
    const { socket: current, signIn, transport } = connected();
    signIn();
    const socket = current();
    await answerRelayedCalls(transport);
    socket.receive({ type: "Event", event: "ws-invoke-request", data: { id: "r-1", command: "get_chat_summaries", args: { x: 1 } } });
    socket.receive({ type: "Event", event: "ws-invoke-request", data: { id: "r-2", command: "delete_chat", args: null } });
    await tick();
    await tick();
    socket.sent.shift();
    expect(socket.sent).toEqual([
      { type: "Invoke", id: "1", command: "get_chat_summaries", args: { x: 1 } },
      { type: "Invoke", id: "2", command: "delete_chat", args: {} },
    ]);
    socket.receive({ type: "Result", id: "1", ok: [{ id: "c" }], err: null });
    socket.receive({ type: "Result", id: "2", ok: null, err: "invalid args `id` for command `delete_chat`: command delete_chat missing required key id" });
    await tick();
    await tick();
    expect(socket.sent.slice(2)).toEqual([
      { type: "Invoke", id: "3", command: "ws_invoke_response", args: { response: { id: "r-1", ok: '[{"id":"c"}]', err: null } } },
      {
        type: "Invoke", id: "4", command: "ws_invoke_response",
        args: { response: { id: "r-2", ok: null, err: "invalid args `id` for command `delete_chat`: command delete_chat missing required key id" } },
      },
    ]);
  });
});
