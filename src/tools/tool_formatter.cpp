#include "tools/tool_formatter.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tools/tool_formatter_read.hpp"
#include "tools/tool_formatters.hpp"
#include "json/parse.hpp"

namespace morvane::commands::tool_formatter {

using namespace detail;

namespace {

bool is_scalar(const json& value) {
  return value.is_boolean() || value.is_number();
}

void append_value_text(std::string& out, const json& value);
void append_object_table(std::string& out, const json& objects);

void append_array_text(std::string& out, const json& array) {
  if (array.empty()) {
    out += "(empty)";
    return;
  }
  const auto all = [&](auto test) { return std::all_of(array.begin(), array.end(), test); };
  if (all([](const json& e) { return e.is_string(); })) {
    append_joined_strings(out, array, "\n");
  } else if (all(is_scalar)) {
    bool first = true;
    for (const json& element : array) {
      if (!std::exchange(first, false))
        out += ", ";
      append_json(out, element);
    }
  } else if (!all([](const json& e) { return e.is_object(); })) {
    bool first = true;
    for (const json& element : array) {
      if (!std::exchange(first, false))
        out += '\n';
      append_value_text(out, element);
    }
  } else {
    append_object_table(out, array);
  }
}

void append_object_text(std::string& out, const json& object) {
  if (object.empty()) {
    out += "(empty object)";
    return;
  }
  const auto message = as_string(member(object, "message"));
  if (message && object.size() == (member(object, "success") ? 2u : 1u)) {
    out += *message;
    return;
  }
  if (const auto error = as_string(member(object, "error"))) {
    out += "Error: ";
    out += *error;
    return;
  }
  // The object's text is out[start, end): its own trimming must not reach into what came before it.
  const std::size_t start = out.size();
  for (const auto& [name, item] : object.items()) {
    out += name;
    out += ": ";
    append_value_text(out, item);
    out += '\n';
  }
  trim_trailing_white_space(out, start);
}

void append_value_text(std::string& out, const json& value) {
  if (value.is_string())
    out += value.get_ref<const std::string&>();
  else if (value.is_array())
    append_array_text(out, value);
  else if (value.is_object())
    append_object_text(out, value);
  else
    append_json(out, value);
}

void append_object_table(std::string& out, const json& objects) {
  // Columns in order of first appearance; the names stay valid as long as `objects` does.
  std::vector<std::string_view> columns;
  std::unordered_set<std::string_view> known;
  for (const json& object : objects)
    for (const auto& item : object.items())
      if (known.insert(item.key()).second)
        columns.push_back(item.key());
  if (columns.empty()) {
    fmt::format_to(std::back_inserter(out), "{} empty object(s)", objects.size());
    return;
  }
  const std::size_t start = out.size();
  append_table(out, columns, objects, [&](const json& object, auto visit) {
    for (std::size_t column = 0; column < columns.size(); ++column)
      visit(column, member(object, columns[column]));
    return true;
  });
  fmt::format_to(std::back_inserter(out), "\n{} row(s)", objects.size());
  trim_trailing_white_space(out, start);
}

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

// The text of an MCP tool result, or nullopt when its content gives none.
Formatted render_mcp_result(const json& result) {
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
    std::string rendered;
    append_value_text(rendered, *parsed);
    joined = std::move(rendered);
  }
  if (is_true(member(result, "isError")))
    joined.insert(0, "[MCP ERROR] ");
  return joined;
}

using Formatter = Formatted (*)(const json&);

struct Route {
  std::string_view tool;
  Formatter format;
};

Formatted format_tags(const json& value) {
  return format_named_list(value, "tags");
}

Formatted format_icons(const json& value) {
  return format_named_list(value, "icons");
}

// The tools whose results have a formatter, by exact name.
constexpr std::array<Route, 58> routes{{
    {"notify", format_ack},
    {"delete_task", format_ack},
    {"save_memory", format_ack},
    {"delete_memory", format_ack},
    {"clear_tasks_by_status", format_ack},
    {"sub_agent_abort", format_ack},
    {"sub_agent_resume", format_ack},
    {"sub_agent_post_message", format_ack},
    {"post_group_message", format_ack},
    {"git_tag_list", format_tags},
    {"search_lucide_icon_v1", format_icons},
    {"git_show", string_passthrough},
    {"git_diff", string_passthrough},
    {"git_blame", string_passthrough},
    {"diff_files", string_passthrough},
    {"fetch_url", string_passthrough},
    {"fetch_url_as_markdown", string_passthrough},
    {"get_file_metadata", string_passthrough},
    {"search_rust_crate_docs", string_passthrough},
    {"export_tasks_to_markdown", string_passthrough},
    {"semantic_search", string_passthrough},
    {"sub_agent_get_messages", string_passthrough},
    {"get_group_messages", string_passthrough},
    {"save_as", format_save_as},
    {"search_youtube", format_video_results},
    {"list_skills", format_skills},
    {"lint", format_lint},
    {"run_tests", format_run_tests},
    {"code_metrics", format_code_metrics},
    {"npm_list", format_npm_list},
    {"npm_install", format_npm_install},
    {"sql_query", format_sql_query},
    {"http_request", format_http_response},
    {"port_check", format_port_check},
    {"process_list", format_process_list},
    {"get_env_var", format_env_var},
    {"list_env_vars", format_env_vars},
    {"get_system_info", format_system_info},
    {"list_memory", format_memory_list},
    {"recall_memory", format_recalled_memories},
    {"git_status", format_git_status},
    {"git_log", format_git_log},
    {"git_branches", format_git_branches},
    {"git_commit", format_git_commit},
    {"git_stash_list", format_git_stashes},
    {"git_remote_list", format_git_remotes},
    {"get_tasks", format_tasks},
    {"sub_agent_spawn", format_sub_agent_spawn},
    {"spawn_sub_agent", format_sub_agent_spawn},
    {"sub_agent_list", format_sub_agent_list},
    {"get_sub_agents", format_sub_agent_list},
    {"sub_agent_wait", format_sub_agent_wait},
    {"sub_agent_result", format_sub_agent_result},
    {"check_sub_agent_status", format_sub_agent_status},
    {"list_mcp_servers", format_mcp_server_list},
    {"install_mcp_server", format_mcp_install},
    {"update_mcp_server", format_mcp_update},
    {"remove_mcp_server", format_mcp_remove},
}};

// The task tools answer their task objects, which the loop and the interface read back as JSON.
constexpr std::array<std::string_view, 3> kept_as_json{"create_task", "update_task", "update_task_status"};

// The rules that come before any tool's own formatter: an error text and the acknowledgements.
Formatted shortcut(const json& object) {
  if (const auto error = as_string(member(object, "error")))
    return fmt::format("Error: {}", *error);
  const json* success = member(object, "success");
  if (!success || !success->is_boolean())
    return std::nullopt;
  const bool succeeded = success->get<bool>();
  const auto message = as_string(member(object, "message"));
  if (message && object.size() == 2)
    return succeeded ? std::string(*message) : fmt::format("✗ {}", *message);
  if (!message && object.size() <= 2)
    return std::string(succeeded ? "✓ Done" : "✗ Failed");
  return std::nullopt;
}

} // namespace

json format_result_human_readable(std::string_view tool_name, json result) {
  if (std::find(kept_as_json.begin(), kept_as_json.end(), tool_name) != kept_as_json.end())
    return result;
  if (result.is_null())
    return "(null)";
  if (result.is_string())
    return result;
  if (result.is_object()) {
    if (auto text = shortcut(result))
      return std::move(*text);
    if (tool_name.starts_with("mcp__"))
      if (auto text = render_mcp_result(result))
        return std::move(*text);
  }
  const auto route = std::find_if(routes.begin(), routes.end(), [&](const Route& r) { return r.tool == tool_name; });
  if (route != routes.end())
    if (auto text = route->format(result))
      return std::move(*text);
  if (result.is_array()) {
    if (result.empty())
      return "(empty)";
    if (std::all_of(result.begin(), result.end(), [](const json& e) { return e.is_string(); })) {
      std::string text;
      append_array_text(text, result);
      return text;
    }
  }
  return result;
}

std::string value_to_text(const json& value) {
  std::string text;
  append_value_text(text, value);
  return text;
}

std::string render_object_table(const json& objects) {
  std::string text;
  append_object_table(text, objects);
  return text;
}

std::string_view detail::cell_view(const json& value, std::string& scratch) {
  if (value.is_string())
    return value.get_ref<const std::string&>();
  scratch.clear();
  if (value.is_null())
    scratch = "NULL";
  else
    append_json(scratch, value);
  return scratch;
}

std::string cell_text(const json& value) {
  std::string scratch;
  return std::string(cell_view(value, scratch));
}

void table_separator(std::string& text, std::span<const std::size_t> widths) {
  text += '|';
  for (std::size_t width : widths) {
    text.append(width + 2, '-');
    text += '|';
  }
  text += '\n';
}

void detail::append_cell(std::string& out, std::string_view text, std::size_t width) {
  out += ' ';
  append_left_aligned(out, text, width);
  out += " |";
}

std::string format_bytes(std::uint64_t bytes) {
  constexpr std::uint64_t kib = 1024, mib = kib * 1024, gib = mib * 1024;
  std::string text;
  if (bytes <= kib) {
    fmt::format_to(std::back_inserter(text), "{} B", bytes);
  } else if (bytes <= mib) {
    append_fixed(text, static_cast<double>(bytes) / kib, 0);
    text += " KB";
  } else if (bytes <= gib) {
    append_fixed(text, static_cast<double>(bytes) / mib, 1);
    text += " MB";
  } else {
    append_fixed(text, static_cast<double>(bytes) / gib, 1);
    text += " GB";
  }
  return text;
}

Formatted render_content_block(const json& block) {
  std::string text;
  if (!append_content_block(text, block))
    return std::nullopt;
  return text;
}

Formatted format_ack(const json& value) {
  if (!value.is_object())
    return std::nullopt;
  if (const auto message = as_string(member(value, "message")))
    return std::string(*message);
  if (is_true(member(value, "success")))
    return "✓ Done";
  return std::nullopt;
}

Formatted format_named_list(const json& value, std::string_view label) {
  if (!value.is_array())
    return std::nullopt;
  if (value.empty())
    return fmt::format("No {} found.", label);
  std::string text;
  append_joined_strings(text, value, "\n");
  return text;
}

Formatted string_passthrough(const json& value) {
  if (!value.is_string())
    return std::nullopt;
  return value.get<std::string>();
}

} // namespace morvane::commands::tool_formatter
