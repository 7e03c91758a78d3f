// A WebSocket as the carrier sees one, whose connection lives in a worker (see socket_worker.ts).

import type { FromWorker, ToWorker } from "./socket_worker";

export class WorkerSocket extends EventTarget {
  readyState: number = 0; // connecting
  private readonly worker: Worker;

  constructor(url: string) {
    super();
    this.worker = new Worker(new URL("./socket_worker.ts", import.meta.url), { type: "module" });
    this.worker.addEventListener("message", ({ data }: MessageEvent<FromWorker>) => {
      if (data.event === "open") {
        this.readyState = 1;
        this.dispatchEvent(new Event("open"));
      } else if (data.event === "message") {
        this.dispatchEvent(new MessageEvent("message", { data: data.text }));
      } else if (data.event === "error") {
        this.dispatchEvent(new Event("error"));
      } else {
        this.ended();
      }
    });
    // A worker that cannot start is a connection that failed.
    this.worker.addEventListener("error", () => {
      this.dispatchEvent(new Event("error"));
      this.ended();
    });
    this.post({ open: url });
  }

  send(text: string) {
    if (this.readyState === 1) this.post({ send: text });
  }

  close() {
    this.post({ close: true });
  }

  private ended() {
    if (this.readyState === 3) return;
    this.readyState = 3;
    this.dispatchEvent(new Event("close"));
    this.worker.terminate();
  }

  private post(message: ToWorker) {
    this.worker.postMessage(message);
  }
}
