import { createContext } from "preact";
import { useContext, useEffect, useState } from "preact/hooks";
import { LIVE_OUTPUT_TOOLS, type CommandOutputs } from "./command_output";

// What the steps of a conversation need to show live command output: the gathered texts and how to stop a call.
export interface LiveOutput {
  outputs: CommandOutputs;
  stop(callId: string): void;
}

export const LiveOutputContext = createContext<LiveOutput | null>(null);

// The output of one running (or finished) command step as it arrives, with Stop while the step runs. Output is
// shown as text, never as markup.
export function LiveCommandOutput({ callId, running, live }: { callId: string; running: boolean; live: LiveOutput }) {
  const [text, setText] = useState(() => live.outputs.text(callId));
  useEffect(() => {
    setText(live.outputs.text(callId));
    return live.outputs.subscribe((changed) => {
      if (changed === callId) setText(live.outputs.text(callId));
    });
  }, [live, callId]);
  if (!text && !running) return null;
  return (
    <div class="live-output" data-testid="live-output">
      {text && <pre class="live-output-text">{text}</pre>}
      {running && (
        <button class="live-output-stop" onClick={() => live.stop(callId)}>
          Stop
        </button>
      )}
    </div>
  );
}

// The live output of a tool step when the step is a command with a call id and the page follows command output.
export function StepLiveOutput({ name, id, done }: { name: string; id?: string; done: boolean }) {
  const live = useContext(LiveOutputContext);
  if (!live || !id || !LIVE_OUTPUT_TOOLS.has(name)) return null;
  return <LiveCommandOutput callId={id} running={!done} live={live} />;
}
