// The page's route lives in the address after "#/": "index.html" alone is the main window, "#/<label>" a panel
// window (the label is the window's own, e.g. "trash-window"), with optional parameters after "?" such as the chat
// a panel shows when it is opened directly ("#/trash-window?chat=<id>").

import { useEffect, useState } from "preact/hooks";

export interface Route {
  label: string;
  params: Record<string, string>;
}

const LABEL = /^#\/([A-Za-z0-9_-]+)(?:\?(.*))?/;

export function parseRoute(hash: string): Route {
  const match = LABEL.exec(hash);
  if (!match) return { label: "main", params: {} };
  const params: Record<string, string> = {};
  for (const [key, value] of new URLSearchParams(match[2] ?? "")) params[key] = value;
  return { label: match[1], params };
}

// The address of a route; empty parameters are left out, so "chat=" never reaches the address.
export function routeHash(label: string, params: Record<string, string | undefined> = {}): string {
  if (label === "main") return "#/";
  const query = new URLSearchParams();
  for (const [key, value] of Object.entries(params)) if (value) query.set(key, value);
  const text = query.toString();
  return `#/${label}${text ? "?" + text : ""}`;
}

// Changes the current route's parameters without a new history entry (a panel following the main window's chat
// is not a navigation the user would want to go back through).
export function replaceParams(params: Record<string, string | undefined>) {
  const { label } = parseRoute(location.hash);
  const hash = routeHash(label, params);
  if (hash !== location.hash) history.replaceState(history.state, "", hash);
  window.dispatchEvent(new Event("morvane-route"));
}

export function useRoute(): Route {
  const [route, setRoute] = useState(() => parseRoute(location.hash));
  useEffect(() => {
    const update = () => setRoute(parseRoute(location.hash));
    window.addEventListener("hashchange", update);
    window.addEventListener("morvane-route", update);
    return () => {
      window.removeEventListener("hashchange", update);
      window.removeEventListener("morvane-route", update);
    };
  }, []);
  return route;
}
