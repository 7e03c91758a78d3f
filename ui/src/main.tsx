import { render } from "preact";
import "./styles.css";
import { App } from "./app";
import { warmUpRenderer } from "./render/markdown";
import { windowLabel } from "./relay";
import { connect } from "./transport";
import { followTheme } from "./app_services/theme";

const label = windowLabel(location.hash);
const transport = connect(label);
render(<App transport={transport} />, document.getElementById("root")!);
followTheme(transport);
// The page is one window for its whole life: an address naming another window loads that one afresh.
window.addEventListener("hashchange", () => windowLabel(location.hash) !== label && location.reload());
const whenIdle = window.requestIdleCallback ?? ((work: () => void) => setTimeout(work, 200));
whenIdle(() => warmUpRenderer(document));
