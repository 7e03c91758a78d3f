// The git commands of the panel, on the folder it shows, with the core's records.

import { call } from "../../commands";
import type { Transport } from "../../transport";
import { chatProfileId } from "../../workspace/chat_workspace";
import type { GitBranch, GitCommit, GitCommitResult, GitFileStatus, GitStash, GitStatus } from "@morvane/commands";

export type { GitBranch, GitCommit, GitCommitResult, GitFileStatus, GitStash, GitStatus };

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
    return call(this.transport, "git_is_repo", { path: this.path });
  }

  // The panel's other reads, asked together once the folder is known to be a repository.
  async snapshot(): Promise<GitSnapshot> {
    const path = this.path;
    const [status, unstaged, staged, branches, log, stashes] = await Promise.all([
      call(this.transport, "git_status", { path }),
      call(this.transport, "git_diff", { path, staged: false }),
      call(this.transport, "git_diff", { path, staged: true }),
      call(this.transport, "git_branches", { path }),
      call(this.transport, "git_log", { path, limit: 50 }),
      call(this.transport, "git_stash_list", { path }),
    ]);
    return { status, unstaged, staged, branches, log, stashes };
  }

  diffFile(file: string, staged: boolean) {
    return call(this.transport, "git_diff_file", { path: this.path, file, staged });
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
    return call(this.transport, "git_commit", { path: this.path, message });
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
  const chats = await call(transport, "get_chat_summaries");
  const profileId = chatProfileId(chats.find((chat) => chat.id === chatId));
  if (profileId == null) return "";
  const profiles = await call(transport, "get_workspace_profiles");
  return profiles.find((profile) => profile.id === profileId)?.path ?? "";
}
