// @vitest-environment node
import { describe, expect, it } from "vitest";
import type { Task } from "../../clients/tasks";
import { applyUpdate, nextStatus, sortTasks, treeRows } from "./task_list";

const task = (id: string, parentId: string | null, orderIndex = 0, createdAt = 1, status = "pending"): Task => ({
  id, chatId: "c", parentId, title: id, description: null, status, orderIndex, createdAt, updatedAt: createdAt,
  completedAt: null, isImmune: false, skipReason: null,
});

describe("task list", () => {
  // Parents whose ids sort against their own positions; a child whose parent is gone stays visible.
  const list = sortTasks([task("b1", "p-b"), task("p-b", null), task("a2", "p-a", 1), task("p-a", null, 1),
    task("a1-late", "p-a", 0, 30), task("a1-early", "p-a", 0, 20), task("stray", "gone")]);

  it("keeps the core's order and shows each task with its subtree", () => {
    expect(list.map((t) => t.id)).toEqual(["p-b", "p-a", "stray", "a1-early", "a1-late", "a2", "b1"]);
    expect(treeRows(list).map(({ task, depth }) => `${depth}${task.id}`)).toEqual(
      ["0p-b", "1b1", "0p-a", "1a1-early", "1a1-late", "1a2", "0stray"]);
  });

  it.each([
    ["created", task("p-c", null, 2), ["p-b", "p-a", "p-c"]],
    ["status_changed", { ...task("p-a", null, 1), status: "completed" }, ["p-b", "p-a"]],
    ["deleted", task("p-a", null, 1), ["p-b"]],
  ])("%s changes the list in place", (action, carried, roots) => {
    const next = applyUpdate(list, { chat_id: "c", action, task: carried });
    expect(next?.filter((t) => t.parentId === null).map((t) => t.id)).toEqual(roots);
    if (action === "deleted") expect(next?.some((t) => t.parentId === "p-a")).toBe(false);
  });

  it.each(["exported", "cleared_by_status", "immune_cleaned", "reparented", "cleared", "deleted", "created"])(
    "%s without a task reads the list again", (action) => {
      expect(applyUpdate(list, { chat_id: "c", action, task: null })).toBeNull();
    });

  it("cycles through the four statuses", () => {
    expect(["pending", "in_progress", "completed", "skipped", "blocked"].map(nextStatus)).toEqual(
      ["in_progress", "completed", "skipped", "pending", "pending"]);
  });
});
