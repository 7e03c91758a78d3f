// The semantic index and the workspace watchers, for the Watcher panel.

import { call } from "../commands";
import type { Transport } from "../transport";
import type { WatcherLogLine, WorkspaceProfile } from "@morvane/commands";

export interface SearchHit {
  path: string;
  score: number;
  preview: string;
}

// One "watcher-log" event. The indexing of a whole workspace reports each file it took as "indexed" with the
// chunks it stored.
export type WatcherLog = WatcherLogLine;

export type ProfileSummary = WorkspaceProfile;

export class SemanticClient {
  constructor(private readonly transport: Transport) {}

  watched() {
    return call(this.transport, "get_active_watchers");
  }
  // The watched workspaces with files waiting for another try after a failure that may pass.
  indexStatus() {
    return call(this.transport, "get_index_status");
  }
  profiles() {
    return call(this.transport, "get_workspace_profiles");
  }
  index(workspaceId: number) {
    return call(this.transport, "initial_indexing", { workspaceId });
  }
  clear(workspaceId: number) {
    return call(this.transport, "clear_workspace_cache", { workspaceId });
  }
  reset() {
    return call(this.transport, "nuke_semantic_data");
  }
  // The core answers the hits as JSON text.
  async search(query: string, workspaceId: number): Promise<SearchHit[]> {
    const text = await call(this.transport, "semantic_search", { query, workspaceId });
    return JSON.parse(text) as SearchHit[];
  }
}
