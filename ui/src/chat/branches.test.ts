// @vitest-environment node
import { describe, expect, it } from "vitest";
import { branchArrows, visibleMessages, type SiblingInfo, type StoredMessage, type TreeSnapshot } from "./branches";

const map: Record<string, SiblingInfo> = {
  only: { siblings: ["only"], currentIndex: 0, hasChildren: true },
  first: { siblings: ["first", "b", "c"], currentIndex: 0, hasChildren: false },
  middle: { siblings: ["a", "middle", "c"], currentIndex: 1, hasChildren: true },
  last: { siblings: ["a", "last"], currentIndex: 1, hasChildren: false },
  // The core reports index 0 for a message that is not among its listed siblings.
  stray: { siblings: ["x", "y"], currentIndex: 0, hasChildren: false },
};

describe("branch arrows", () => {
  it.each([
    ["absent", undefined],
    ["only", null],
    ["first", { position: 1, count: 3, previous: null, next: "b" }],
    ["middle", { position: 2, count: 3, previous: "a", next: "c" }],
    ["last", { position: 2, count: 2, previous: "a", next: null }],
    ["stray", { position: 1, count: 2, previous: null, next: "y" }],
  ])("%s", (id, expected) => {
    expect(branchArrows(map, id)).toEqual(expected ?? null);
  });

  it("shows nothing without a sibling map", () => {
    expect(branchArrows(undefined, "first")).toBeNull();
  });
});

describe("visible messages", () => {
  const message = (id: string, deleted = 0): StoredMessage => ({ id, role: "user", parentId: null, timestamp: 1, status: null, model: null, is_deleted: deleted });
  it("shows the active path in order, not the other branches or deleted rows", () => {
    const snapshot: TreeSnapshot = {
      chatId: "c",
      messages: [message("u1"), message("a1"), message("a2"), message("gone", 1)],
      activePath: [message("u1"), message("a2"), message("gone", 1)],
      currentLeafId: "a2",
      deletedMessages: [],
      checkpointCount: 0,
    };
    expect(visibleMessages(snapshot).map((m) => m.id)).toEqual(["u1", "a2"]);
    expect(visibleMessages(null)).toEqual([]);
  });
});
