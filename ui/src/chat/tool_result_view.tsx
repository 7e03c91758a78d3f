import { parseListing, parseSavedScript, parseUnifiedDiff, type Listing } from "../render/file_results";

// Results of the file tools shown as what they are. Every piece of file text goes in as a text node, never as
// markup, so a line holding HTML stays inert. A listing's line codes are the model's handles for editing by line:
// a person sees them on the line number's tooltip only.

const DIFF_TOOLS = new Set(["write_file", "patch_file", "patch_file_by_line", "bulk_patch_file", "patch_saved_python", "diff_files"]);
const MARKS = { context: " ", removed: "-", added: "+" } as const;

function DiffView({ text }: { text: string }) {
  const hunks = parseUnifiedDiff(text);
  if (hunks === null) return null;
  if (hunks.length === 0) return <p class="diff-empty" data-testid="diff-view">No change</p>;
  return (
    <div class="diff-view" data-testid="diff-view">
      {hunks.map((hunk, index) => (
        <div class="diff-hunk" data-testid="diff-hunk" key={index}>
          <div class="diff-hunk-header">{hunk.header}</div>
          {hunk.lines.map((line, row) => (
            <div class={`diff-line diff-${line.kind}`} data-testid={`diff-${line.kind}`} key={row}>
              <span class="diff-mark" aria-hidden="true">{MARKS[line.kind]}</span>
              <span class="diff-text">{line.text}</span>
              {line.noNewline && <span class="diff-note">No newline at end of file</span>}
            </div>
          ))}
        </div>
      ))}
    </div>
  );
}

function listingOf(name: string, text: string): Listing | null {
  if (name === "read_saved_python") return parseSavedScript(text);
  if (name === "read_file" || name === "tail_file") return parseListing(text, name === "read_file");
  return null;
}

function ListingView({ name, text }: { name: string; text: string }) {
  const listing = listingOf(name, text);
  if (listing === null) return null;
  return (
    <div class="file-listing" data-testid="file-listing">
      <div class="file-listing-header">{listing.header}</div>
      {listing.rows.map((row) => (
        <div class="file-row" key={row.number}>
          <span class="file-row-number" title={row.code !== null ? `Line code ${row.code}` : undefined}>{row.number}</span>
          <span class="file-row-text">{row.text}</span>
        </div>
      ))}
    </div>
  );
}

// The special view of a file tool's result, or null when the tool or the text has no special form.
export function FileToolResult({ name, text }: { name: string; text: string }) {
  if (DIFF_TOOLS.has(name)) return <DiffView text={text} />;
  if (listingOf(name, text) !== null) return <ListingView name={name} text={text} />;
  return null;
}

export function hasFileView(name: string, text: string): boolean {
  if (DIFF_TOOLS.has(name)) return parseUnifiedDiff(text) !== null;
  return listingOf(name, text) !== null;
}

// The text a tool step's special view shows: the result itself when it is a text, the "diff" of a diff_files record;
// null for any other result.
export function fileViewText(name: string, result: unknown): string | null {
  if (typeof result === "string") return result;
  if (name === "diff_files" && typeof result === "object" && result !== null) {
    const diff = (result as { diff?: unknown }).diff;
    if (typeof diff === "string") return diff;
  }
  return null;
}
