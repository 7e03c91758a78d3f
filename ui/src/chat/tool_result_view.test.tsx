import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { TaskLine, taskOf } from "./tool_result_view";

let root: HTMLDivElement;
beforeEach(() => {
  root = document.createElement("div");
  document.body.append(root);
});
afterEach(() => {
  render(null, root);
  root.remove();
});

const record = { id: "t2", chatId: "c", parentId: "t1", title: "Write the test", description: null, status: "pending", orderIndex: 0,
                 createdAt: 1, updatedAt: 1, completedAt: null, isImmune: false, skipReason: null };

describe("a task step's task as a checklist line", () => {
  it("reads the task tools' record, stored as text or as itself, and nothing else", () => {
    expect(taskOf(JSON.stringify(record))?.title).toBe("Write the test");
    expect(taskOf(record)?.id).toBe("t2");
    expect(taskOf("Tasks (1):\n [○] Write the test (t2)")).toBeNull();
    expect(taskOf('{"message": "done"}')).toBeNull();
  });

  it.each([
    ["a sub-task of a task the answer made", record, new Map([["t1", "Fix the pointer"]]), "Write the test · To do · under “Fix the pointer”"],
    ["a sub-task of a task made elsewhere", record, new Map(), "Write the test · To do · a sub-task"],
    ["a skipped task with its reason", { ...record, parentId: null, status: "skipped", skipReason: "Covered already" }, new Map(),
     "Write the test · Skipped · Covered already"],
  ])("%s", (_case, task, titles, shown) => {
    act(() => render(<TaskLine task={taskOf(task)!} titles={titles} />, root));
    const parts = [...root.querySelectorAll(".task-line > span:not(.task-mark)")].map((part) => part.textContent);
    expect(parts.join(" · ")).toBe(shown);
    for (const key of ["chatId", "isImmune", "orderIndex", "skipReason"]) expect(root.textContent).not.toContain(key);
  });
});
