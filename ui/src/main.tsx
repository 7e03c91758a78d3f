import { render } from "preact";
import "./styles.css";
import { App } from "./app";
import { warmUpMessages } from "./chat/warm_up";
import { windowLabel } from "./relay";
import { loadRenderer } from "./render/streaming";
import { connect } from "./transport";
import { followTheme } from "./app_services/theme";

const label = windowLabel(location.hash);
const transport = connect(label);
render(<App transport={transport} />, document.getElementById("root")!);
// The first screen is on the display once the frame after the first render has been drawn: a task queued from that
// frame's callback runs after the paint. The window logs the event, so the start can be timed to it from outside.
// Only then, once the page is idle, is the markdown renderer's part loaded (unless a text on the first screen asked
// for it already) and warmed up, and a message laid out once out of sight (in the main window, which shows chats).
const whenIdle = window.requestIdleCallback ?? ((work: () => void) => setTimeout(work, 200));
requestAnimationFrame(() =>
  setTimeout(() => {
    transport.emit("interface-painted", { pageMs: Math.round(performance.now()) }).catch(() => undefined);
    whenIdle(() => {
      // Loaded through the answers' own loader, so that the first answer shown is rendered as it is drawn instead of
      // after a wait for the loaded part.
      void loadRenderer();
      import("./render/markdown").then((renderer) => renderer.warmUpRenderer(document), () => undefined);
      if (label === "main") warmUpMessages(document);
    });
  }),
);
followTheme(transport);
// The page is one window for its whole life: an address naming another window loads that one afresh.
window.addEventListener("hashchange", () => windowLabel(location.hash) !== label && location.reload());
