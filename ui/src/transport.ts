// One way to reach the core, whatever carries it: the desktop window's bridge, or a WebSocket (the LAN relay of
// the remote-access server, and the test bridge). The rest of the interface talks only to `Transport`.

import { WorkerSocket } from "./worker_socket";
import { encodeInSlices, pageSlices, serializeInSlices, type Slices } from "./serialize";

export type EventHandler = (payload: unknown) => void;
export type Unlisten = () => void;

// What a carrier must offer. Failures of `invoke` reject with the core's own failure text (a string).
export interface Carrier {
  invoke(command: string, args: unknown): Promise<unknown>;
  listen(event: string, handler: EventHandler): Promise<Unlisten>;
  emit(event: string, payload: unknown): Promise<void>;
  // A channel the core can send messages on; `reference` is what goes into the call's arguments.
  openChannel(onMessage: EventHandler): { reference: unknown; close(): void };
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

// The text of a failure, as the core wrote it when it is one.
export function failureText(failure: unknown): string {
  if (typeof failure === "string") return failure;
  if (failure instanceof Error) return failure.message;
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

// Frames of the WebSocket carrier. Sent: {"type": "Invoke", "id", "command", "args"}. Received:
// {"type": "result", "id", "ok"} or {"type": "result", "id", "err"}, {"type": "event", "event", "payload"},
// {"type": "channel", "channel", "payload"}.
type ServerFrame =
  | { type: "result"; id: string; ok?: unknown; err?: string }
  | { type: "event"; event: string; payload: unknown }
  | { type: "channel"; channel: string; payload: unknown };

// What the WebSocket carrier needs of its socket: the WebSocket surface, or the worker that holds one.
export type TextSocket = Pick<WebSocket, "readyState" | "addEventListener"> & { send(text: string): void };

export class WebSocketCarrier implements Carrier {
  private nextId = 1;
  // Frames leave in the order of the calls, also when an earlier one takes several tasks to become text.
  private outgoing: Promise<void> = Promise.resolve();
  private nextChannel = 1;
  private readonly pending = new Map<string, { resolve(value: unknown): void; reject(reason: unknown): void }>();
  private readonly listeners = new Map<string, Set<EventHandler>>();
  private readonly channels = new Map<string, EventHandler>();
  private readonly ready: Promise<void>;

  constructor(
    private readonly socket: TextSocket,
    private readonly slices: Slices = pageSlices,
  ) {
    this.ready = new Promise((resolve, reject) => {
      if (socket.readyState === WebSocket.OPEN) resolve();
      socket.addEventListener("open", () => resolve(), { once: true });
      socket.addEventListener("error", () => reject("The connection to Morvane failed"), { once: true });
    });
    socket.addEventListener("message", (message) => this.receive(String(message.data)));
    socket.addEventListener("close", () => {
      for (const waiting of this.pending.values()) waiting.reject("The connection to Morvane was closed");
      this.pending.clear();
    });
  }

  private receive(text: string) {
    let frame: ServerFrame;
    try {
      frame = JSON.parse(text) as ServerFrame;
    } catch {
      return;
    }
    if (frame.type === "result") {
      const waiting = this.pending.get(frame.id);
      if (!waiting) return;
      this.pending.delete(frame.id);
      if (frame.err !== undefined && frame.err !== null) waiting.reject(frame.err);
      else waiting.resolve(frame.ok ?? null);
    } else if (frame.type === "event") {
      for (const handler of this.listeners.get(frame.event) ?? []) handler(frame.payload);
    } else if (frame.type === "channel") {
      this.channels.get(frame.channel)?.(frame.payload);
    }
  }

  private post(frame: unknown): Promise<void> {
    const sent = this.outgoing.then(async () => {
      await this.ready;
      const text = (await serializeInSlices(frame, this.slices)).join("");
      this.socket.send(text);
    });
    this.outgoing = sent.catch(() => undefined);
    return sent;
  }

  invoke(command: string, args: unknown): Promise<unknown> {
    const id = String(this.nextId++);
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.post({ type: "Invoke", id, command, args: args ?? {} }).catch((failure) => {
        if (this.pending.delete(id)) reject(failure);
      });
    });
  }

  async listen(event: string, handler: EventHandler): Promise<Unlisten> {
    let handlers = this.listeners.get(event);
    if (!handlers) this.listeners.set(event, (handlers = new Set()));
    handlers.add(handler);
    return () => handlers!.delete(handler);
  }

  emit(event: string, payload: unknown): Promise<void> {
    return this.post({ type: "Emit", event, payload: payload ?? null });
  }

  openChannel(onMessage: EventHandler) {
    const reference = "__CHANNEL__:" + this.nextChannel++;
    this.channels.set(reference, onMessage);
    return { reference, close: () => void this.channels.delete(reference) };
  }
}

// The interface's single way to the core.
export class Transport {
  constructor(private readonly carrier: Carrier) {}

  invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
    return this.carrier.invoke(command, args) as Promise<T>;
  }

  listen(event: string, handler: EventHandler): Promise<Unlisten> {
    return this.carrier.listen(event, handler);
  }

  emit(event: string, payload: unknown = null): Promise<void> {
    return this.carrier.emit(event, payload);
  }

  openChannel(onMessage: EventHandler) {
    return this.carrier.openChannel(onMessage);
  }
}

// The carrier this page runs on: the desktop bridge when the window injected it, else a WebSocket to the page's
// own host at "/ws" (the relay, or the test bridge).
export function connect(): Transport {
  if (window.__MORVANE__) return new Transport(new DesktopCarrier(window.__MORVANE__));
  const scheme = location.protocol === "https:" ? "wss:" : "ws:";
  const url = `${scheme}//${location.host}/ws`;
  return new Transport(new WebSocketCarrier(typeof Worker === "function" ? new WorkerSocket(url) : new WebSocket(url)));
}
