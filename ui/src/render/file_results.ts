// Reading the texts the file tools answer with, so a tool step can show them as what they are: a unified diff
// (write_file, the patches, diff_files) or a numbered listing with line codes (read_file, tail_file, and
// read_saved_python, whose summary block follows its rows). A text that does not
// have the expected shape gives null and is shown as plain text.

export type DiffLineKind = "context" | "removed" | "added";
export interface DiffLine {
  kind: DiffLineKind;
  text: string;
  // The line was the last of its text and had no line feed.
  noNewline: boolean;
}
export interface DiffHunk {
  header: string;
  lines: DiffLine[];
}

const NO_NEWLINE = "\\ No newline at end of file";

// The hunks of a unified diff; [] for the empty diff (no change); null when the text is not a diff.
export function parseUnifiedDiff(text: string): DiffHunk[] | null {
  if (text === "") return [];
  const lines = text.split("\n");
  if (lines.at(-1) === "") lines.pop();
  if (lines.length < 3 || !lines[0].startsWith("--- ") || !lines[1].startsWith("+++ ")) return null;
  const hunks: DiffHunk[] = [];
  for (const line of lines.slice(2)) {
    if (line.startsWith("@@ ")) {
      hunks.push({ header: line, lines: [] });
      continue;
    }
    const hunk = hunks.at(-1);
    if (!hunk) return null;
    if (line === NO_NEWLINE) {
      const last = hunk.lines.at(-1);
      if (!last) return null;
      last.noNewline = true;
      continue;
    }
    const kind = ({ " ": "context", "-": "removed", "+": "added" } as const)[line[0] as " " | "-" | "+"];
    if (!kind) return null;
    hunk.lines.push({ kind, text: line.slice(1), noNewline: false });
  }
  return hunks.length ? hunks : null;
}

export interface ListingRow {
  number: number;
  code: string | null;
  text: string;
}
export interface Listing {
  header: string;
  rows: ListingRow[];
}

// read_file's "N | code | text" rows, or tail_file's "N | text" rows, under their "--- File: ... ---" header.
export function parseListing(text: string, withCodes: boolean): Listing | null {
  const lines = text.split("\n");
  if (lines.at(-1) === "") lines.pop();
  const header = lines.shift();
  if (header === undefined || !header.startsWith("--- File: ") || !header.endsWith(" ---")) return null;
  const row = withCodes ? /^(\d+) \| ([0-9a-f]{1,8}) \| (.*)$/s : /^(\d+) \| (.*)$/s;
  const rows: ListingRow[] = [];
  for (const line of lines) {
    const match = row.exec(line);
    if (!match) return null;
    rows.push(
      withCodes
        ? { number: Number(match[1]), code: match[2], text: match[3] }
        : { number: Number(match[1]), code: null, text: match[2] },
    );
  }
  return { header, rows };
}

const CODED_ROW = /^(\d+) \| ([0-9a-f]{1,8}) \| (.*)$/s;
const SAVED_SCRIPT = "--- Saved Python: ";

// read_saved_python's "N | code | text" rows, then an empty line and its "--- Saved Python: name ---" summary block,
// which becomes the header (its lines joined with " · ").
export function parseSavedScript(text: string): Listing | null {
  const lines = text.split("\n");
  if (lines.at(-1) === "") lines.pop();
  let start = lines.length - 1;
  while (start > 0 && !(lines[start].startsWith(SAVED_SCRIPT) && lines[start - 1] === "")) start -= 1;
  if (start < 1) return null;
  const rows: ListingRow[] = [];
  for (const line of lines.slice(0, start - 1)) {
    const match = CODED_ROW.exec(line);
    if (!match) return null;
    rows.push({ number: Number(match[1]), code: match[2], text: match[3] });
  }
  return { header: lines.slice(start).join(" · "), rows };
}
