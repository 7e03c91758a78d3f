// @vitest-environment node
import { describe, expect, it } from "vitest";
import { Transport, type Carrier } from "../transport";
import { keyHint, ProvidersClient } from "./providers";
import { SettingsClient } from "./settings";
import { StorageClient } from "./storage";
import { TreeClient } from "./tree";

// A carrier that records each call and answers from a script of answers by command.
function recording(answers: Record<string, (args: any) => unknown> = {}) {
  const calls: { command: string; args: unknown }[] = [];
  const carrier: Carrier = {
    invoke: async (command, args) => {
      calls.push({ command, args });
      return answers[command] ? answers[command](args) : null;
    },
    listen: async () => () => undefined,
    emit: async () => undefined,
    openChannel: () => ({ reference: "", close: () => undefined }),
  };
  return { transport: new Transport(carrier), calls };
}

type Row<C> = [string, (client: C) => Promise<unknown>, string, unknown];

function table<C>(make: (transport: Transport) => C, rows: Row<C>[]) {
  it.each(rows)("%s", async (_name, call, command, args) => {
    const { transport, calls } = recording();
    await call(make(transport));
    expect(calls).toEqual([{ command, args }]);
  });
}

describe("storage client", () => {
  table((t) => new StorageClient(t), [
    ["trash", (c) => c.trash("c1"), "get_deleted_messages_lightweight", { chatId: "c1" }],
    ["restore", (c) => c.restore("c1", "m1"), "restore_message", { chatId: "c1", messageId: "m1" }],
    ["delete for good", (c) => c.deleteForever("c1", ["m1", "m2"]), "delete_messages_permanent", { chatId: "c1", messageIds: ["m1", "m2"] }],
    ["storage size", (c) => c.storageSize("c1"), "get_chat_storage_size", { chatId: "c1" }],
    ["recover", (c) => c.recoverStuck(), "recover_stuck_messages", {}],
    ["light messages", (c) => c.messages("c1"), "get_messages_lightweight", { chatId: "c1", includeDeleted: false }],
    ["message data", (c) => c.messageData("c1", "m1"), "get_message_data", { chatId: "c1", messageId: "m1" }],
    ["chunks", (c) => c.diagnosticChunks("c1", "m1", 0), "get_diagnostic_chunks", { chatId: "c1", messageId: "m1", step: 0 }],
    ["payload", (c) => c.diagnosticPayload("c1", "m1", 2), "get_diagnostic_payload", { chatId: "c1", messageId: "m1", step: 2 }],
    ["markdown export", (c) => c.exportMarkdown("c1"), "export_chat_as_markdown", { chatId: "c1" }],
    ["json export", (c) => c.exportJson("c1"), "export_chat_as_json", { chatId: "c1" }],
  ]);
});

describe("tree client", () => {
  table((t) => new TreeClient(t), [
    ["checkpoints", (c) => c.checkpoints("c1"), "get_all_checkpoints", { chatId: "c1" }],
    ["flowchart page", (c) => c.flowchartPage("c1", 250), "get_message_tree_flowchart", { chatId: "c1", offset: 250, limit: 250 }],
    ["layout", (c) => c.layout("c1"), "get_flowchart_layout", { chatId: "c1" }],
    ["switch", (c) => c.switchTo("c1", "m1"), "switch_sibling", { chatId: "c1", messageId: "m1" }],
    ["branch", (c) => c.branchFrom("c1", "m1"), "branch_from_message", { chatId: "c1", messageId: "m1" }],
  ]);

  it("reads the flowchart page after page, advancing by what each page held, until it has them all", async () => {
    const node = (i: number) => ({ id: `n${i}` });
    const { transport, calls } = recording({
      get_message_tree_flowchart: ({ offset }) => ({
        chatId: "c1", total: 520, routes: [{ lane: 1 }], maxLane: 1, totalRows: 520, activePathIds: [], currentLeafId: "n0",
        // The core may hand back fewer than asked; the next page starts where this one ended.
        nodes: Array.from({ length: Math.min(offset === 0 ? 250 : 200, 520 - offset) }, (_, i) => node(offset + i)),
      }),
    });
    const seen: number[] = [];
    const chart = await new TreeClient(transport).flowchart("c1", (partial) => seen.push(partial.nodes.length));
    expect(calls.map((call) => (call.args as { offset: number }).offset)).toEqual([0, 250, 450]);
    expect(calls.map((call) => (call.args as { limit: number }).limit)).toEqual([250, 2500, 2500]);
    expect(seen).toEqual([250, 450]);
    expect(chart.nodes.map((n) => n.id)).toEqual(Array.from({ length: 520 }, (_, i) => `n${i}`));
    expect(chart.routes).toEqual([{ lane: 1 }]);
  });

  it("stops at an empty page instead of asking forever", async () => {
    const { transport, calls } = recording({ get_message_tree_flowchart: ({ offset }) => ({ total: 10, nodes: offset === 0 ? [{ id: "a" }] : [] }) });
    expect((await new TreeClient(transport).flowchart("c1")).nodes).toHaveLength(1);
    expect(calls).toHaveLength(2);
  });
});

describe("providers client", () => {
  table((t) => new ProvidersClient(t), [
    ["providers", (c) => c.providers(), "get_providers", {}],
    ["models", (c) => c.models("openrouter"), "get_models", { provider: "openrouter" }],
    ["all models", (c) => c.allModels(), "get_all_models", {}],
    ["key", (c) => c.apiKey("openrouter"), "get_provider_api_key", { providerId: "openrouter" }],
    ["set key", (c) => c.setApiKey("openrouter", "sk-1"), "set_provider_api_key", { providerId: "openrouter", key: "sk-1" }],
    ["remove key", (c) => c.setApiKey("openrouter", ""), "set_provider_api_key", { providerId: "openrouter", key: "" }],
    ["test", (c) => c.testConnection("openrouter"), "test_title_generation_connection", { provider: "openrouter" }],
    ["test with a model", (c) => c.testConnection("openrouter", "m"), "test_title_generation_connection", { provider: "openrouter", model: "m" }],
  ]);

  it.each([
    ["sk-abcdef1234", "…1234"],
    ["abc", "…abc"],
    ["", ""],
    [null, ""],
  ])("shows only the end of a key: %j", (key, hint) => {
    expect(keyHint(key)).toBe(hint);
  });
});

describe("settings client", () => {
  const settings = { thinkingLevel: "high" } as never;
  table((t) => new SettingsClient(t), [
    ["global settings", (c) => c.workspaceSettings(null), "get_workspace_settings", {}],
    ["a profile's settings", (c) => c.workspaceSettings(3), "get_workspace_settings", { workspaceProfileId: 3 }],
    ["save global", (c) => c.saveWorkspaceSettings(null, settings), "set_workspace_settings", { settings }],
    ["save a profile's", (c) => c.saveWorkspaceSettings(0, settings), "set_workspace_settings", { workspaceProfileId: 0, settings }],
    ["preferences", (c) => c.preferences(), "get_all_preferences", {}],
    ["e-mail", (c) => c.get("user_email"), "get_db_key", { key: "user_email" }],
    ["clear e-mail", (c) => c.set("user_email", null), "set_db_key", { key: "user_email", value: null }],
    ["home skills", (c) => c.skills(""), "list_skills", {}],
    ["workspace skills", (c) => c.skills("/w"), "list_skills", { workspacePath: "/w" }],
    ["reload", (c) => c.reloadSkills("/w"), "reload_skills", { workspacePath: "/w" }],
    ["activate", (c) => c.activateSkill("greeter", ""), "activate_skill_command", { name: "greeter" }],
  ]);
});
