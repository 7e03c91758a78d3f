// A handler that keeps its identity across renders and always runs the latest version given: for an effect that
// subscribes once, or runs when one value changes, yet acts with what is on screen when it runs.

import { useCallback, useMemo, useRef } from "preact/hooks";

export function useEvent<A extends unknown[], R>(handler: (...args: A) => R): (...args: A) => R {
  const latest = useRef(handler);
  latest.current = handler;
  return useCallback((...args: A) => latest.current(...args), []);
}

// A record of handlers that keeps its identity across renders, each running the latest version given: views that
// draw again only when their props change are not drawn again for handlers made anew at each render.
export function useEvents<T extends Record<string, (...args: never[]) => unknown>>(handlers: T): T {
  const latest = useRef(handlers);
  latest.current = handlers;
  const keys = Object.keys(handlers).join(" ");
  return useMemo(() => Object.fromEntries(keys.split(" ").map((key) => [key, (...args: never[]) => latest.current[key](...args)])) as T, [keys]);
}
