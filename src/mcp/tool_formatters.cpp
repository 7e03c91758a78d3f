// The rendering of MCP servers' tool results, and the renderings of the built-in tools that manage the configured
// servers.

#include <utility>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "mcp/tool_formatters.hpp"
#include "tools/tool_formatter_read.hpp"
#include "json/parse.hpp"

namespace morvane::commands::tool_formatter {

using namespace detail;

namespace {

// Appends the text of one MCP content block; false when the block gives none.
bool append_content_block(std::string& out, const json& block) {
  // A block whose type cannot be read still gives text, the label with nothing after its colon, so
  // the result shows that something was there.
  const auto type = as_string(member(block, "type"));
  if (!type) {
    out += "[Unknown content type: ]";
    return true;
  }
  // The one kind of block that can answer false, and it does so before anything is appended. The
  // text is read from the block's own top level.
  if (*type == "text" || *type == "resource") {
    const auto text = as_string(member(block, "text"));
    if (!text)
      return false;
    out += *text;
  } else if (*type == "image" || *type == "audio") {
    // The size is the length of the "data" string as it stands in the JSON: an image block with
    // data "QUJD" and no mimeType gives "[Image: mime=unknown, 4 bytes]".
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

} // namespace

std::string format_mcp_server_list(const mcp::McpServerList& listed) {
  if (listed.servers.empty())
    return fmt::format("No MCP servers found (scope: {}).", listed.scope);
  // The number in the heading is the record's own count; it is not taken from the length of the
  // list.
  std::string text = fmt::format("MCP Servers ({}, scope: {}):\n", listed.count, listed.scope);
  for (const mcp::McpListedServer& server : listed.servers) {
    // Only the exact status "connected" gets the filled circle; every other status gets the hollow
    // one.
    fmt::format_to(std::back_inserter(text), "  {} {} ({}) — {} tool(s) [{}]{}\n",
                   server.status == "connected" ? "●" : "○", server.name, server.id, server.tool_count,
                   server.transport, server.enabled ? "" : " [DISABLED]");
    if (!server.tools.empty())
      fmt::format_to(std::back_inserter(text), "    tools: {}\n", fmt::join(server.tools, ", "));
  }
  // Each row ends in a line feed, so without the trimming the text would end in one too.
  return trimmed(std::move(text));
}

std::string format_mcp_install(const mcp::McpInstallAnswer& answer) {
  // The visitor is generic, so each alternative the answer can hold must have a `message`; one
  // without it fails to compile.
  return std::visit([](const auto& held) { return held.message; }, answer);
}

std::string format_mcp_update(const mcp::McpUpdateAnswer& answer) {
  return std::visit([](const auto& held) { return held.message; }, answer);
}

std::string format_mcp_remove(const mcp::McpRemoveAnswer& answer) {
  const auto* removed = std::get_if<mcp::McpRemoved>(&answer);
  if (!removed)
    return std::get<mcp::McpRefusal>(answer).message;
  const std::uint64_t succeeded = removed->success_count;
  const std::uint64_t failed = removed->fail_count;
  // With 2 removed and 0 failed the line starts "✓ Removed 2/2", with 2 and 1 "⚠ Removed 2/3",
  // with 0 and 3 "✗ Removed 0/3". Zero of both counts as success.
  const std::string_view icon = failed == 0 ? "✓" : succeeded > 0 ? "⚠" : "✗";
  std::string text = fmt::format("{} Removed {}/{} MCP server(s)", icon, succeeded, succeeded + failed);
  bool first = true;
  for (const mcp::McpRemoval& result : removed->results) {
    if (result.success)
      continue;
    // The exchange is true once only, so the heading comes before the first failure and is left
    // out when every removal succeeded.
    if (std::exchange(first, false))
      text += "\n\nFailures:";
    fmt::format_to(std::back_inserter(text), "\n  ✗ {} — {}", result.server_id, result.error.value_or(result.message));
  }
  if (removed->comment && !removed->comment->empty())
    fmt::format_to(std::back_inserter(text), "\nUser comment: {}", *removed->comment);
  return text;
}

Formatted format_mcp_result(const json& result) {
  const json* content = member(result, "content");
  if (!content || !content->is_array())
    return std::nullopt;
  std::string joined;
  bool any = false;
  for (const json& block : *content) {
    // The separator goes in before it is known whether the block gives text, so the length is
    // noted first and a refused block is cut back to it. Blocks "a", one without text, and "b"
    // thus give "a\nb", with no blank line between.
    const std::size_t start = joined.size();
    if (any)
      joined += '\n';
    if (append_content_block(joined, block))
      any = true;
    else
      joined.resize(start);
  }
  // This asks whether a block was accepted, not whether the joined text is empty.
  if (!any)
    return std::nullopt;
  // A text that is one JSON document is rendered as a value. The strict reader stops at 128 levels of nesting,
  // so a deeper document stays text and the rendering's recursion stays bounded.
  if (auto parsed = morvane::json::parse(joined)) {
    // Parsing works on the joined text, so two blocks that are each a JSON object stay text:
    // together they are not one document.
    joined = value_to_text(*parsed);
  }
  // The prefix must come after the parsing, since a text that starts with it would no longer read
  // as JSON.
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
