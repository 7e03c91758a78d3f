import { useLayoutEffect, useRef } from "preact/hooks";
import { handleCodeAction } from "../render/code_actions";
import { StreamingMarkdown } from "../render/streaming";
import { copyText } from "./clipboard";

// Markdown from the model or a file, rendered through the sanitising renderer, block by block over animation
// frames: a growing answer renders only its new blocks, and a long stored one appears over a few frames instead of
// holding up one. The text is handed over before the view is first painted, so that blocks rendered before (a
// chat opened again) are in that paint; a view gone renders nothing more.
export function MarkdownView({ text }: { text: string }) {
  const box = useRef<HTMLDivElement>(null);
  const renderer = useRef<StreamingMarkdown | null>(null);
  useLayoutEffect(() => {
    if (!box.current) return;
    if (!renderer.current) renderer.current = new StreamingMarkdown(box.current);
    renderer.current.set(text);
  }, [text]);
  useLayoutEffect(() => () => renderer.current?.stop(), []);
  return <div class="markdown" ref={box} onClick={(event) => handleCodeAction(event.target, copyText)} />;
}
