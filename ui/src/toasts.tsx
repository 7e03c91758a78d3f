import { useEffect, useState } from "preact/hooks";
import type { Transport } from "./transport";

// How long a toast stays unless dismissed.
const SHOW_MS = 10000;

interface Toast {
  id: number;
  message: string;
  type: string;
}

// The core's "toast-event" notes ({message, type}), each shown for a while in the corner, newest last.
export function Toasts({ transport }: { transport: Transport }) {
  const [toasts, setToasts] = useState<Toast[]>([]);
  useEffect(() => {
    let next = 0;
    const timers = new Set<ReturnType<typeof setTimeout>>();
    const stop = transport.listen("toast-event", (payload) => {
      const note = payload as { message?: unknown; type?: unknown } | null;
      if (typeof note?.message !== "string") return;
      const toast = { id: next++, message: note.message, type: typeof note.type === "string" ? note.type : "info" };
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
          <button aria-label="Dismiss" onClick={() => setToasts((all) => all.filter((t) => t.id !== toast.id))}>×</button>
        </div>
      ))}
    </div>
  );
}
