// The git panel: the repository of the workspace folder of the chat it follows. Branch and distance to the upstream,
// the changed files with their status words (stage, unstage, discard each; stage or unstage all), the selected
// file's diff, a commit form, branches (check out, create), stashes (push, pop, apply, drop) and the recent log.
// Every action refreshes the whole view; a failure shows the core's own text.

import { useCallback, useEffect, useMemo, useState } from "preact/hooks";
import type { PanelProps } from "../panel_props";
import { plural } from "../format";
import { canStage, canUnstage, chatWorkspacePath, GitClient, type GitFileStatus, type GitSnapshot } from "./git_client";

type State = { kind: "loading" } | { kind: "no-folder" } | { kind: "no-repo"; path: string } | { kind: "repo"; snapshot: GitSnapshot };

interface Selected {
  path: string;
  staged: boolean;
  diff: string;
}

function DiffView({ text, testId }: { text: string; testId: string }) {
  if (!text) return <p class="note" data-testid={testId}>No differences.</p>;
  return <pre class="json-view git-diff" data-testid={testId}>{text}</pre>;
}

export function GitPanel({ transport, chatId, attempt }: PanelProps) {
  const [path, setPath] = useState<string | null>(null);
  const [state, setState] = useState<State>({ kind: "loading" });
  const [selected, setSelected] = useState<Selected | null>(null);
  const [message, setMessage] = useState("");
  const [committed, setCommitted] = useState("");
  const [newBranch, setNewBranch] = useState("");
  const [stashMessage, setStashMessage] = useState("");
  const client = useMemo(() => (path ? new GitClient(transport, path) : null), [transport, path]);

  useEffect(() => {
    attempt(async () => setPath(await chatWorkspacePath(transport, chatId)));
  }, [attempt, transport, chatId]);

  // The repository's state read again; the file `shown` gets its diff anew, or goes when it no longer changed.
  const show = useCallback(async (git: GitClient, shown: Selected | null) => {
    if (!(await git.isRepo())) {
      setState({ kind: "no-repo", path: git.path });
      return;
    }
    const snapshot = await git.snapshot();
    setState({ kind: "repo", snapshot });
    if (shown) {
      const still = snapshot.status.files.find((file) => file.path === shown.path);
      setSelected(still ? { ...shown, diff: await git.diffFile(shown.path, shown.staged) } : null);
    }
  }, []);
  const refresh = async () => {
    if (client) await show(client, selected);
  };

  // Another repository: nothing of the last one stays chosen.
  useEffect(() => {
    setSelected(null);
    if (path === "") setState({ kind: "no-folder" });
    else if (client) attempt(() => show(client, null));
  }, [attempt, client, path, show]);

  // Runs an action, then refreshes whether it worked or not (a half-done action still changed the tree).
  const act = (work: (git: GitClient) => Promise<unknown>) =>
    attempt(async () => {
      if (!client) return;
      try {
        await work(client);
      } finally {
        await refresh();
      }
    });

  const select = (file: GitFileStatus) =>
    attempt(async () => {
      if (!client) return;
      const staged = canUnstage(file.code) && !canStage(file.code);
      setSelected({ path: file.path, staged, diff: await client.diffFile(file.path, staged) });
    });

  const discard = (file: GitFileStatus) => {
    const what = file.code === "??" ? `The untracked file ${file.path} will be deleted.` : `The changes to ${file.path} will be thrown away.`;
    if (confirm(`${what} This cannot be undone.`)) void act((git) => git.discard(file.path));
  };

  const commit = () =>
    act(async (git) => {
      const result = await git.commit(message);
      setMessage("");
      setCommitted(`Committed ${result.shortSha}: ${plural(result.filesChanged, "file")} changed, ${plural(result.insertions, "insertion")}(+), ${plural(result.deletions, "deletion")}(-)`);
    });

  if (state.kind === "loading") return null;
  if (state.kind === "no-folder") return <p class="empty">This chat has no workspace folder. Pick a workspace profile for it in the main window.</p>;
  if (state.kind === "no-repo")
    return (
      <p class="empty" data-testid="git-no-repo">
        {state.path} is not a git repository.
      </p>
    );

  const { status, unstaged, staged, branches, log, stashes } = state.snapshot;
  return (
    <div class="git-panel">
      <div class="toolbar">
        <span class="branch" data-testid="git-current-branch">{status.currentBranch ?? "(no branch)"}</span>
        <span class="note" data-testid="git-sync">
          {status.ahead} ahead, {status.behind} behind
        </span>
        <button onClick={() => attempt(refresh)}>Refresh</button>
      </div>

      <h2 class="section">Changes</h2>
      <div class="toolbar">
        <button onClick={() => act((git) => git.stageAll())} disabled={!status.hasChanges}>Stage all</button>
        <button onClick={() => act((git) => git.unstageAll())} disabled={!status.files.some((f) => canUnstage(f.code))}>Unstage all</button>
      </div>
      {status.files.length === 0 ? (
        <p class="note" data-testid="git-clean">No changes.</p>
      ) : (
        <table class="grid" data-testid="git-files">
          <tbody>
            {status.files.map((file) => (
              <tr key={file.path} class={selected?.path === file.path ? "current" : ""} data-testid="git-file">
                <td class="git-word">{file.status}</td>
                <td>
                  <button class="link" onClick={() => select(file)} title={`Code "${file.code}"`}>{file.path}</button>
                </td>
                <td class="actions">
                  {canStage(file.code) && <button onClick={() => act((git) => git.stage(file.path))}>Stage</button>}
                  {canUnstage(file.code) && <button onClick={() => act((git) => git.unstage(file.path))}>Unstage</button>}
                  <button class="danger" onClick={() => discard(file)}>Discard</button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {selected && (
        <>
          <h2 class="section">
            {selected.path} ({selected.staged ? "staged" : "unstaged"})
          </h2>
          <DiffView text={selected.diff} testId="git-file-diff" />
        </>
      )}
      <details>
        <summary>Unstaged diff</summary>
        <DiffView text={unstaged} testId="git-unstaged" />
      </details>
      <details>
        <summary>Staged diff</summary>
        <DiffView text={staged} testId="git-staged" />
      </details>

      <h2 class="section">Commit</h2>
      <textarea
        class="git-message"
        aria-label="Commit message"
        rows={3}
        value={message}
        onInput={(e) => setMessage((e.target as HTMLTextAreaElement).value)}
      />
      <div class="toolbar">
        <button onClick={commit} disabled={!message.trim()}>Commit</button>
        {committed && <span class="note" data-testid="git-committed">{committed}</span>}
      </div>

      <h2 class="section">Branches</h2>
      <ul class="cards" data-testid="git-branches">
        {branches.map((branch) => (
          <li key={branch.name} class="card git-row">
            <span class={branch.isCurrent ? "role" : ""}>{branch.name}</span>
            {branch.upstream && <span class="flag">{branch.upstream}</span>}
            {branch.isMerged && !branch.isCurrent && <span class="flag">merged</span>}
            {!branch.isCurrent && <button onClick={() => act((git) => git.checkout(branch.name))}>Check out</button>}
          </li>
        ))}
      </ul>
      <div class="toolbar">
        <input aria-label="New branch name" value={newBranch} onInput={(e) => setNewBranch((e.target as HTMLInputElement).value)} />
        <button
          disabled={!newBranch.trim()}
          onClick={() => act(async (git) => { await git.createBranch(newBranch); setNewBranch(""); })}
        >
          Create branch
        </button>
      </div>

      <h2 class="section">Stashes</h2>
      <div class="toolbar">
        <input aria-label="Stash message" placeholder="Message (optional)" value={stashMessage} onInput={(e) => setStashMessage((e.target as HTMLInputElement).value)} />
        <button onClick={() => act(async (git) => { await git.stashPush(stashMessage); setStashMessage(""); })}>Stash changes</button>
      </div>
      <ul class="cards" data-testid="git-stashes">
        {stashes.map((stash) => (
          <li key={stash.refName} class="card git-row">
            <span class="note">{stash.refName}</span>
            <span>{stash.branch && `${stash.branch}: `}{stash.message}</span>
            <button onClick={() => act((git) => git.stashPop(stash.refName))}>Pop</button>
            <button onClick={() => act((git) => git.stashApply(stash.refName))}>Apply</button>
            <button class="danger" onClick={() => act((git) => git.stashDrop(stash.refName))}>Drop</button>
          </li>
        ))}
      </ul>

      <h2 class="section">History</h2>
      <table class="grid" data-testid="git-log">
        <tbody>
          {log.map((commit) => (
            <tr key={commit.sha} data-testid="git-commit">
              <td class="git-sha">{commit.shortSha}</td>
              <td class="git-subject">{commit.subject}</td>
              <td class="note">{commit.author}</td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}
