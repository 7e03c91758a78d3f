import { render } from "preact";
import "./styles.css";
import { App } from "./app";
import { warmUpRenderer } from "./render/markdown";
import { connect } from "./transport";

render(<App transport={connect()} />, document.getElementById("root")!);
const whenIdle = window.requestIdleCallback ?? ((work: () => void) => setTimeout(work, 200));
whenIdle(() => warmUpRenderer(document));
