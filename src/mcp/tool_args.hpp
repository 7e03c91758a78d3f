#pragma once

// The argument records of the MCP server management tools, read leniently (tools/lenient_args.hpp): a value of
// another kind is absent, and lists and maps keep their texts. The tools judge what is missing themselves.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record.hpp"

namespace morvane::mcp {

struct InstallMcpServerArgs {
  std::string name;
  // Absent or empty: derived from the name.
  std::optional<std::string> server_id;
  std::string transport_type;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env_vars;
  std::string url;
  std::map<std::string, std::string> headers;
  std::optional<bool> auto_connect;

  static constexpr std::string_view json_name = "InstallMcpServerArgs";
  static constexpr bool json_lenient = true;
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("name", &InstallMcpServerArgs::name),
                      field("server_id", &InstallMcpServerArgs::server_id),
                      field("transport_type", &InstallMcpServerArgs::transport_type),
                      field("command", &InstallMcpServerArgs::command),
                      field("args", &InstallMcpServerArgs::args),
                      field("env_vars", &InstallMcpServerArgs::env_vars),
                      field("url", &InstallMcpServerArgs::url),
                      field("headers", &InstallMcpServerArgs::headers),
                      field("auto_connect", &InstallMcpServerArgs::auto_connect)};
  }
};

struct UpdateMcpServerArgs {
  std::string server_id;
  std::optional<bool> auto_connect;
  std::optional<bool> enabled;
  // Empty counts as absent.
  std::optional<std::string> name;

  static constexpr std::string_view json_name = "UpdateMcpServerArgs";
  static constexpr bool json_lenient = true;
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("server_id", &UpdateMcpServerArgs::server_id),
                      field("auto_connect", &UpdateMcpServerArgs::auto_connect),
                      field("enabled", &UpdateMcpServerArgs::enabled), field("name", &UpdateMcpServerArgs::name)};
  }
};

struct RemoveMcpServerArgs {
  // Taken over `server_id` whenever it is a list.
  std::optional<std::vector<std::string>> server_ids;
  std::optional<std::string> server_id;

  static constexpr std::string_view json_name = "RemoveMcpServerArgs";
  static constexpr bool json_lenient = true;
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("server_ids", &RemoveMcpServerArgs::server_ids),
                      field("server_id", &RemoveMcpServerArgs::server_id)};
  }
};

struct ListMcpServersArgs {
  // "workspace" when absent: the servers the call's profile may use.
  std::optional<std::string> scope;

  static constexpr std::string_view json_name = "ListMcpServersArgs";
  static constexpr bool json_lenient = true;
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("scope", &ListMcpServersArgs::scope)};
  }
};

// The tool takes no arguments (any given are ignored).
struct McpMemoryStatsArgs {
  static constexpr std::string_view json_name = "McpMemoryStatsArgs";
  static constexpr bool json_lenient = true;
  static auto json_fields() { return std::tuple{}; }
};

} // namespace morvane::mcp
