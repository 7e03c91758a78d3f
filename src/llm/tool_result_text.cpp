/*
 * Turns the JSON result of a tool call into plain text by two separate routes. unwrap_tool_result
 * accepts a result of whatever shape and tries ever looser readings of it, with
 * flatten_tool_content handling the content array. extract_mcp_tool_result_text reads only the
 * content array and passes its blocks one by one to render_content_block. The routes word the same
 * block differently: an unknown type is dropped by the first and named by the second.
 */
#include "llm/tool_result_text.hpp"

#include <fmt/format.h>

#include "llm/json_access.hpp"
#include "json/writer.hpp"

namespace morvane::commands::agent::orchestrator {

namespace {

using detail::member;
using detail::string_member;
using nlohmann::json;

bool is_error_result(const json& result) {
  const json* flag = member(result, "isError");
  return flag && flag->is_boolean() && flag->get<bool>();
}

std::string mime_of(const json& block) {
  const std::string* mime = string_member(block, "mimeType");
  return mime ? *mime : "unknown";
}

// A string keeps its quotes: the member is shown as JSON.
std::string resource_link(const json& block) {
  const json* data = member(block, "data");
  return fmt::format("[Resource Link: {}]", data ? morvane::json::write_compact(*data) : std::string());
}

} // namespace

// Gives nullopt when no block yields a piece, which lets unwrap_tool_result go on to its next
// reading.
std::optional<std::string> flatten_tool_content(const json& content) {
  if (!content.is_array() || content.empty())
    return std::nullopt;
  std::string text;
  // Tracks pieces rather than text length, so an empty text block still counts: "" followed by "a"
  // gives "\na", and a lone "" gives an empty string, not nullopt.
  bool any = false;
  auto add = [&](std::string piece) {
    if (any)
      text += '\n';
    text += piece;
    any = true;
  };
  for (const json& block : content) {
    const std::string* type = string_member(block, "type");
    if (!type)
      continue;
    if (*type == "text") {
      if (const std::string* piece = string_member(block, "text"))
        add(*piece);
    } else if (*type == "image") {
      add(fmt::format("[Image: mime={}]", mime_of(block)));
    } else if (*type == "audio") {
      add(fmt::format("[Audio: mime={}]", mime_of(block)));
    } else if (*type == "resource") {
      add(fmt::format("[Resource: {}]", member(block, "blob") ? "blob" : "text"));
    } else if (*type == "resource_link") {
      add(resource_link(block));
    }
  }
  if (!any)
    return std::nullopt;
  return text;
}

std::optional<std::string> render_content_block(const json& block) {
  const std::string* type = string_member(block, "type");
  if (!type)
    return fmt::format("[Unknown content type: {}]", "");
  if (*type == "text" || *type == "resource") {
    const std::string* text = string_member(block, "text");
    return text ? std::optional<std::string>(*text) : std::nullopt;
  }
  if (*type == "image" || *type == "audio") {
    const std::string* data = string_member(block, "data");
    // The size is the length of the data string as it stands in the JSON, 0 when there is none.
    return fmt::format("[{}: mime={}, {} bytes]", *type == "image" ? "Image" : "Audio", mime_of(block),
                       data ? data->size() : 0);
  }
  if (*type == "resource_link")
    return resource_link(block);
  return fmt::format("[Unknown content type: {}]", *type);
}

std::string unwrap_tool_result(const json& result) {
  if (result.is_string())
    return result.get<std::string>();
  if (result.is_object()) {
    // Tested first, so a string error wins over both isError and content.
    if (const std::string* error = string_member(result, "error"))
      return fmt::format("Error: {}", *error);
    const json* content = member(result, "content");
    if (is_error_result(result)) {
      if (auto text = content ? flatten_tool_content(*content) : std::nullopt)
        return fmt::format("[MCP ERROR] {}", *text);
      return "[MCP ERROR]";
    }
    // The key does not matter here: {"status": "done"} gives done.
    if (result.size() == 1 && result.begin()->is_string())
      return result.begin()->get<std::string>();
    if (auto text = content ? flatten_tool_content(*content) : std::nullopt)
      return *text;
    // Content that is a plain string gets this far, since flattening accepts only arrays.
    for (const char* key : {"content", "result", "output"})
      if (const std::string* text = string_member(result, key))
        return *text;
  }
  return morvane::json::write_pretty(result);
}

std::string extract_mcp_tool_result_text(const json& result) {
  std::string text = is_error_result(result) ? "[MCP ERROR] " : "";
  const json* content = member(result, "content");
  if (!content || !content->is_array())
    return text;
  // An emptiness test on text would not do, as the error prefix may already be in it.
  bool first = true;
  for (const json& block : *content) {
    auto piece = render_content_block(block);
    if (!piece)
      continue;
    if (!first)
      text += '\n';
    text += *piece;
    first = false;
  }
  return text;
}

} // namespace morvane::commands::agent::orchestrator
