// The tool panels: each is a window of its own in the desktop (its label is the window label and its route), with
// the title of its View-menu item and its initial size in logical pixels.

export interface PanelRow {
  panel: string;
  label: string;
  title: string;
  width: number;
  height: number;
  menuId: string;
}

export const PANELS: readonly PanelRow[] = [
  { panel: "task", label: "task-window", title: "Tasks", width: 420, height: 640, menuId: "panel_tasks" },
  { panel: "trash", label: "trash-window", title: "Trash", width: 480, height: 600, menuId: "panel_trash" },
  { panel: "tools", label: "tools-window", title: "Tools", width: 420, height: 600, menuId: "panel_tools" },
  { panel: "storage", label: "storage-window", title: "Storage", width: 480, height: 600, menuId: "panel_storage" },
  { panel: "watcher", label: "watcher-window", title: "Watcher", width: 480, height: 600, menuId: "panel_watcher" },
  { panel: "checkpoint", label: "checkpoint-window", title: "Checkpoints", width: 520, height: 640, menuId: "panel_checkpoints" },
  { panel: "flowchart", label: "flowchart-window", title: "Flowchart", width: 960, height: 800, menuId: "panel_flowchart" },
  { panel: "metadata", label: "metadata-window", title: "Message Metadata", width: 600, height: 720, menuId: "panel_metadata" },
  { panel: "cost-analytics", label: "cost-analytics-window", title: "Cost Analytics", width: 960, height: 800, menuId: "panel_cost_analytics" },
  { panel: "api-keys", label: "api-keys-window", title: "Manage API Keys", width: 480, height: 600, menuId: "panel_api_keys" },
  { panel: "model-comparison", label: "model-comparison-window", title: "Model Comparison", width: 800, height: 720, menuId: "panel_model_comparison" },
  { panel: "git", label: "git-window", title: "Git", width: 720, height: 760, menuId: "panel_git" },
];

// A panel's row by its label or its short name, as the window commands accept either.
export function findPanel(name: string): PanelRow | undefined {
  return PANELS.find((row) => row.label === name || row.panel === name);
}
