#pragma once

// The configured MCP servers: how to reach each one, and what the settings file `mcp_servers.json` keeps about it
// (its configuration, its last tool list, its enablement per workspace profile). Every writer writes every key, an
// absent optional one as null.
//
// These records hold secrets (environment values, request headers): they have no log or debug rendering, and none
// may be added.

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "json/record.hpp"

namespace morvane::commands::mcp_client::manager {

namespace transport_config {

// A child process speaking over its standard input and output.
struct Stdio {
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  // The program and arguments found for a server started through a package runner. The server is started with
  // them only when both are present; otherwise with `command` and `args`.
  std::optional<std::string> resolved_command;
  std::optional<std::vector<std::string>> resolved_args;

  static constexpr std::string_view json_name = "TransportConfig::Stdio";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{
        field("command", &Stdio::command),
        field("args", &Stdio::args).defaulted(),
        field("env", &Stdio::env).defaulted(),
        field("resolved_command", &Stdio::resolved_command),
        field("resolved_args", &Stdio::resolved_args),
    };
  }
  friend bool operator==(const Stdio&, const Stdio&) = default;
};

// A streamable-HTTP endpoint with extra headers for every request.
struct Http {
  std::string url;
  std::map<std::string, std::string> headers;

  static constexpr std::string_view json_name = "TransportConfig::Http";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("url", &Http::url), field("headers", &Http::headers).defaulted()};
  }
  friend bool operator==(const Http&, const Http&) = default;
};

} // namespace transport_config

// No catch-all: an unknown `type` (capitals included) refuses the record.
struct TransportConfig : std::variant<transport_config::Stdio, transport_config::Http> {
  using variant::variant;
  static constexpr std::string_view json_name = "TransportConfig";
  static constexpr std::string_view json_tag = "type";
  static constexpr std::array<std::string_view, 2> json_tags{"stdio", "http"};
};

// One configured server. The reader checks no values; the add command checks id, name, command and URL.
struct McpServerConfig {
  std::string id;
  std::string name;
  TransportConfig transport;
  // Where no workspace profile says otherwise.
  bool enabled = false;
  // False: registered at start-up without connecting.
  bool auto_connect = true;

  static constexpr std::string_view json_name = "McpServerConfig";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{
        field("id", &McpServerConfig::id),
        field("name", &McpServerConfig::name),
        field("transport", &McpServerConfig::transport),
        field("enabled", &McpServerConfig::enabled),
        field("auto_connect", &McpServerConfig::auto_connect).defaulted(),
    };
  }
  // The positional form may leave `auto_connect` off.
  static constexpr bool json_short_array_defaults = true;
  friend bool operator==(const McpServerConfig&, const McpServerConfig&) = default;
};

// One tool a server offers.
struct RemoteToolSchema {
  std::string name;
  std::string description;
  // The argument schema, held without interpretation; null is a value here.
  nlohmann::json input_schema;
  // The server declares the tool read-only or idempotent (its readOnlyHint or idempotentHint annotation), so a call
  // that may have reached it can be sent again. Known from a live tool list only; never written to a file.
  bool safe_to_resend = false;
  // The server's own word on whether the tool only reads (its readOnlyHint annotation), when it gave one. Known from
  // a live tool list only; never written to a file.
  std::optional<bool> read_only_hint;

  static constexpr std::string_view json_name = "RemoteToolSchema";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{
        field("name", &RemoteToolSchema::name),
        field("description", &RemoteToolSchema::description),
        field("input_schema", &RemoteToolSchema::input_schema),
    };
  }
  friend bool operator==(const RemoteToolSchema&, const RemoteToolSchema&) = default;
};

} // namespace morvane::commands::mcp_client::manager

namespace morvane::user_settings::mcp_servers {

// One element of `mcp_servers.json`.
struct McpServerEntry {
  commands::mcp_client::manager::McpServerConfig config;
  std::vector<commands::mcp_client::manager::RemoteToolSchema> cached_tools;
  // Decimal workspace profile id -> enabled there. A profile without a key follows `config.enabled`.
  std::map<std::string, bool> per_profile_enabled;

  static constexpr std::string_view json_name = "McpServerEntry";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{
        field("config", &McpServerEntry::config),
        field("cached_tools", &McpServerEntry::cached_tools).defaulted(),
        field("per_profile_enabled", &McpServerEntry::per_profile_enabled).defaulted(),
    };
  }
  // The positional form may leave off everything after `config`.
  static constexpr bool json_short_array_defaults = true;
  friend bool operator==(const McpServerEntry&, const McpServerEntry&) = default;
};

} // namespace morvane::user_settings::mcp_servers

// The readers are compiled once, in mcp/records.cpp.
namespace morvane::json {
template <class T> Result<T> read_value(const nlohmann::json& value);
template <class T> Result<T> read_text(std::string_view text);
extern template Result<commands::mcp_client::manager::McpServerConfig>
read_value<commands::mcp_client::manager::McpServerConfig>(const nlohmann::json&);
extern template Result<std::vector<commands::mcp_client::manager::McpServerConfig>>
read_value<std::vector<commands::mcp_client::manager::McpServerConfig>>(const nlohmann::json&);
extern template Result<commands::mcp_client::manager::TransportConfig>
read_value<commands::mcp_client::manager::TransportConfig>(const nlohmann::json&);
extern template Result<std::vector<user_settings::mcp_servers::McpServerEntry>>
    read_text<std::vector<user_settings::mcp_servers::McpServerEntry>>(std::string_view);
} // namespace morvane::json
