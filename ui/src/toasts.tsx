import { useEffect, useRef, useState } from "preact/hooks";
import { Icon } from "./icons/icons";
import type { Transport } from "./transport";

// How long a toast stays unless dismissed.
const SHOW_MS = 10000;

interface Toast {
  id: number;
  message: string;
  type: string;
}

// The core's "toast-event" notes ({message, type}), each shown for a while in the corner, newest last; a note the
// page shows elsewhere already (`hidden`) is left out.
export function Toasts({ transport, hidden }: { transport: Transport; hidden?(toast: { message: string; type: string }): boolean }) {
  const [toasts, setToasts] = useState<Toast[]>([]);
  const hiddenRef = useRef(hidden);
  hiddenRef.current = hidden;
  useEffect(() => {
    let next = 0;
    const timers = new Set<ReturnType<typeof setTimeout>>();
    const stop = transport.listen("toast-event", (note) => {
      if (typeof note.message !== "string") return;
      // A leading emoji is dropped: a machine without an emoji font shows it as an empty box.
      const message = note.message.replace(/^[\p{Extended_Pictographic}\uFE0F\s]+/u, "");
      const toast = { id: next++, message, type: typeof note.type === "string" ? note.type : "info" };
      if (hiddenRef.current?.(toast)) return;
      setToasts((all) => [...all, toast]);
      const timer = setTimeout(() => {
        timers.delete(timer);
        setToasts((all) => all.filter((t) => t.id !== toast.id));
      }, SHOW_MS);
      timers.add(timer);
    });
    return () => {
      timers.forEach(clearTimeout);
      void stop.then((unlisten) => unlisten());
    };
  }, [transport]);
  if (toasts.length === 0) return null;
  return (
    <div class="toasts" data-testid="toasts">
      {toasts.map((toast) => (
        <div key={toast.id} class={`toast toast-${toast.type}`} role="status">
          <span>{toast.message}</span>
          <button aria-label="Dismiss" title="Dismiss" onClick={() => setToasts((all) => all.filter((t) => t.id !== toast.id))}><Icon name="x" size={14} /></button>
        </div>
      ))}
    </div>
  );
}
