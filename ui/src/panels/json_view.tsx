// A JSON value as text (never as markup): folded behind a summary, searchable, copyable.

import { useMemo, useState } from "preact/hooks";

export function jsonText(value: unknown): string {
  if (typeof value === "string") return value;
  try {
    return JSON.stringify(value, null, 2) ?? String(value);
  } catch {
    return String(value);
  }
}

// The lines of `text` that hold `query` (case blind), with their line numbers; all lines when the query is empty.
export function matchingLines(text: string, query: string): { line: number; text: string }[] {
  const needle = query.trim().toLowerCase();
  return text.split("\n").flatMap((line, index) => (!needle || line.toLowerCase().includes(needle) ? [{ line: index + 1, text: line }] : []));
}

export function JsonView({ title, value, open = false }: { title: string; value: unknown; open?: boolean }) {
  const text = useMemo(() => jsonText(value), [value]);
  const [query, setQuery] = useState("");
  const [copied, setCopied] = useState(false);
  const lines = useMemo(() => (query.trim() ? matchingLines(text, query) : null), [text, query]);
  return (
    <details class="json" open={open} data-testid="json-view">
      <summary>
        {title} <span class="note">{text.length.toLocaleString("en-US")} characters</span>
      </summary>
      <div class="toolbar">
        <input type="search" aria-label={`Search ${title}`} placeholder="Search" value={query} onInput={(e) => setQuery((e.target as HTMLInputElement).value)} />
        <button
          onClick={() => navigator.clipboard?.writeText(text).then(() => {
            setCopied(true);
            setTimeout(() => setCopied(false), 1500);
          })}
        >
          {copied ? "Copied" : "Copy"}
        </button>
        {lines && <span class="note">{lines.length === 1 ? "1 matching line" : `${lines.length} matching lines`}</span>}
      </div>
      <pre class="json-view">{lines ? lines.map((l) => `${l.line}: ${l.text}`).join("\n") : text}</pre>
    </details>
  );
}
