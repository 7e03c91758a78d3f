// Shared state in one place: a value with subscribers, read in components through `useStore`, so state that several
// views need is not threaded through props.

import { useEffect, useRef, useState } from "preact/hooks";

export interface Store<T> {
  get(): T;
  set(next: T | ((previous: T) => T)): void;
  subscribe(listener: (value: T) => void): () => void;
}

export function createStore<T>(initial: T): Store<T> {
  let value = initial;
  const listeners = new Set<(value: T) => void>();
  return {
    get: () => value,
    set(next) {
      const updated = typeof next === "function" ? (next as (previous: T) => T)(value) : next;
      if (Object.is(updated, value)) return;
      value = updated;
      for (const listener of [...listeners]) listener(value);
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

// The selected part of a store's value; the component renders again only when that part changes.
export function useStore<T, S = T>(store: Store<T>, select: (value: T) => S = (value) => value as unknown as S): S {
  const [selected, setSelected] = useState(() => select(store.get()));
  // The selector is most often written in place, a new function at each render: the subscription keeps the latest.
  const selector = useRef(select);
  selector.current = select;
  useEffect(() => {
    setSelected(() => selector.current(store.get()));
    return store.subscribe((value) => setSelected(() => selector.current(value)));
  }, [store]);
  return selected;
}
