// The list of keyboard shortcuts (Ctrl+/ or Help > Keyboard Shortcuts).

import { useLayoutEffect, useRef } from "preact/hooks";
import { SHORTCUTS } from "../chat/shortcuts";

export function ShortcutSheet({ onClose }: { onClose(): void }) {
  const close = useRef<HTMLButtonElement>(null);
  // Focus moves in as the sheet is drawn, so that Escape pressed at once closes it.
  useLayoutEffect(() => close.current?.focus(), []);
  return (
    <div class="overlay" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div class="dialog shortcut-sheet" role="dialog" aria-modal="true" aria-labelledby="shortcut-title" data-testid="shortcut-sheet"
        onKeyDown={(e) => {
          if (e.key === "Escape") {
            e.stopPropagation();
            onClose();
          }
        }}>
        <h2 id="shortcut-title">Keyboard shortcuts</h2>
        <table>
          <tbody>
            {SHORTCUTS.map(([keys, what]) => (
              <tr key={keys}>
                <td><kbd>{keys}</kbd></td>
                <td>{what}</td>
              </tr>
            ))}
          </tbody>
        </table>
        <div class="actions">
          <button ref={close} onClick={onClose}>Close</button>
        </div>
      </div>
    </div>
  );
}
