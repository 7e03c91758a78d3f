import { createContext } from "preact";
import { useContext, useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { LIVE_OUTPUT_TOOLS, streamedRuns, type CommandOutputs, type OutputRun, type StoredOutput } from "./command_output";

// What the steps of a conversation need to show live command output: the gathered texts and how to stop a call.
export interface LiveOutput {
  outputs: CommandOutputs;
  stop(callId: string): void;
}

export const LiveOutputContext = createContext<LiveOutput | null>(null);

// The text gathered live for `callId`, following it as it grows; "" without live output.
function useStreamed(live: LiveOutput | null, callId: string | undefined): string {
  const [text, setText] = useState(() => (live && callId ? live.outputs.text(callId) : ""));
  useEffect(() => {
    if (!live || !callId) return;
    setText(live.outputs.text(callId));
    return live.outputs.subscribe((changed) => {
      if (changed === callId) setText(live.outputs.text(callId));
    });
  }, [live, callId]);
  return text;
}

// The output as a terminal shows it: one block, standard error in a quieter colour. Output is text, never markup.
// The block keeps to its end as lines arrive, unless the person scrolled up in it. A block long enough to scroll
// takes the focus in its turn, named for its step, so that it scrolls by keyboard too.
function Terminal({ runs, label }: { runs: OutputRun[]; label: string }) {
  const block = useRef<HTMLPreElement>(null);
  const atEnd = useRef(true);
  const [scrolls, setScrolls] = useState(false);
  useLayoutEffect(() => {
    const element = block.current;
    if (!element) return;
    if (atEnd.current) element.scrollTop = element.scrollHeight;
    setScrolls(element.scrollHeight > element.clientHeight + 1);
  }, [runs]);
  return (
    <pre ref={block} class="terminal-text" data-testid="terminal-text"
      {...(scrolls ? { tabIndex: 0, role: "region", "aria-label": label } : {})}
      onScroll={(e) => {
        const element = e.currentTarget;
        atEnd.current = element.scrollHeight - element.scrollTop - element.clientHeight < 4;
      }}>
      {runs.map((run, index) => (run.err ? <span key={index} class="stderr">{run.text}</span> : run.text))}
    </pre>
  );
}

// A command step's output, the same live and after a reload: while the step runs, what streams in, with "Stop
// command", which ends this step only (the answer goes on); once it has its result, the output that result holds.
// A step whose result holds none (a time-out, after which the command goes on writing) keeps showing what streams.
// `stored` is the output the step's result holds (`storedOutput`), null while it runs.
// `label` names the step ("Output of …").
export function StepOutput({ name, id, stored, done, label }: { name: string; id?: string; stored: StoredOutput | null; done: boolean; label: string }) {
  const live = useContext(LiveOutputContext);
  const follows = !!live && !!id && LIVE_OUTPUT_TOOLS.has(name);
  const streamed = useStreamed(follows ? live : null, id);
  if (!follows && !stored) return null;
  const fromResult = stored !== null && (stored.runs.length > 0 || !streamed);
  const runs = fromResult ? stored.runs : streamedRuns(streamed);
  const running = follows && !done;
  if (runs.length === 0 && !running && !stored?.note) return null;
  return (
    <div class={`terminal${stored ? " " + stored.ending : ""}`} data-testid="command-output">
      {runs.length > 0 && <Terminal runs={runs} label={label} />}
      {stored?.note && <p class="terminal-note">{stored.note}</p>}
      {running && (
        <button type="button" class="terminal-stop" title="Ends this command; the answer goes on" onClick={() => live!.stop(id!)}>
          Stop command
        </button>
      )}
    </div>
  );
}
