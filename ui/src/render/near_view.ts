// Work left until an element comes near the view of its scrolling box (the nearest `data-scroll-box` above it, the
// viewport for one in none): a long chat's messages drawn above the view as it opens are finished only when the
// person scrolls towards them.

// Near: within one view of the box, above or below, so that what is left is done before it is seen.
const NEAR = "100% 0px";
// One observer per scrolling box (the viewport's for elements in none), and what each watched element waits for, so
// that an element whose view is gone is no longer watched (nor kept alive by its observer).
const boxObservers = new WeakMap<Element, IntersectionObserver>();
let viewportObserver: IntersectionObserver | null = null;
const waiting = new WeakMap<Element, { observer: IntersectionObserver; then: () => void }>();

function observerFor(box: Element | null): IntersectionObserver {
  const known = box ? boxObservers.get(box) : viewportObserver;
  if (known) return known;
  const observer = new IntersectionObserver((entries) => {
    for (const entry of entries) {
      if (!entry.isIntersecting) continue;
      const wait = waiting.get(entry.target);
      observer.unobserve(entry.target);
      waiting.delete(entry.target);
      wait?.then();
    }
  }, { root: box, rootMargin: NEAR });
  if (box) boxObservers.set(box, observer);
  else viewportObserver = observer;
  return observer;
}

// Runs `then` once `element` comes near the view of its scrolling box (at once where the page cannot tell).
export function whenNear(element: Element, then: () => void) {
  if (typeof IntersectionObserver !== "function") return then();
  const observer = observerFor(element.closest("[data-scroll-box]"));
  waiting.set(element, { observer, then });
  observer.observe(element);
}

// `element` is leaving the page: what it waited for is dropped.
export function forgetNear(element: Element) {
  const wait = waiting.get(element);
  if (!wait) return;
  wait.observer.unobserve(element);
  waiting.delete(element);
}

// WebKit (the window's engine, and Safari's) works out the style of every element in the page, those that
// `content-visibility: auto` leaves unpainted out of view among them; Chromium skips them. Only what is out of the
// page's rendering (`display: none`) is skipped there, so a long chat's messages drawn out of view are kept so
// until they come near it: styling a 60-answer chat's 6,800 elements took the window 60 ms each time a step of
// drawing added to it, and Chromium 1 to 6 ms. Elsewhere they stay in the rendering, where a page search and a
// screen reader find them.
export const stylesSkippedContent = typeof navigator === "object" && /^Apple/.test(navigator.vendor ?? "");
