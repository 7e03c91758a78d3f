// Remote-access PIN logins paused after too many wrong PINs: the main window's bar with Resume comes with the event
// as it happens, and from the server's status when the window is loaded (or reloaded) during a pause; it goes once
// the pause ends, by Resume or with a stop of the server (Regenerate PIN stops and starts it), wherever that was done.

import { call } from "../commands";
import type { Transport, Unlisten } from "../transport";
import { show } from "./window_state";

export function followRemotePause(transport: Transport): Promise<Unlisten> {
  const stops = [
    transport.listen("remote-access-paused", ({ message }) => show({ remotePaused: message })),
    transport.listen("remote-access-pause-ended", () => show({ remotePaused: null })),
  ];
  void Promise.all(stops)
    .then(() => call(transport, "get_remote_server_status"))
    .then((status) => status.paused && show({ remotePaused: status.paused.message }), () => undefined);
  return Promise.all(stops).then((unlistens) => () => unlistens.forEach((unlisten) => unlisten()));
}
