#include "shell/gtk/bridge_script.hpp"

namespace morvane::shell::gtk {

// Injected at document start into every top frame served over the app scheme. It gives the page
// window.__MORVANE__:
//   invoke(cmd, args, options)
//                          -> Promise; args is any JSON value, or an ArrayBuffer / typed array for raw bytes
//                             (the arguments' JSON text as UTF-8 when options.headers["Content-Type"] is
//                             "application/json"); resolves with the answer, rejects with the failure text
//   listen(event, cb)      -> Promise of an unlisten function; cb receives {event, payload}
//   emit(event, payload)   -> Promise; the event reaches this page's listeners here, and through the core every
//                             other window's and the core's own
//   new Channel(onmessage) -> a channel whose reference ("__CHANNEL__:<id>") is what it turns into in JSON;
//                             messages the core sends on it reach onmessage in order
// The core delivers events and channel messages in batches through __deliver.
const char* const kBridgeScript = R"MORVANE_BRIDGE(
(() => {
  if (location.protocol !== "morvane:" || window.__MORVANE__) return;
  const base = location.protocol + "//" + location.host;
  const listeners = new Map();
  const channels = new Map();
  let nextChannel = 1;

  class Channel {
    constructor(onmessage) {
      this.id = nextChannel++;
      this.onmessage = onmessage || (() => {});
      channels.set(this.id, this);
    }
    close() { channels.delete(this.id); }
    toJSON() { return "__CHANNEL__:" + this.id; }
    toString() { return this.toJSON(); }
  }

  const isBytes = (value) => value instanceof ArrayBuffer || ArrayBuffer.isView(value);

  async function invoke(cmd, args, options) {
    const bytes = isBytes(args);
    const preparedJson = bytes && options && options.headers && options.headers["Content-Type"] === "application/json";
    const raw = bytes && !preparedJson;
    const response = await fetch(base + "/__morvane__/invoke/" + encodeURIComponent(cmd) + (raw ? "?payload=bytes" : ""), {
      method: "POST",
      headers: {"Content-Type": raw ? "application/octet-stream" : "application/json"},
      body: bytes ? args : JSON.stringify(args === undefined ? {} : args),
    });
    const text = await response.text();
    const value = text.length ? JSON.parse(text) : null;
    if (response.ok) return value;
    throw value;
  }

  async function listen(event, callback) {
    let set = listeners.get(event);
    if (!set) listeners.set(event, (set = new Set()));
    set.add(callback);
    return () => set.delete(callback);
  }

  async function emit(event, payload) {
    deliver([{e: event, p: payload === undefined ? null : payload}]);
    await fetch(base + "/__morvane__/emit/" + encodeURIComponent(event), {
      method: "POST",
      headers: {"Content-Type": "application/json"},
      body: JSON.stringify(payload === undefined ? null : payload),
    });
  }

  function report(error) { console.error(error); }

  function deliver(batch) {
    for (const message of batch) {
      if ("c" in message) {
        const channel = channels.get(message.c);
        if (channel) { try { channel.onmessage(message.p); } catch (error) { report(error); } }
        continue;
      }
      const set = listeners.get(message.e);
      if (!set) continue;
      for (const callback of [...set]) {
        try { callback({event: message.e, payload: message.p}); } catch (error) { report(error); }
      }
    }
  }

  Object.defineProperty(window, "__MORVANE__", {
    value: Object.freeze({invoke, listen, emit, Channel, __deliver: deliver}),
    writable: false,
    configurable: false,
  });
})();
)MORVANE_BRIDGE";

} // namespace morvane::shell::gtk
