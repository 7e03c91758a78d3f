import { useEffect, useRef } from "preact/hooks";
import { handleCodeAction } from "../render/code_actions";
import { StreamingMarkdown } from "../render/streaming";
import { copyText } from "./clipboard";

// Markdown from the model or a file, rendered through the sanitising renderer, block by block over animation
// frames: a growing answer renders only its new blocks, and a long stored one appears over a few frames instead of
// holding up one.
export function MarkdownView({ text }: { text: string }) {
  const box = useRef<HTMLDivElement>(null);
  const renderer = useRef<StreamingMarkdown | null>(null);
  useEffect(() => {
    if (!box.current) return;
    if (!renderer.current) renderer.current = new StreamingMarkdown(box.current);
    renderer.current.set(text);
  }, [text]);
  return <div class="markdown" ref={box} onClick={(event) => handleCodeAction(event.target, copyText)} />;
}
