// Whether the page matches a media query now, following it as the window is resized or the phone turned.

import { useEffect, useState } from "preact/hooks";

export function matches(query: string): boolean {
  return typeof matchMedia === "function" && matchMedia(query).matches;
}

export function useMedia(query: string): boolean {
  const [now, setNow] = useState(() => matches(query));
  useEffect(() => {
    if (typeof matchMedia !== "function") return;
    const list = matchMedia(query);
    const follow = () => setNow(list.matches);
    follow();
    list.addEventListener("change", follow);
    return () => list.removeEventListener("change", follow);
  }, [query]);
  return now;
}
