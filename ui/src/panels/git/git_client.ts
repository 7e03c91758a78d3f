// The git commands of the panel, on the folder it shows, with the core's records.

import { call } from "../../commands";
import type { Transport } from "../../transport";
import { chatProfileId } from "../../workspace/chat_workspace";

export interface GitFileStatus {
  code: string;
  path: string;
  status: string;
}

export interface GitStatus {
  isRepo: boolean;
  currentBranch: string | null;
  files: GitFileStatus[];
  ahead: number;
  behind: number;
  hasChanges: boolean;
  repoRoot: string | null;
}

export interface GitCommit {
  sha: string;
  shortSha: string;
  subject: string;
  author: string;
  authorEmail: string;
  date: string;
}

export interface GitBranch {
  name: string;
  isCurrent: boolean;
  isMerged: boolean;
  upstream: string | null;
}

export interface GitStash {
  refName: string;
  branch: string;
  message: string;
}

export interface GitCommitResult {
  shortSha: string;
  message: string;
  filesChanged: number;
  insertions: number;
  deletions: number;
}

// Everything one refresh shows.
export interface GitSnapshot {
  status: GitStatus;
  unstaged: string;
  staged: string;
  branches: GitBranch[];
  log: GitCommit[];
  stashes: GitStash[];
}

// The index column of a short-status code holds a change that can be unstaged; the work-tree column (or an untracked
// file) one that can be staged.
export function canUnstage(code: string): boolean {
  return code.length === 2 && code[0] !== " " && code[0] !== "?" && code[0] !== "!";
}
export function canStage(code: string): boolean {
  return code === "??" || (code.length === 2 && code[1] !== " " && code[1] !== "!");
}

export class GitClient {
  constructor(private readonly transport: Transport, readonly path: string) {}

  isRepo() {
    return call(this.transport, "git_is_repo", { path: this.path }) as Promise<boolean>;
  }

  // The panel's other reads, asked together once the folder is known to be a repository.
  async snapshot(): Promise<GitSnapshot> {
    const path = this.path;
    const [status, unstaged, staged, branches, log, stashes] = await Promise.all([
      call(this.transport, "git_status", { path }) as Promise<GitStatus>,
      call(this.transport, "git_diff", { path, staged: false }) as Promise<string>,
      call(this.transport, "git_diff", { path, staged: true }) as Promise<string>,
      call(this.transport, "git_branches", { path }) as Promise<GitBranch[]>,
      call(this.transport, "git_log", { path, limit: 50 }) as Promise<GitCommit[]>,
      call(this.transport, "git_stash_list", { path }) as Promise<GitStash[]>,
    ]);
    return { status, unstaged, staged, branches, log, stashes };
  }

  diffFile(file: string, staged: boolean) {
    return call(this.transport, "git_diff_file", { path: this.path, file, staged }) as Promise<string>;
  }
  stage(file: string) {
    return call(this.transport, "git_stage_file", { path: this.path, file });
  }
  unstage(file: string) {
    return call(this.transport, "git_unstage_file", { path: this.path, file });
  }
  discard(file: string) {
    return call(this.transport, "git_discard_file", { path: this.path, file });
  }
  stageAll() {
    return call(this.transport, "git_stage_all", { path: this.path });
  }
  unstageAll() {
    return call(this.transport, "git_unstage_all", { path: this.path });
  }
  commit(message: string) {
    return call(this.transport, "git_commit", { path: this.path, message }) as Promise<GitCommitResult>;
  }
  checkout(branch: string) {
    return call(this.transport, "git_checkout_branch", { path: this.path, branch });
  }
  createBranch(name: string) {
    return call(this.transport, "git_create_branch", { path: this.path, name, fromBranch: null });
  }
  stashPush(message: string) {
    return call(this.transport, "git_stash_push", { path: this.path, message: message || null });
  }
  stashPop(refName: string) {
    return call(this.transport, "git_stash_pop", { path: this.path, refName });
  }
  stashApply(refName: string) {
    return call(this.transport, "git_stash_apply", { path: this.path, refName });
  }
  stashDrop(refName: string) {
    return call(this.transport, "git_stash_drop", { path: this.path, refName });
  }
}

// The workspace folder of a chat: the path of the workspace profile its record names; "" when it names none.
export async function chatWorkspacePath(transport: Transport, chatId: string): Promise<string> {
  const chats = (await call(transport, "get_chat_summaries")) as { id: string; workspaceProfileId?: unknown }[];
  const profileId = chatProfileId(chats.find((chat) => chat.id === chatId));
  if (profileId == null) return "";
  const profiles = (await call(transport, "get_workspace_profiles")) as { id: number; path: string }[];
  return profiles.find((profile) => profile.id === profileId)?.path ?? "";
}
