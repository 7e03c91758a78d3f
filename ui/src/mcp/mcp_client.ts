// The MCP servers as the core reports them, and the calls that manage them.

import type { Transport } from "../transport";

export type McpStatus = "connecting" | "connected" | "error" | "disconnected";

export type McpTransport =
  | { type: "stdio"; command: string; args: string[]; env: Record<string, string>; resolved_command?: string | null; resolved_args?: string[] | null }
  | { type: "http"; url: string; headers: Record<string, string> };

export interface McpServerConfig {
  id: string;
  name: string;
  transport: McpTransport;
  enabled: boolean;
  auto_connect: boolean;
}

export interface McpServerInfo extends McpServerConfig {
  status: McpStatus;
  error_msg: string | null;
  tools: { name: string; description: string }[];
}

export interface ProfileMcpServer {
  server_id: string;
  server_name: string;
  status: McpStatus;
  tool_count: number;
  profile_enabled: boolean;
  transport_type: string;
}

export interface McpMemoryRow {
  server_id: string;
  server_name: string;
  memory_bytes: number;
  process_count: number;
}

export interface AvailableCommand {
  name: string;
  label: string;
}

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
    return this.transport.invoke<McpServerInfo[]>("list_mcp_servers");
  }
  tools() {
    return this.transport.invoke<{ name: string }[]>("get_mcp_tools", {});
  }
  memory() {
    return this.transport.invoke<McpMemoryRow[]>("get_mcp_memory_stats");
  }
  runtimes() {
    return this.transport.invoke<AvailableCommand[]>("detect_available_commands");
  }
  test(transport: McpTransport) {
    return this.transport.invoke<{ success: boolean; tool_count: number; message: string }>("test_mcp_connection", { transport });
  }
  add(config: McpServerConfig) {
    return this.transport.invoke<McpServerInfo>("add_mcp_server", { config });
  }
  toggle(serverId: string, enabled: boolean) {
    return this.transport.invoke<McpServerInfo>("toggle_mcp_server_enabled", { serverId, enabled });
  }
  reconnect(serverId: string) {
    return this.transport.invoke<McpServerInfo>("reconnect_mcp_server", { serverId });
  }
  disconnect(serverId: string) {
    return this.transport.invoke<McpServerInfo>("disconnect_mcp_server", { serverId });
  }
  refresh(serverId: string) {
    return this.transport.invoke("refresh_mcp_tools", { serverId });
  }
  remove(serverId: string) {
    return this.transport.invoke("remove_mcp_server", { serverId });
  }
  exportAll() {
    return this.transport.invoke<McpServerConfig[]>("export_mcp_servers");
  }
  importAll(configs: McpServerConfig[]) {
    return this.transport.invoke<McpServerInfo[]>("import_mcp_servers", { configs });
  }
  profileServers(profileId: number) {
    return this.transport.invoke<ProfileMcpServer[]>("get_workspace_profile_mcp_servers", { profileId });
  }
  setProfileEnabled(profileId: number, serverId: string, enabled: boolean) {
    return this.transport.invoke("set_workspace_profile_mcp_server_enabled", { profileId, serverId, enabled });
  }
  answer(requestId: string, confirmed: boolean, comment: string | null) {
    return this.transport.invoke("confirm_mcp_removal", { requestId, confirmed, comment });
  }
}

export interface LocalModelInfo {
  name: string;
  max_context: number | null;
}

// The local provider's models with the context lengths the local server reports (`get_local_models`), matched by
// name with or without the provider's prefix.
export function withLocalContexts<M extends { id: string; display_name: string; max_context_length?: number | null }>(models: M[], local: LocalModelInfo[]): M[] {
  return models.map((model) => {
    const found = local.find((entry) => model.id === entry.name || model.id.endsWith(`/${entry.name}`));
    if (!found || found.max_context === null) return model;
    return { ...model, max_context_length: found.max_context, display_name: `${model.display_name || model.id} (${found.max_context.toLocaleString("en-US")} tokens)` };
  });
}
