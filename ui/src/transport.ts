// One way to reach the core, whatever carries it: the desktop window's bridge, or a WebSocket (the LAN relay of
// the remote-access server, and the test bridge). The rest of the interface talks only to `Transport`.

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

// The bridge the desktop window injects before the page runs.
interface DesktopBridge {
  invoke(cmd: string, args?: unknown): Promise<unknown>;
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

export class DesktopCarrier implements Carrier {
  constructor(private readonly bridge: DesktopBridge) {}

  invoke(command: string, args: unknown): Promise<unknown> {
    return this.bridge.invoke(command, args ?? {});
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

export class WebSocketCarrier implements Carrier {
  private nextId = 1;
  private nextChannel = 1;
  private readonly pending = new Map<string, { resolve(value: unknown): void; reject(reason: unknown): void }>();
  private readonly listeners = new Map<string, Set<EventHandler>>();
  private readonly channels = new Map<string, EventHandler>();
  private readonly ready: Promise<void>;

  constructor(private readonly socket: WebSocket) {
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

  async invoke(command: string, args: unknown): Promise<unknown> {
    await this.ready;
    const id = String(this.nextId++);
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.socket.send(JSON.stringify({ type: "Invoke", id, command, args: args ?? {} }));
    });
  }

  async listen(event: string, handler: EventHandler): Promise<Unlisten> {
    let handlers = this.listeners.get(event);
    if (!handlers) this.listeners.set(event, (handlers = new Set()));
    handlers.add(handler);
    return () => handlers!.delete(handler);
  }

  async emit(event: string, payload: unknown): Promise<void> {
    await this.ready;
    this.socket.send(JSON.stringify({ type: "Emit", event, payload: payload ?? null }));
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
  return new Transport(new WebSocketCarrier(new WebSocket(`${scheme}//${location.host}/ws`)));
}
