// The rendering of MCP servers' tool results, and the result formatters of the built-in tools that manage the
// configured servers.

#include <fmt/format.h>

#include "mcp/tool_formatters.hpp"
#include "tools/tool_formatter_read.hpp"
#include "json/parse.hpp"

namespace morvane::commands::tool_formatter {

using namespace detail;

namespace {

// Appends the text of one MCP content block; false when the block gives none.
bool append_content_block(std::string& out, const json& block) {
  const auto type = as_string(member(block, "type"));
  if (!type) {
    out += "[Unknown content type: ]";
    return true;
  }
  if (*type == "text" || *type == "resource") {
    const auto text = as_string(member(block, "text"));
    if (!text)
      return false;
    out += *text;
  } else if (*type == "image" || *type == "audio") {
    fmt::format_to(std::back_inserter(out), "[{}: mime={}, {} bytes]", *type == "image" ? "Image" : "Audio",
                   string_or(member(block, "mimeType"), "unknown"), string_or(member(block, "data"), "").size());
  } else if (*type == "resource_link") {
    out += "[Resource Link: ";
    if (const json* data = member(block, "data"))
      append_json(out, *data);
    out += ']';
  } else {
    fmt::format_to(std::back_inserter(out), "[Unknown content type: {}]", *type);
  }
  return true;
}

std::string joined_names(const json& names) {
  std::string text;
  append_joined_strings(text, names, ", ");
  return text;
}

bool non_empty_array(const json* value) {
  return value && value->is_array() && !value->empty();
}

std::string_view success_icon(const json& value) {
  return is_true(member(value, "success")) ? "✓" : "✗";
}

} // namespace

Formatted format_mcp_server_list(const json& value) {
  const json* servers = member(value, "servers");
  if (!servers || !servers->is_array())
    return std::nullopt;
  const std::string_view scope = string_or(member(value, "scope"), "workspace");
  if (servers->empty())
    return fmt::format("No MCP servers found (scope: {}).", scope);
  std::string text = fmt::format("MCP Servers ({}, scope: {}):\n", as_count(member(value, "count")), scope);
  for (const json& server : *servers) {
    // The listing tool names the tool count "tool_count".
    fmt::format_to(std::back_inserter(text), "  {} {} ({}) — {} tool(s) [{}]{}\n",
                   string_or(member(server, "status"), "") == "connected" ? "●" : "○",
                   string_or(member(server, "name"), "?"), string_or(member(server, "id"), "?"),
                   as_count(member_or(server, "toolCount", "tool_count")), string_or(member(server, "transport"), ""),
                   is_false(member(server, "enabled")) ? " [DISABLED]" : "");
    if (const json* tools = member(server, "tools"); non_empty_array(tools))
      fmt::format_to(std::back_inserter(text), "    tools: {}\n", joined_names(*tools));
  }
  return trimmed(std::move(text));
}

Formatted format_mcp_install(const json& value) {
  if (!value.is_object())
    return std::nullopt;
  if (const auto message = as_string(member(value, "message")))
    return std::string(*message);
  std::string text = fmt::format("{} MCP server '{}' ({}) — {} ({} tool(s))", success_icon(value),
                                 string_or(member(value, "serverName"), "?"), string_or(member(value, "serverId"), "?"),
                                 string_or(member(value, "status"), "?"), as_count(member(value, "toolCount")));
  if (const json* tools = member(value, "tools"); non_empty_array(tools))
    fmt::format_to(std::back_inserter(text), "\n  tools: {}", joined_names(*tools));
  return text;
}

Formatted format_mcp_update(const json& value) {
  if (!value.is_object())
    return std::nullopt;
  if (const auto message = as_string(member(value, "message")))
    return std::string(*message);
  std::string text =
      fmt::format("{} MCP server '{}' ({}) — {}", success_icon(value), string_or(member(value, "serverName"), "?"),
                  string_or(member(value, "serverId"), "?"), string_or(member(value, "status"), "?"));
  if (const json* auto_connect = member(value, "autoConnect"); auto_connect && auto_connect->is_boolean())
    text += auto_connect->get<bool>() ? ", auto_connect: true (always connected)" : ", auto_connect: false (lazy)";
  if (const json* enabled = member(value, "enabled"); enabled && enabled->is_boolean())
    text += enabled->get<bool>() ? ", enabled: true" : ", enabled: false";
  fmt::format_to(std::back_inserter(text), ", {} tool(s)", as_count(member(value, "toolCount")));
  return text;
}

Formatted format_mcp_remove(const json& value) {
  if (!value.is_object())
    return std::nullopt;
  if (is_true(member(value, "cancelled")))
    return std::string(string_or(member(value, "message"), "User cancelled MCP server removal."));
  // The removal tool spells its counts and each result's id in snake_case; without them a removal with failures
  // would read "✓ Removed 0/0".
  const std::uint64_t succeeded = as_count(member_or(value, "successCount", "success_count"));
  const std::uint64_t failed = as_count(member_or(value, "failCount", "fail_count"));
  const std::string_view icon = failed == 0 ? "✓" : succeeded > 0 ? "⚠" : "✗";
  std::string text = fmt::format("{} Removed {}/{} MCP server(s)", icon, succeeded, succeeded + failed);
  if (const json* results = member(value, "results"); results && results->is_array()) {
    bool first = true;
    for (const json& result : *results) {
      if (is_true(member(result, "success")))
        continue;
      if (std::exchange(first, false))
        text += "\n\nFailures:";
      const auto reason = first_string(result, "error", "message");
      fmt::format_to(std::back_inserter(text), "\n  ✗ {} — {}",
                     string_or(member_or(result, "serverId", "server_id"), "?"), reason.value_or("unknown error"));
    }
  }
  if (const auto comment = non_empty_string(member(value, "comment")))
    fmt::format_to(std::back_inserter(text), "\nUser comment: {}", *comment);
  return text;
}

Formatted format_mcp_result(const json& result) {
  const json* content = member(result, "content");
  if (!content || !content->is_array())
    return std::nullopt;
  std::string joined;
  bool any = false;
  for (const json& block : *content) {
    const std::size_t start = joined.size();
    if (any)
      joined += '\n';
    if (append_content_block(joined, block))
      any = true;
    else
      joined.resize(start);
  }
  if (!any)
    return std::nullopt;
  // A text that is one JSON document is rendered as a value. The strict reader stops at 128 levels of nesting,
  // so a deeper document stays text and the rendering's recursion stays bounded.
  if (auto parsed = morvane::json::parse(joined)) {
    joined = value_to_text(*parsed);
  }
  if (is_true(member(result, "isError")))
    joined.insert(0, "[MCP ERROR] ");
  return joined;
}

Formatted render_content_block(const json& block) {
  std::string text;
  if (!append_content_block(text, block))
    return std::nullopt;
  return text;
}

} // namespace morvane::commands::tool_formatter
