// One way to reach the core, whatever carries it: the desktop window's bridge, or a WebSocket (the LAN relay of
// the remote-access server, and the test bridge, which speaks the same). The rest of the interface talks only to `Transport`.

import type { EventPayloads } from "@morvane/commands";
import { WorkerSocket } from "./worker_socket";
import { encodeInSlices, pageSlices, serializeInSlices, type Slices } from "./serialize";

export type EventHandler = (payload: unknown) => void;

// What the pages send through the core beside its own events: the main window's first paint, a panel window's page
// ready for its chat.
export interface PageEvents {
  "interface-painted": { pageMs: number };
  "panel-window-ready": { panel: string };
}

// Every event a page hears or sends, with its payload: the core's from its event table (generated at build time,
// like the command answers), the pages' own above. A renamed or retyped payload field fails the type check.
export type Events = EventPayloads & PageEvents;
export type EventName = keyof Events;
export type Unlisten = () => void;

// What a carrier must offer. Failures of `invoke` reject with the core's own failure text (a string).
export interface Carrier {
  invoke(command: string, args: unknown): Promise<unknown>;
  listen(event: string, handler: EventHandler): Promise<Unlisten>;
  emit(event: string, payload: unknown): Promise<void>;
  // A channel the core can send messages on; `reference` is what goes into the call's arguments.
  openChannel(onMessage: EventHandler): { reference: unknown; close(): void };
  // Whether calls reach the core now, and each change of it; a carrier that cannot lose the core has none.
  connected?(): boolean;
  followConnection?(listener: (connected: boolean) => void): Unlisten;
}

// The bridge the desktop window injects before the page runs. Bytes as `args` are sent as they are: a raw payload,
// or the call's arguments as JSON text when the options say "application/json".
interface DesktopBridge {
  invoke(cmd: string, args?: unknown, options?: { headers?: Record<string, string> }): Promise<unknown>;
  listen(event: string, cb: (event: { event: string; payload: unknown }) => void): Promise<() => void>;
  emit(event: string, payload?: unknown): Promise<void>;
  Channel: new (onmessage: (payload: unknown) => void) => { close(): void; toJSON(): string };
}

declare global {
  interface Window {
    __MORVANE__?: DesktopBridge;
  }
}

// The text of a failure, as the core wrote it when it is one; a record's own message when it carries one.
export function failureText(failure: unknown): string {
  if (typeof failure === "string") return failure;
  if (failure instanceof Error) return failure.message;
  const message = (failure as { message?: unknown } | null)?.message;
  if (typeof message === "string" && message) return message;
  try {
    return JSON.stringify(failure);
  } catch {
    return String(failure);
  }
}

// Arguments up to this many characters of JSON go to the bridge as they are; larger ones are turned into bytes
// here, over several tasks, instead of in one go inside the bridge.
const DIRECT_CHARS = 1 << 16;

export class DesktopCarrier implements Carrier {
  constructor(
    private readonly bridge: DesktopBridge,
    private readonly slices: Slices = pageSlices,
  ) {}

  async invoke(command: string, args: unknown): Promise<unknown> {
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) return this.bridge.invoke(command, args);
    const parts = await serializeInSlices(args ?? {}, this.slices);
    if (parts.length === 1 && parts[0].length <= DIRECT_CHARS) return this.bridge.invoke(command, args ?? {});
    const body = await encodeInSlices(parts, this.slices);
    return this.bridge.invoke(command, body, { headers: { "Content-Type": "application/json" } });
  }

  listen(event: string, handler: EventHandler): Promise<Unlisten> {
    return this.bridge.listen(event, (delivered) => handler(delivered.payload));
  }

  emit(event: string, payload: unknown): Promise<void> {
    return this.bridge.emit(event, payload);
  }

  openChannel(onMessage: EventHandler) {
    const channel = new this.bridge.Channel(onMessage);
    return { reference: channel, close: () => channel.close() };
  }
}

// The remote-access relay as a browser speaks it. Sent: {"type": "AuthToken", "token"} (or {"type": "Auth", "pin"}
// when the browser keeps no token) once the socket opens, then {"type": "Invoke", "id", "command", "args"}.
// Received: {"type": "AuthResult", "success", "error"} (with "token" when a PIN was accepted), {"type": "Result",
// "id", "ok", "err"} and {"type": "Event", "event", "data"}.
type ServerMessage =
  | { type: "AuthResult"; success: boolean; error: string | null; token?: string }
  | { type: "Result"; id: string; ok: unknown; err: string | null }
  | { type: "Event"; event: string; data: unknown };

// What the WebSocket carrier needs of its socket: the WebSocket surface, or the worker that holds one.
export type TextSocket = Pick<WebSocket, "readyState" | "addEventListener"> & { send(text: string): void };

export interface RemoteOptions {
  // A new socket to the server's "/ws".
  open(): TextSocket;
  // The PIN the login page remembered for this tab, if any.
  pin(): string | null;
  // The token this browser was given for the right PIN, if it keeps one; tried before the PIN.
  token?(): string | null;
  // A token given for the right PIN, to keep.
  paired?(token: string): void;
  // No PIN nor token (`refused` false), or the server refused the one kept (true: it was restarted meanwhile and
  // forgot this browser): forget them and go back to the login page.
  rejected(refused: boolean): void;
  slices?: Slices;
  newId?(): string;
  authMs?: number;
  callMs?: number;
  reconnectMs?: number;
}

function randomId(): string {
  if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") return crypto.randomUUID();
  return Math.random().toString(36).slice(2) + Date.now().toString(36);
}

const CLOSED = "The connection to Morvane was closed";
const REFUSED = "Remote access no longer knows this browser: sign in again";

export class WebSocketCarrier implements Carrier {
  private socket: TextSocket | null = null;
  private authenticated = false;
  // Frames leave in the order of the calls, also when an earlier one takes several tasks to become text.
  private outgoing: Promise<void> = Promise.resolve();
  private nextChannel = 1;
  private readonly pending = new Map<string, { resolve(value: unknown): void; reject(reason: unknown): void }>();
  private readonly listeners = new Map<string, Set<EventHandler>>();
  private readonly connectionListeners = new Set<(connected: boolean) => void>();
  // Sends waiting for the server to accept the PIN: released when it does, failed when it refuses this browser.
  private held = new Set<{ release(): void; refuse(reason: string): void }>();
  private readonly slices: Slices;
  private readonly newId: () => string;

  constructor(private readonly options: RemoteOptions) {
    this.slices = options.slices ?? pageSlices;
    this.newId = options.newId ?? randomId;
    this.connect();
  }

  private connect() {
    const token = this.options.token?.() ?? null;
    const pin = this.options.pin();
    if (!token && !pin) {
      this.options.rejected(false);
      return;
    }
    const socket = this.options.open();
    this.socket = socket;
    const login = token ? { type: "AuthToken", token } : { type: "Auth", pin };
    const sendAuth = () => socket.send(JSON.stringify(login));
    if (socket.readyState === WebSocket.OPEN) sendAuth();
    else socket.addEventListener("open", sendAuth, { once: true });
    socket.addEventListener("message", (message) => this.receive(String(message.data)));
    socket.addEventListener("close", () => this.closed(socket));
  }

  private closed(socket: TextSocket) {
    if (socket !== this.socket) return;
    this.socket = null;
    this.signedIn(false);
    for (const waiting of this.pending.values()) waiting.reject(CLOSED);
    this.pending.clear();
    setTimeout(() => this.connect(), this.options.reconnectMs ?? 3000);
  }

  private receive(text: string) {
    let message: ServerMessage;
    try {
      message = JSON.parse(text) as ServerMessage;
    } catch {
      return;
    }
    if (!message || typeof message !== "object") return;
    if (message.type === "AuthResult") {
      const waiting = this.held;
      this.held = new Set();
      if (message.success !== true) {
        // The sends waiting fail before the page leaves for the login page: each caller learns that its call never
        // went (a message typed goes back to its box and draft) instead of waiting for good.
        for (const send of waiting) send.refuse(REFUSED);
        this.options.rejected(true);
        return;
      }
      if (typeof message.token === "string") this.options.paired?.(message.token);
      this.signedIn(true);
      for (const send of waiting) send.release();
    } else if (message.type === "Result") {
      const waiting = this.pending.get(message.id);
      if (!waiting) return;
      this.pending.delete(message.id);
      if (typeof message.err === "string" && message.err !== "") waiting.reject(message.err);
      else waiting.resolve(message.ok ?? null);
    } else if (message.type === "Event") {
      this.deliver(message.event, message.data);
    }
  }

  private signedIn(now: boolean) {
    if (this.authenticated === now) return;
    this.authenticated = now;
    for (const listener of [...this.connectionListeners]) listener(now);
  }

  connected(): boolean {
    return this.authenticated;
  }

  followConnection(listener: (connected: boolean) => void): Unlisten {
    this.connectionListeners.add(listener);
    return () => this.connectionListeners.delete(listener);
  }

  private deliver(event: string, payload: unknown) {
    for (const handler of this.listeners.get(event) ?? []) handler(payload);
  }

  // Resolves once the server has accepted the PIN; fails when that takes longer than the limit.
  private accepted(): Promise<void> {
    if (this.authenticated) return Promise.resolve();
    return new Promise((resolve, reject) => {
      const send = {
        release: () => {
          clearTimeout(timer);
          resolve();
        },
        refuse: (reason: string) => {
          clearTimeout(timer);
          reject(reason);
        },
      };
      const timer = setTimeout(() => {
        this.held.delete(send);
        reject("Could not sign in to Morvane");
      }, this.options.authMs ?? 10000);
      this.held.add(send);
    });
  }

  invoke(command: string, args: unknown): Promise<unknown> {
    const id = this.newId();
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        if (this.pending.delete(id)) reject("Command timed out (30s)");
      }, this.options.callMs ?? 30000);
      const settle = <T,>(finish: (value: T) => void) => (value: T) => {
        clearTimeout(timer);
        finish(value);
      };
      this.pending.set(id, { resolve: settle(resolve), reject: settle(reject) });
      const sent = this.outgoing.then(async () => {
        await this.accepted();
        const text = (await serializeInSlices({ type: "Invoke", id, command, args: args ?? {} }, this.slices)).join("");
        // A call that failed meanwhile (its connection closed, or it timed out) stays unsent: the page has been told
        // it failed, so the core must not run it, not even over the next connection.
        if (!this.pending.has(id)) return;
        if (!this.socket || !this.authenticated) throw CLOSED;
        this.socket.send(text);
      });
      this.outgoing = sent.catch(() => undefined);
      sent.catch((failure) => {
        const waiting = this.pending.get(id);
        if (waiting && this.pending.delete(id)) waiting.reject(failure);
      });
    });
  }

  async listen(event: string, handler: EventHandler): Promise<Unlisten> {
    let handlers = this.listeners.get(event);
    if (!handlers) this.listeners.set(event, (handlers = new Set()));
    handlers.add(handler);
    return () => handlers!.delete(handler);
  }

  // An emitted event reaches this page's own listeners here, and goes to the server as {"type": "Emit", "event",
  // "payload"} once signed in: the test bridge hands it to the core, which passes it to the other windows; the
  // remote-access relay carries no events from a browser and ignores the frame. Like a call, it waits for the PIN to
  // be accepted, since a page emits as it first renders, which is often before that.
  async emit(event: string, payload: unknown): Promise<void> {
    this.deliver(event, payload ?? null);
    const text = JSON.stringify({ type: "Emit", event, payload: payload ?? null });
    this.outgoing = this.outgoing
      .then(async () => {
        await this.accepted();
        if (this.socket && this.authenticated) this.socket.send(text);
      })
      .catch(() => undefined);
  }

  // Nor channels: a channel opened here is the page's own and hears nothing from the core.
  openChannel(_onMessage: EventHandler) {
    const reference = "__CHANNEL__:" + this.nextChannel++;
    return { reference, close: () => undefined };
  }
}

// The interface's single way to the core.
export class Transport {
  constructor(private readonly carrier: Carrier) {}

  invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
    return this.carrier.invoke(command, args) as Promise<T>;
  }

  listen<E extends EventName>(event: E, handler: (payload: Events[E]) => void): Promise<Unlisten> {
    return this.carrier.listen(event, handler as EventHandler);
  }

  emit(event: string, payload: unknown = null): Promise<void> {
    return this.carrier.emit(event, payload);
  }

  openChannel(onMessage: EventHandler) {
    return this.carrier.openChannel(onMessage);
  }

  // Whether calls reach the core: always in the desktop window; a browser's connection to the remote-access server
  // can close (the server stopped, the desktop asleep, the phone out of reach) and is made again by itself.
  connected(): boolean {
    return this.carrier.connected?.() ?? true;
  }

  followConnection(listener: (connected: boolean) => void): Unlisten {
    return this.carrier.followConnection?.(listener) ?? (() => undefined);
  }
}

const PIN_KEY = "remote-pin";
const TOKEN_KEY = "remote-token";
// Set for the login page when the server refused what this browser kept, so that it says why the PIN is asked again.
export const RESTARTED_KEY = "remote-restarted";

// The carrier this page runs on: the desktop bridge when the window injected it, else a WebSocket to the page's
// own host at "/ws" (the remote-access relay, or the test bridge), signed in with the PIN the login page kept. A
// panel page names its window in the socket's query, which the relay ignores and the test bridge uses to hand it
// the events of that window.
export function connect(label = "main"): Transport {
  if (window.__MORVANE__) return new Transport(new DesktopCarrier(window.__MORVANE__));
  const scheme = location.protocol === "https:" ? "wss:" : "ws:";
  const url = `${scheme}//${location.host}/ws${label === "main" ? "" : "?window=" + encodeURIComponent(label)}`;
  return new Transport(
    new WebSocketCarrier({
      open: () => (typeof Worker === "function" ? new WorkerSocket(url) : new WebSocket(url)),
      pin: () => sessionStorage.getItem(PIN_KEY),
      token: () => localStorage.getItem(TOKEN_KEY),
      paired: (token) => localStorage.setItem(TOKEN_KEY, token),
      rejected: (refused) => {
        sessionStorage.removeItem(PIN_KEY);
        localStorage.removeItem(TOKEN_KEY);
        if (refused) sessionStorage.setItem(RESTARTED_KEY, "1");
        location.href = "/";
      },
    }),
  );
}
