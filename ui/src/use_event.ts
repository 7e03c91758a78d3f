// A handler that keeps its identity across renders and always runs the latest version given: for an effect that
// subscribes once, or runs when one value changes, yet acts with what is on screen when it runs.

import { useCallback, useRef } from "preact/hooks";

export function useEvent<A extends unknown[], R>(handler: (...args: A) => R): (...args: A) => R {
  const latest = useRef(handler);
  latest.current = handler;
  return useCallback((...args: A) => latest.current(...args), []);
}
