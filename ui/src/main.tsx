import { render } from "preact";
import "./styles.css";
import { App } from "./app";
import { warmUpRenderer } from "./render/markdown";
import { windowLabel } from "./relay";
import { connect } from "./transport";

render(<App transport={connect(windowLabel(location.hash))} />, document.getElementById("root")!);
const whenIdle = window.requestIdleCallback ?? ((work: () => void) => setTimeout(work, 200));
whenIdle(() => warmUpRenderer(document));
