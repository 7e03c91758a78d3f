// A view laid over the page (Settings, the sidebar over the chat on a narrow screen) is one step of the browser's
// history while it shows: the browser's back (a phone's back gesture) closes it instead of leaving the page, and
// closing it any other way takes its step out again, so that back then goes where it went before.

import { useLayoutEffect } from "preact/hooks";
import { useEvent } from "../use_event";

// The step a view pushed, and how many such steps lie under it: back from a view laid over another closes the top one
// only.
interface OverlayStep {
  overlay: string;
  depth: number;
}

function stepOf(state: unknown): OverlayStep | null {
  const step = state as Partial<OverlayStep> | null;
  return step && typeof step.overlay === "string" && typeof step.depth === "number" ? (step as OverlayStep) : null;
}

// The step back of a view closed otherwise, until the browser has taken it: a view opened meanwhile pushes its own
// step after it, or the step back would take that one instead.
let steppingBack: Promise<void> | null = null;

function stepBack() {
  const settled: Promise<void> = new Promise<void>((resolve) => window.addEventListener("popstate", () => resolve(), { once: true })).then(() => {
    if (steppingBack === settled) steppingBack = null;
  });
  steppingBack = settled;
  history.back();
}

export function useBackCloses(open: boolean, name: string, close: () => void) {
  const onBack = useEvent(close);
  // Laid out with the view: the step is taken out as the view goes, before a back pressed right after it is handled.
  useLayoutEffect(() => {
    if (!open || typeof history === "undefined") return;
    let depth = 0;
    let left = false;
    let gone = false;
    const popped = () => {
      if ((stepOf(history.state)?.depth ?? 0) >= depth) return;
      left = true;
      onBack();
    };
    const push = () => {
      if (gone) return;
      depth = (stepOf(history.state)?.depth ?? 0) + 1;
      history.pushState({ overlay: name, depth } satisfies OverlayStep, "");
      window.addEventListener("popstate", popped);
    };
    if (steppingBack) void steppingBack.then(push);
    else push();
    return () => {
      gone = true;
      window.removeEventListener("popstate", popped);
      const top = stepOf(history.state);
      if (!left && depth > 0 && top?.overlay === name && top.depth === depth) stepBack();
    };
  }, [open, name, onBack]);
}
