// A table wider than its window scrolls sideways in a box of its own, which the keyboard can reach and scroll, so
// the window itself never does and no column is squeezed into broken words.

import type { ComponentChildren } from "preact";

export function TableBox({ label, children }: { label: string; children: ComponentChildren }) {
  return (
    <div class="table-box" role="region" aria-label={label} tabIndex={0}>
      {children}
    </div>
  );
}
