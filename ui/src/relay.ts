// Calls relayed from a browser of the remote-access server: the core sends "ws-invoke-request" {id, command,
// args} to every window; the main window alone makes the call like its own and hands the outcome back with
// ws_invoke_response.

import { parseRoute } from "./router";
import { failureText, type Transport, type Unlisten } from "./transport";

// Calls whose dialog would open on the desktop, in front of someone else, while the browser that asked waits.
const DESKTOP_ONLY: Record<string, string> = {
  choose_folder: "The folder dialog opens only in the desktop window: type the folder's path.",
};

export function answerRelayedCalls(transport: Transport): Promise<Unlisten> {
  return transport.listen("ws-invoke-request", (call) => {
    if (!call || typeof call !== "object") return;
    const args = call.args && typeof call.args === "object" && !Array.isArray(call.args) ? (call.args as Record<string, unknown>) : {};
    // The value goes back as JSON text, which the core passes on untouched: the browser reads its keys in the
    // order this window does.
    const answer = (ok: string | null, err: string | null) =>
      transport.invoke("ws_invoke_response", { response: { id: call.id, ok, err } }).catch(() => undefined);
    const refusal = Object.hasOwn(DESKTOP_ONLY, String(call.command)) ? DESKTOP_ONLY[String(call.command)] : null;
    if (refusal) return void answer(null, refusal);
    transport
      .invoke(String(call.command ?? ""), args)
      .then((value) => answer(JSON.stringify(value ?? null), null), (failure) => answer(null, failureText(failure)));
  });
}

// The window this page is: "main" for the main window's "index.html", the label after "#/" for a panel window.
export function windowLabel(hash: string): string {
  return parseRoute(hash).label;
}
