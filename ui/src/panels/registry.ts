// The view of each panel route, loaded on demand (each panel is a part of its own in the build). A panel that is not
// listed here shows that it is not available yet. Add a panel: one row, pointing at its folder under panels/.

import type { FunctionComponent } from "preact";
import type { PanelProps } from "./panel_props";

export interface PanelEntry {
  load(): Promise<FunctionComponent<PanelProps>>;
  // The panel has nothing to show without a chat.
  needsChat: boolean;
}

export const PANEL_VIEWS: Readonly<Record<string, PanelEntry>> = {
  "task-window": { needsChat: true, load: () => import("./tasks/task_panel").then((m) => m.TaskPanel) },
  "trash-window": { needsChat: true, load: () => import("./trash/trash_panel").then((m) => m.TrashPanel) },
  "storage-window": { needsChat: false, load: () => import("./storage/storage_panel").then((m) => m.StoragePanel) },
  "checkpoint-window": { needsChat: true, load: () => import("./checkpoints/checkpoints_panel").then((m) => m.CheckpointsPanel) },
  "flowchart-window": { needsChat: true, load: () => import("./flowchart/flowchart_panel").then((m) => m.FlowchartPanel) },
  "metadata-window": { needsChat: true, load: () => import("./metadata/metadata_panel").then((m) => m.MetadataPanel) },
  "api-keys-window": { needsChat: false, load: () => import("./api_keys/api_keys_panel").then((m) => m.ApiKeysPanel) },
  "model-comparison-window": { needsChat: false, load: () => import("./model_comparison/model_comparison_panel").then((m) => m.ModelComparisonPanel) },
  "cost-analytics-window": { needsChat: false, load: () => import("./cost_analytics/cost_panel").then((m) => m.CostPanel) },
  "git-window": { needsChat: true, load: () => import("./git/git_panel").then((m) => m.GitPanel) },
  "watcher-window": { needsChat: false, load: () => import("./watcher/watcher_panel").then((m) => m.WatcherPanel) },
  "tools-window": { needsChat: false, load: () => import("./tools/tools_panel").then((m) => m.ToolsPanel) },
};
