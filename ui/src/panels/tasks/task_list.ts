// The Tasks panel's list: the core's order, the tree built from it, the status cycle, and how a task-update event
// changes the list.

import type { Task } from "../../clients/tasks";
import type { Transport, Unlisten } from "../../transport";

export const STATUS_CYCLE = ["pending", "in_progress", "completed", "skipped"] as const;

export function nextStatus(status: string): string {
  const at = STATUS_CYCLE.indexOf(status as (typeof STATUS_CYCLE)[number]);
  return STATUS_CYCLE[(at + 1) % STATUS_CYCLE.length];
}

// Drawn with the interface's own icons: no emoji font can be counted on.
export function statusIcon(status: string): "progress" | "done" | "skip" | "circle" {
  return status === "in_progress" ? "progress" : status === "completed" ? "done" : status === "skipped" ? "skip" : "circle";
}

// Byte order of the texts, as the core sorts: parent id (roots as ""), then order index, then creation time.
function compareText(a: string, b: string) {
  return a < b ? -1 : a > b ? 1 : 0;
}

export function sortTasks(tasks: Task[]): Task[] {
  return [...tasks].sort(
    (a, b) => compareText(a.parentId ?? "", b.parentId ?? "") || a.orderIndex - b.orderIndex || a.createdAt - b.createdAt,
  );
}

export interface TaskRow {
  task: Task;
  depth: number;
}

// Depth-first from the roots, each task followed by its subtree. A task whose parent is not in the list is shown
// as a root, so nothing of the chat is hidden.
export function treeRows(tasks: Task[]): TaskRow[] {
  const ids = new Set(tasks.map((task) => task.id));
  const children = new Map<string, Task[]>();
  const roots: Task[] = [];
  for (const task of tasks) {
    if (task.parentId && ids.has(task.parentId)) children.set(task.parentId, [...(children.get(task.parentId) ?? []), task]);
    else roots.push(task);
  }
  const rows: TaskRow[] = [];
  const seen = new Set<string>();
  const walk = (list: Task[], depth: number) => {
    for (const task of list) {
      if (seen.has(task.id)) continue;
      seen.add(task.id);
      rows.push({ task, depth });
      walk(children.get(task.id) ?? [], depth + 1);
    }
  };
  walk(roots, 0);
  return rows;
}

const RELOADING = new Set(["exported", "cleared_by_status", "immune_cleaned", "reparented", "cleared"]);

export interface TaskUpdate {
  chat_id: string;
  action: string;
  task: Task | null;
}

// The list after a task update: null when it has to be read again (a whole-list change, or a change that does not
// carry its task, as a deletion by the model never does).
export function applyUpdate(tasks: Task[], update: TaskUpdate): Task[] | null {
  if (RELOADING.has(update.action) || !update.task) return null;
  const carried = update.task;
  if (update.action === "deleted") {
    const gone = subtree(tasks, carried.id);
    return tasks.filter((task) => !gone.has(task.id));
  }
  return sortTasks([...tasks.filter((task) => task.id !== carried.id), carried]);
}

// Every id of the subtree under `id` (itself included): what a deletion removes.
export function subtree(tasks: Task[], id: string): Set<string> {
  const gone = new Set([id]);
  let grew = true;
  while (grew) {
    grew = false;
    for (const task of tasks)
      if (task.parentId && gone.has(task.parentId) && !gone.has(task.id)) {
        gone.add(task.id);
        grew = true;
      }
  }
  return gone;
}

// Follows a chat's task updates: each changes the list in place (`change`), or, when it cannot (a whole-list change,
// no list yet), the list is read again (`load`).
export function followTaskUpdates(transport: Transport, chatId: string,
                                  change: (apply: (tasks: Task[] | null) => Task[] | null) => void, load: () => void): Promise<Unlisten> {
  return transport.listen("agent-event", (event) => {
    if (event.type !== "taskUpdate" || event.payload.chat_id !== chatId) return;
    // The event's folder sits below the tasks', so the core's type of the task it carries is any JSON: it is the
    // task record the task commands answer with.
    const update: TaskUpdate = { ...event.payload, task: (event.payload.task ?? null) as Task | null };
    let reload = false;
    change((current) => {
      const next = current && applyUpdate(current, update);
      if (!next) reload = true;
      return next ?? current;
    });
    if (reload) load();
  });
}
