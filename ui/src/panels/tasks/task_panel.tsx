// The chat's task list: the tree with each task's status icon; add (with a parent), edit, delete; a click on the
// icon moves the task to the next status (entering "skipped" asks for the reason the core requires); "Clear Done",
// "Clear All Tasks" and "Export" to task.md in the chat's workspace folder. The list follows the task updates of
// runs and of other windows.

import { call } from "../../commands";
import { useCallback, useEffect, useMemo, useState } from "preact/hooks";
import { TasksClient, type Task } from "../../clients/tasks";
import { chatProfileId } from "../../workspace/chat_workspace";
import "./task_panel.css";
import type { PanelProps } from "../panel_props";
import { followTaskUpdates, nextStatus, sortTasks, statusIcon, subtree, treeRows } from "./task_list";
import { Icon } from "../../icons/icons";

function TaskEditor({ task, onSave, onCancel }: { task: Task; onSave(title: string, description: string): void; onCancel(): void }) {
  const [title, setTitle] = useState(task.title);
  const [description, setDescription] = useState(task.description ?? "");
  return (
    <form class="task-editor" onSubmit={(e) => {
      e.preventDefault();
      onSave(title, description);
    }}>
      <input aria-label="Task title" value={title} onInput={(e) => setTitle((e.target as HTMLInputElement).value)} />
      <textarea aria-label="Task description" value={description} onInput={(e) => setDescription((e.target as HTMLTextAreaElement).value)} />
      <div class="actions">
        <button type="submit">Save</button>
        <button type="button" onClick={onCancel}>Cancel</button>
      </div>
    </form>
  );
}

export function TaskPanel({ transport, chatId, attempt }: PanelProps) {
  const client = useMemo(() => new TasksClient(transport), [transport]);
  const [tasks, setTasks] = useState<Task[] | null>(null);
  const [editing, setEditing] = useState<string | null>(null);
  const [title, setTitle] = useState("");
  const [description, setDescription] = useState("");
  const [parent, setParent] = useState("");
  const [note, setNote] = useState("");
  const load = useCallback(() => attempt(async () => setTasks(await client.list(chatId))), [attempt, client, chatId]);

  useEffect(() => {
    load();
    const stop = followTaskUpdates(transport, chatId, setTasks, load);
    return () => void stop.then((unlisten) => unlisten());
  }, [transport, chatId, load]);

  const put = (task: Task) => setTasks((current) => sortTasks([...(current ?? []).filter((t) => t.id !== task.id), task]));

  const add = async (e: Event) => {
    e.preventDefault();
    if (!title.trim()) return;
    const made = await attempt(() => client.create(chatId, title, description.trim() ? description : null, parent || null));
    if (!made) return;
    put(made);
    setTitle("");
    setDescription("");
  };

  const cycle = async (task: Task) => {
    const status = nextStatus(task.status);
    let reason: string | null = null;
    if (status === "skipped") {
      reason = prompt(`Why is “${task.title}” skipped?`);
      if (reason === null) return;
    }
    const changed = await attempt(() => client.setStatus(task.id, status, reason));
    if (changed) put(changed);
  };

  const remove = async (task: Task) => {
    if ((await attempt(() => client.remove(task.id))) === undefined) return;
    const gone = subtree(tasks ?? [], task.id);
    setTasks((current) => (current ?? []).filter((t) => !gone.has(t.id)));
  };

  const save = async (task: Task, newTitle: string, newDescription: string) => {
    const changed = await attempt(() => client.update(task.id, newTitle, newDescription));
    if (!changed) return;
    put(changed);
    setEditing(null);
  };

  const bulk = async (work: () => Promise<{ message: string }>) => {
    const done = await attempt(work);
    if (done) setNote(done.message);
    load();
  };

  // The chat's workspace folder, so the file lands there and not in the program's own folder.
  const workspaceFolder = async (): Promise<string | null> => {
    const chats = await call(transport, "get_chat_summaries");
    const id = chatProfileId(chats.find((chat) => chat.id === chatId));
    if (id == null) return null;
    const profiles = await call(transport, "get_workspace_profiles");
    return profiles.find((profile) => profile.id === id)?.path ?? null;
  };

  if (tasks === null) return null;
  const rows = treeRows(tasks);
  return (
    <div class="tasks" data-testid="tasks">
      <form class="task-add" onSubmit={add}>
        <input aria-label="New task title" placeholder="New task" value={title} onInput={(e) => setTitle((e.target as HTMLInputElement).value)} />
        <input aria-label="New task description" placeholder="Description (optional)" value={description} onInput={(e) => setDescription((e.target as HTMLInputElement).value)} />
        <select aria-label="Parent task" value={parent} onChange={(e) => setParent((e.target as HTMLSelectElement).value)}>
          <option value="">No parent</option>
          {rows.map(({ task, depth }) => <option key={task.id} value={task.id}>{"  ".repeat(depth) + task.title}</option>)}
        </select>
        <button type="submit" disabled={!title.trim()}>Add</button>
      </form>
      <div class="toolbar">
        <button onClick={() => bulk(() => client.clearDone(chatId))}>Clear Done</button>
        <button class="danger" onClick={() => {
          if (confirm("Every task of this chat except the Autopilot task will be deleted.")) bulk(() => client.clearAll(chatId));
        }}>Clear All Tasks</button>
        <button onClick={() => bulk(async () => client.export(chatId, await workspaceFolder()))}>Export</button>
      </div>
      {note && <p class="note" data-testid="tasks-note">{note}</p>}
      {rows.length === 0 ? (
        <p class="empty">No tasks yet. Tasks added here or by the model during a run appear in this list.</p>
      ) : (
        <ul class="task-tree">
          {rows.map(({ task, depth }) => (
            <li key={task.id} class={`task ${task.status}`} data-testid="task" data-status={task.status} style={{ paddingLeft: `${depth * 1.25}rem` }}>
              {editing === task.id ? (
                <TaskEditor task={task} onSave={(t, d) => save(task, t, d)} onCancel={() => setEditing(null)} />
              ) : (
                <>
                  <button class="task-status" aria-label={`Status of ${task.title}: ${task.status}`} title={task.isImmune ? "The Autopilot task keeps its status" : "Next status"} onClick={() => cycle(task)}>
                    <Icon name={statusIcon(task.status)} />
                  </button>
                  <span class="task-title">{task.title}</span>
                  {task.description && <span class="task-description">{task.description}</span>}
                  {task.skipReason && <span class="task-reason">{task.skipReason}</span>}
                  <span class="actions">
                    <button onClick={() => setEditing(task.id)} aria-label={`Edit ${task.title}`}>Edit</button>
                    <button class="danger" onClick={() => remove(task)} aria-label={`Delete ${task.title}`}>Delete</button>
                  </span>
                </>
              )}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
