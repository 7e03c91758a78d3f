// Holds the page's WebSocket off the page's thread: turning a large frame's text into bytes, and bytes into
// text, costs tens of milliseconds per megabyte, which here no longer holds up the page's frames. The page and
// this worker exchange only texts; the page still reads and writes the JSON.

export type ToWorker = { open: string } | { send: string } | { close: true };
export type FromWorker = { event: "open" } | { event: "message"; text: string } | { event: "close" } | { event: "error" };

const scope = self as unknown as { onmessage: ((message: MessageEvent<ToWorker>) => void) | null; postMessage(value: FromWorker): void };
let socket: WebSocket | null = null;

scope.onmessage = ({ data }) => {
  if ("open" in data) {
    if (socket) return;
    socket = new WebSocket(data.open);
    socket.addEventListener("open", () => scope.postMessage({ event: "open" }));
    socket.addEventListener("message", (message) => scope.postMessage({ event: "message", text: String(message.data) }));
    socket.addEventListener("error", () => scope.postMessage({ event: "error" }));
    socket.addEventListener("close", () => scope.postMessage({ event: "close" }));
  } else if ("send" in data) {
    socket?.send(data.send);
  } else {
    socket?.close();
  }
};
