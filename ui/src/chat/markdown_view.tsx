import { useEffect, useRef } from "preact/hooks";
import { StreamingMarkdown } from "../render/streaming";

// Markdown from the model or a file, rendered through the sanitising renderer. While `streaming` the text only
// grows and is rendered block by block at most once per frame; a finished text is rendered at once.
export function MarkdownView({ text, streaming = false }: { text: string; streaming?: boolean }) {
  const box = useRef<HTMLDivElement>(null);
  const renderer = useRef<StreamingMarkdown | null>(null);
  useEffect(() => {
    if (!box.current) return;
    if (!renderer.current) renderer.current = new StreamingMarkdown(box.current);
    renderer.current.set(text);
    if (!streaming) renderer.current.flush();
  }, [text, streaming]);
  return <div class="markdown" ref={box} />;
}
