import { render } from "preact";
import "./styles.css";
import { App } from "./app";
import { connect } from "./transport";

render(<App transport={connect()} />, document.getElementById("root")!);
