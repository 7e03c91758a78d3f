/*
 * Plain data records that carry the outcome of installing, updating, removing and listing servers
 * from a tool to its readers. Each record pairs its members with JSON keys in a static
 * `json_fields()`, a tuple of key and member pointer, and gives its type name in `json_name`, so
 * the record itself holds no serialising logic. The three answer variants at the end put an
 * operation's own record first and the shared refusal second, so a default-constructed variant
 * holds the operation's record, not a refusal. No member is computed from another: the code that
 * fills a record must keep counts, lists and flags in agreement.
 */
#pragma once

// What the tools that manage MCP servers answer: the model reads them rendered (tool_formatters.hpp), the interface's
// tool-result events as JSON. A tool that asks the user first answers its own record, or the refusal.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "json/record.hpp"

namespace morvane::mcp {

// The user said no: nothing was stored, started or removed.
struct McpRefusal {
  bool success = false;
  // Tells a refusal from a failed operation, since `success` is false in both: a default
  // `McpInstalled` also has `success` false, but has no `cancelled` key.
  bool cancelled = true;
  std::vector<std::string> server_ids;
  std::optional<std::string> comment;
  std::string message;

  static constexpr std::string_view json_name = "McpRefusal";
  // The keys are string literals, so renaming a member leaves the JSON as it is, while editing a
  // literal changes what readers of the events receive. A member added to the struct stays out of
  // the JSON until it is listed here too.
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("success", &McpRefusal::success), field("cancelled", &McpRefusal::cancelled),
                      field("server_ids", &McpRefusal::server_ids), field("comment", &McpRefusal::comment),
                      field("message", &McpRefusal::message)};
  }
};

// A stored server and how its first connection went.
struct McpInstalled {
  // Starts as false, so a record that is returned half filled does not claim an install that did
  // not happen.
  bool success = false;
  std::string server_id;
  std::string server_name;
  std::string status;
  // Stored beside `tools` and not derived from it: with three names in `tools` it still reads 0
  // until it is set.
  std::uint64_t tool_count = 0;
  std::vector<std::string> tools;
  std::optional<std::string> error;
  std::string message;

  static constexpr std::string_view json_name = "McpInstalled";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("success", &McpInstalled::success),
                      field("server_id", &McpInstalled::server_id),
                      field("server_name", &McpInstalled::server_name),
                      field("status", &McpInstalled::status),
                      field("tool_count", &McpInstalled::tool_count),
                      field("tools", &McpInstalled::tools),
                      field("error", &McpInstalled::error),
                      field("message", &McpInstalled::message)};
  }
};

// A server's settings after an update; `changes` only when something changed.
struct McpUpdated {
  // Starts as true, unlike in the install and removal records, so a path that reports a failure
  // through this record has to clear it.
  bool success = true;
  std::string server_id;
  std::string server_name;
  std::string status;
  bool auto_connect = false;
  bool enabled = false;
  std::uint64_t tool_count = 0;
  std::string message;
  // Leave this unset when nothing changed: an optional holding an empty vector still counts as
  // present, so it is not the same as no value.
  std::optional<std::vector<std::string>> changes;

  static constexpr std::string_view json_name = "McpUpdated";
  static auto json_fields() {
    using morvane::json::field;
    // The keys here are camelCase ("serverId", "toolCount"), whereas the other records use
    // snake_case ("server_id", "tool_count"); a reader of both needs both spellings.
    return std::tuple{field("success", &McpUpdated::success),
                      field("serverId", &McpUpdated::server_id),
                      field("serverName", &McpUpdated::server_name),
                      field("status", &McpUpdated::status),
                      field("autoConnect", &McpUpdated::auto_connect),
                      field("enabled", &McpUpdated::enabled),
                      field("toolCount", &McpUpdated::tool_count),
                      field("message", &McpUpdated::message),
                      field("changes", &McpUpdated::changes).skip_if_absent()};
  }
};

// One server of a confirmed removal; `error` only for a failure.
struct McpRemoval {
  std::string server_id;
  bool success = false;
  std::optional<std::string> error;
  std::string message;

  static constexpr std::string_view json_name = "McpRemoval";
  static auto json_fields() {
    using morvane::json::field;
    // `error` is marked to be skipped when absent, which the `error` of `McpInstalled` and
    // `McpListedServer` is not.
    return std::tuple{field("server_id", &McpRemoval::server_id), field("success", &McpRemoval::success),
                      field("error", &McpRemoval::error).skip_if_absent(), field("message", &McpRemoval::message)};
  }
};

// The outcome of a removal the user agreed to, for one or more servers: `results` holds a record
// per server, so one server's failure can be told apart from another's success.
struct McpRemoved {
  bool success = false;
  bool confirmed = true;
  std::optional<std::string> comment;
  std::vector<std::string> server_ids;
  std::vector<McpRemoval> results;
  // Set by hand along with `fail_count`: for three results of which one failed, the filler stores
  // 2 here and 1 there.
  std::uint64_t success_count = 0;
  std::uint64_t fail_count = 0;
  std::string message;

  static constexpr std::string_view json_name = "McpRemoved";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("success", &McpRemoved::success),       field("confirmed", &McpRemoved::confirmed),
                      field("comment", &McpRemoved::comment),       field("server_ids", &McpRemoved::server_ids),
                      field("results", &McpRemoved::results),       field("success_count", &McpRemoved::success_count),
                      field("fail_count", &McpRemoved::fail_count), field("message", &McpRemoved::message)};
  }
};

// One server of the listing.
struct McpListedServer {
  std::string id;
  std::string name;
  std::string status;
  bool enabled = false;
  std::uint64_t tool_count = 0;
  std::vector<std::string> tools;
  std::string transport;
  std::optional<std::string> error;

  static constexpr std::string_view json_name = "McpListedServer";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("id", &McpListedServer::id),
                      field("name", &McpListedServer::name),
                      field("status", &McpListedServer::status),
                      field("enabled", &McpListedServer::enabled),
                      field("tool_count", &McpListedServer::tool_count),
                      field("tools", &McpListedServer::tools),
                      field("transport", &McpListedServer::transport),
                      field("error", &McpListedServer::error)};
  }
};

// The listing's answer. It has no `success` flag and no answer variant with a refusal, unlike the
// records of the operations that ask the user.
struct McpServerList {
  std::string scope;
  std::vector<McpListedServer> servers;
  // Has to be set to the size of `servers` by whoever fills the list, as it stays 0 otherwise.
  std::uint64_t count = 0;
  std::string message;

  static constexpr std::string_view json_name = "McpServerList";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("scope", &McpServerList::scope), field("servers", &McpServerList::servers),
                      field("count", &McpServerList::count), field("message", &McpServerList::message)};
  }
};

using McpInstallAnswer = std::variant<McpInstalled, McpRefusal>;
using McpUpdateAnswer = std::variant<McpUpdated, McpRefusal>;
using McpRemoveAnswer = std::variant<McpRemoved, McpRefusal>;

} // namespace morvane::mcp
