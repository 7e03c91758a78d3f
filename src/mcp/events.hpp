#pragma once

// The events the MCP tools and the health monitor send the interface, as records: the interface's types of their
// payloads are generated from these.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record.hpp"

namespace morvane::mcp {

// The question before a model's tool stores and starts a server, answered through "confirm_mcp_removal".
struct McpInstallQuestion {
  static constexpr std::string_view event_name = "mcp-install-confirmation";
  std::string request_id;
  std::string id;
  std::string name;
  // The first line of `details` without its label: the command line as shell words, or the URL.
  std::string command;
  std::vector<std::string> details;
  bool replaces = false;

  static constexpr std::string_view json_name = "McpInstallQuestion";
  static auto json_fields() {
    using morvane::json::field;
    using Q = McpInstallQuestion;
    return std::tuple{
        field("request_id", &Q::request_id), field("id", &Q::id),           field("name", &Q::name),
        field("command", &Q::command),       field("details", &Q::details), field("replaces", &Q::replaces)};
  }
};

// One server a removal would take away, as the question shows it.
struct McpRemovedServer {
  std::string id;
  std::string name;
  std::string status;
  std::uint64_t tool_count = 0;

  static constexpr std::string_view json_name = "McpRemovedServer";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("id", &McpRemovedServer::id), field("name", &McpRemovedServer::name),
                      field("status", &McpRemovedServer::status), field("tool_count", &McpRemovedServer::tool_count)};
  }
};

// The question before a model's tool removes servers; ids that name no server are listed apart.
struct McpRemoveQuestion {
  static constexpr std::string_view event_name = "mcp-remove-confirmation";
  std::string request_id;
  std::vector<McpRemovedServer> servers;
  std::vector<std::string> not_found;

  static constexpr std::string_view json_name = "McpRemoveQuestion";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("request_id", &McpRemoveQuestion::request_id),
                      field("servers", &McpRemoveQuestion::servers), field("not_found", &McpRemoveQuestion::not_found)};
  }
};

// Every server's row, or those that changed (a list of McpServerInfo).
inline constexpr std::string_view kServerHealthEvent = "mcp-server-health";
// The names of the servers the health pass disconnected for being idle (a list of texts).
inline constexpr std::string_view kIdleDisconnectEvent = "mcp-idle-disconnect";

} // namespace morvane::mcp
