// The open chat's plan in view above the message box: its tasks as one checklist, each ticking in place as a run
// (or a person, in the Tasks panel) changes it. Folded to one line ("Plan · 2 of 5 done") when the person folds it,
// or, until they open it, when every step is done and no answer runs; an answer starting opens it again. The immune task of Autopilot is the plan's frame, not a step
// of it: its children show as the plan's top level.

import { useCallback, useEffect, useMemo, useState } from "preact/hooks";
import { TasksClient, type Task } from "../clients/tasks";
import { Icon } from "../icons/icons";
import { followTaskUpdates, statusIcon, treeRows } from "../panels/tasks/task_list";
import type { Transport } from "../transport";

const STATES: Record<string, string> = { pending: "To do", in_progress: "In progress", completed: "Done", skipped: "Skipped" };

export function planCounts(tasks: Task[]): { done: number; total: number } {
  const steps = tasks.filter((task) => !task.isImmune);
  return { done: steps.filter((task) => task.status === "completed" || task.status === "skipped").length, total: steps.length };
}

export function PlanView({ transport, chatId, running }: { transport: Transport; chatId: string; running: boolean }) {
  const client = useMemo(() => new TasksClient(transport), [transport]);
  const [tasks, setTasks] = useState<Task[]>([]);
  // The person's own fold; null while they have not chosen since the chat opened or an answer started.
  const [chosen, setChosen] = useState<boolean | null>(null);
  const load = useCallback(() => {
    if (!chatId) return setTasks([]);
    client.list(chatId).then((list) => setTasks(list), () => undefined);
  }, [client, chatId]);

  useEffect(() => {
    setTasks([]);
    load();
    const stop = followTaskUpdates(transport, chatId, (apply) => setTasks((current) => apply(current) ?? current), load);
    return () => void stop.then((unlisten) => unlisten());
  }, [transport, chatId, load]);
  useEffect(() => {
    setChosen(null);
  }, [running, chatId]);

  const steps = tasks.filter((task) => !task.isImmune);
  if (!steps.length) return null;
  const { done, total } = planCounts(tasks);
  const folded = chosen ?? (!running && done === total);
  const rows = treeRows(steps);
  return (
    <section class={folded ? "plan folded" : "plan"} aria-label="Plan" data-testid="plan">
      <button type="button" class="plan-header" aria-expanded={!folded} onClick={() => setChosen(!folded)}>
        <Icon name="chevronRight" size={14} />
        <span class="plan-title">Plan</span>
        <span class="plan-count" data-testid="plan-count">{done} of {total} done</span>
      </button>
      {!folded && (
        <ul class="plan-list" tabIndex={0} aria-label="Plan steps">
          {rows.map(({ task, depth }) => (
            <li key={task.id} class={`plan-step ${task.status}`} data-status={task.status} data-testid="plan-step" style={{ "--depth": depth }}>
              <span class="task-mark" role="img" aria-label={STATES[task.status] ?? task.status}><Icon name={statusIcon(task.status)} /></span>
              <span class="plan-step-title">{task.title}</span>
              {task.status === "skipped" && task.skipReason && <span class="plan-step-note">{task.skipReason}</span>}
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
