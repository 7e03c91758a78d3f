import { Icon } from "../icons/icons";
import { statusIcon } from "../panels/tasks/task_list";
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

// A task as the task tools answer it, read from the stored result (a JSON text or the record itself); null for any
// other result.
export interface TaskShown {
  id: string;
  title: string;
  status: string;
  description?: string | null;
  parentId?: string | null;
  skipReason?: string | null;
}

export function taskOf(result: unknown): TaskShown | null {
  let value = result;
  if (typeof result === "string") {
    if (!result.trimStart().startsWith("{")) return null;
    try {
      value = JSON.parse(result);
    } catch {
      return null;
    }
  }
  if (typeof value !== "object" || value === null) return null;
  const task = value as Record<string, unknown>;
  if (typeof task.id !== "string" || typeof task.title !== "string" || typeof task.status !== "string") return null;
  return task as unknown as TaskShown;
}

const TASK_STATES: Record<string, string> = { pending: "To do", in_progress: "In progress", completed: "Done", skipped: "Skipped" };

// A task as a line of the checklist: its state's mark, its title, its state, what it waits on (the task it belongs
// under) or why it was skipped, and its description below. `titles` names the tasks the answer knows by id.
export function TaskLine({ task, titles }: { task: TaskShown; titles: ReadonlyMap<string, string> }) {
  const parent = task.parentId ? titles.get(task.parentId) : undefined;
  return (
    <div class={`task-line ${task.status}`} data-testid="task-line">
      <span class="task-mark" aria-hidden="true"><Icon name={statusIcon(task.status)} /></span>
      <span class="task-line-title">{task.title}</span>
      <span class="task-line-state">{TASK_STATES[task.status] ?? task.status.replace(/_/g, " ")}</span>
      {task.parentId && <span class="task-line-under">{parent ? `under “${parent}”` : "a sub-task"}</span>}
      {task.status === "skipped" && task.skipReason && <span class="task-line-under">{task.skipReason}</span>}
      {task.description && <span class="task-line-description">{task.description}</span>}
    </div>
  );
}
