import { useEffect, useRef, useState } from "preact/hooks";
import type { Transport } from "./transport";

// The core says "disk-full" each time a save finds no room, and "data-folder-problem" each time its data folder
// refuses a write (or a read), at most every 30 seconds each. The warning shows the first time only: once dismissed
// it stays away for the rest of the session, whatever later saves report.
export function DiskFullWarning({ transport }: { transport: Transport }) {
  const [text, setText] = useState("");
  const shown = useRef(false);
  useEffect(() => {
    const show = (message: string) => {
      if (shown.current) return;
      shown.current = true;
      setText(message);
    };
    const stops = [
      transport.listen("disk-full", ({ message }) => show(message ?? "The disk is full.")),
      transport.listen("data-folder-problem", ({ message }) => show(message ?? "The data folder cannot be written.")),
    ];
    return () => stops.forEach((stop) => void stop.then((unlisten) => unlisten()));
  }, [transport]);
  if (!text) return null;
  return (
    <div class="error banner" role="alert" data-testid="disk-full">
      <span>{text}</span>
      <button aria-label="Dismiss" onClick={() => setText("")}>×</button>
    </div>
  );
}
