import { createContext } from "preact";
import { useContext, useLayoutEffect, useRef } from "preact/hooks";
import { handleCodeAction } from "../render/code_actions";
import { StreamingMarkdown } from "../render/streaming";
import { copyText } from "./clipboard";

// Views drawn out of sight as they are first drawn (the messages above a long chat's view as it opens): their code
// is highlighted when it comes near the view (and in the window, the message is rendered then: see `MessageView`).
export const DrawnOutOfSight = createContext(false);

// Markdown from the model or a file, rendered through the sanitising renderer, block by block over animation
// frames: a growing answer renders only its new blocks, and a long stored one appears over a few frames instead of
// holding up one. The text is handed over before the view is first painted, so that blocks rendered before (a
// chat opened again) are in that paint; a view gone renders nothing more.
export function MarkdownView({ text }: { text: string }) {
  const box = useRef<HTMLDivElement>(null);
  const renderer = useRef<StreamingMarkdown | null>(null);
  const outOfSight = useContext(DrawnOutOfSight);
  useLayoutEffect(() => {
    if (!box.current) return;
    if (!renderer.current) renderer.current = new StreamingMarkdown(box.current);
    renderer.current.codeLater = outOfSight;
    renderer.current.set(text);
  }, [text, outOfSight]);
  useLayoutEffect(() => () => renderer.current?.stop(), []);
  return <div class="markdown" ref={box} onClick={(event) => handleCodeAction(event.target, copyText)} />;
}
