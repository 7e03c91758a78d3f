import { useEffect, useRef, useState } from "preact/hooks";
import type { Transport } from "./transport";

// The core says "disk-full" each time a save finds no room (at most every 30 seconds). The warning shows the first
// time only: once dismissed it stays away for the rest of the session, whatever later saves report.
export function DiskFullWarning({ transport }: { transport: Transport }) {
  const [text, setText] = useState("");
  const shown = useRef(false);
  useEffect(() => {
    const stop = transport.listen("disk-full", ({ message }) => {
      if (shown.current) return;
      shown.current = true;
      setText(message ?? "The disk is full.");
    });
    return () => void stop.then((unlisten) => unlisten());
  }, [transport]);
  if (!text) return null;
  return (
    <div class="error banner" role="alert" data-testid="disk-full">
      <span>{text}</span>
      <button aria-label="Dismiss" onClick={() => setText("")}>×</button>
    </div>
  );
}
