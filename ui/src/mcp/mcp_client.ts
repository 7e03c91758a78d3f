// The MCP servers as the core reports them, and the calls that manage them.

import { call } from "../commands";
import type { Transport } from "../transport";
import type { AvailableCommand, LocalModelInfo, McpServerConfig, McpServerInfo, McpServerMemoryInfo, ProfileMcpServer, TransportConfig } from "@morvane/commands";

export type { AvailableCommand, LocalModelInfo, McpServerConfig, McpServerInfo, ProfileMcpServer };
export type McpMemoryRow = McpServerMemoryInfo;
export type McpTransport = TransportConfig;
export type McpStatus = McpServerInfo["status"];

// The MCP tool names of a `get_mcp_tools` answer counted per server ("mcp__{server}__{tool}").
export function toolCounts(tools: { name: string }[]): Record<string, number> {
  const counts: Record<string, number> = {};
  for (const { name } of tools) {
    if (!name.startsWith("mcp__")) continue;
    const end = name.indexOf("__", 5);
    if (end <= 5) continue;
    const server = name.slice(5, end);
    counts[server] = (counts[server] ?? 0) + 1;
  }
  return counts;
}

// Rows of an "mcp-server-health" event folded into the list: a start-up or a change sends all rows, a health pass
// only the changed ones.
export function mergeRows(current: McpServerInfo[], changed: McpServerInfo[], whole: boolean): McpServerInfo[] {
  if (whole) return changed;
  const byId = new Map(current.map((row) => [row.id, row] as const));
  for (const row of changed) byId.set(row.id, row);
  return [...byId.values()];
}

export class McpClient {
  constructor(private readonly transport: Transport) {}
  servers() {
    return call(this.transport, "list_mcp_servers");
  }
  tools() {
    return call(this.transport, "get_mcp_tools", {}) as Promise<{ name: string }[]>;
  }
  memory() {
    return call(this.transport, "get_mcp_memory_stats");
  }
  runtimes() {
    return call(this.transport, "detect_available_commands");
  }
  test(transport: McpTransport) {
    return call(this.transport, "test_mcp_connection", { transport });
  }
  add(config: McpServerConfig) {
    return call(this.transport, "add_mcp_server", { config });
  }
  toggle(serverId: string, enabled: boolean) {
    return call(this.transport, "toggle_mcp_server_enabled", { serverId, enabled });
  }
  reconnect(serverId: string) {
    return call(this.transport, "reconnect_mcp_server", { serverId });
  }
  disconnect(serverId: string) {
    return call(this.transport, "disconnect_mcp_server", { serverId });
  }
  refresh(serverId: string) {
    return call(this.transport, "refresh_mcp_tools", { serverId });
  }
  remove(serverId: string) {
    return call(this.transport, "remove_mcp_server", { serverId });
  }
  exportAll() {
    return call(this.transport, "export_mcp_servers");
  }
  importAll(configs: McpServerConfig[]) {
    return call(this.transport, "import_mcp_servers", { configs });
  }
  profileServers(profileId: number) {
    return call(this.transport, "get_workspace_profile_mcp_servers", { profileId });
  }
  setProfileEnabled(profileId: number, serverId: string, enabled: boolean) {
    return call(this.transport, "set_workspace_profile_mcp_server_enabled", { profileId, serverId, enabled });
  }
  answer(requestId: string, confirmed: boolean, comment: string | null) {
    return call(this.transport, "confirm_mcp_removal", { requestId, confirmed, comment });
  }
}

// The local provider's models with the context lengths the local server reports (`get_local_models`), matched by
// name with or without the provider's prefix.
export function withLocalContexts<M extends { id: string; display_name: string; max_context_length?: number | null }>(models: M[], local: LocalModelInfo[]): M[] {
  return models.map((model) => {
    const found = local.find((entry) => model.id === entry.name || model.id.endsWith(`/${entry.name}`));
    if (found?.max_context == null) return model;
    return { ...model, max_context_length: found.max_context, display_name: `${model.display_name || model.id} (${found.max_context.toLocaleString("en-US")} tokens)` };
  });
}
