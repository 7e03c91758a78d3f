import { describe, expect, it } from "vitest";
import { chatFor } from "./panels/panel_page";
import { findPanel, PANELS } from "./panels/table";
import { parseRoute, routeHash } from "./router";
import { createStore } from "./store";

describe("routes", () => {
  it.each([
    ["", { label: "main", params: {} }],
    ["#/", { label: "main", params: {} }],
    ["#/trash-window", { label: "trash-window", params: {} }],
    ["#/trash-window?chat=c-1", { label: "trash-window", params: { chat: "c-1" } }],
    ["#/metadata-window?chat=c%201&message=m%3D2", { label: "metadata-window", params: { chat: "c 1", message: "m=2" } }],
    ["#/../etc", { label: "main", params: {} }],
    ["#section", { label: "main", params: {} }],
  ])("%s", (hash, route) => {
    expect(parseRoute(hash)).toEqual(route);
  });

  it("writes what it reads, leaving empty parameters out", () => {
    const hash = routeHash("metadata-window", { chat: "a&b", message: "", other: undefined });
    expect(hash).toBe("#/metadata-window?chat=a%26b");
    expect(parseRoute(hash).params).toEqual({ chat: "a&b" });
    expect(routeHash("main", { chat: "x" })).toBe("#/");
  });
});

describe("panel table", () => {
  it("finds a panel by its label or its short name, and every label is the name with -window", () => {
    expect(findPanel("trash")).toBe(findPanel("trash-window"));
    expect(findPanel("cost-analytics")?.title).toBe("Cost Analytics");
    expect(findPanel("trash-window-window")).toBeUndefined();
    for (const row of PANELS) expect(row.label).toBe(row.panel + "-window");
  });

  it.each([
    [{ panel: "trash-window", chat_id: "c1" }, "c1"],
    [{ panel: "trash-window", chat_id: "" }, ""],
    [{ panel: "trash", chat_id: "c1" }, null],
    [{ panel: "storage-window", chat_id: "c1" }, null],
    [{ panel: "trash-window", chat_id: 5 }, null],
    [null, null],
    ["trash-window", null],
  ])("the trash window follows %j: %j", (payload, chat) => {
    expect(chatFor("trash-window", payload)).toBe(chat);
  });
});

describe("store", () => {
  it("tells its subscribers each change once, and nothing after they leave", () => {
    const store = createStore({ chat: "" });
    const seen: string[] = [];
    const leave = store.subscribe((value) => seen.push(value.chat));
    store.set({ chat: "a" });
    store.set((previous) => ({ chat: previous.chat + "b" }));
    store.set((previous) => previous);
    leave();
    store.set({ chat: "c" });
    expect(seen).toEqual(["a", "ab"]);
    expect(store.get()).toEqual({ chat: "c" });
  });
});
