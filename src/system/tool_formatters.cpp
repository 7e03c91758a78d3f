// Result formatters of the tools that look at the machine, the network and the agent's memory store.

#include <fmt/format.h>

#include "system/tool_formatters.hpp"
#include "tools/tool_formatter_read.hpp"

namespace morvane::commands::tool_formatter {

using namespace detail;

namespace {

constexpr std::size_t shown_headers = 10;
constexpr std::size_t header_value_bytes = 80;
constexpr std::size_t body_bytes = 5000;

// "  key = value" of one variable or memory; a value that is not a string reads `missing`.
void append_assignment(std::string& text, const json& entry, std::string_view missing) {
  fmt::format_to(std::back_inserter(text), "  {} = {}", string_or(member(entry, "key"), "?"),
                 string_or(member(entry, "value"), missing));
}

void append_memory(std::string& text, const json& memory) {
  append_assignment(text, memory, "?");
  if (const auto category = non_empty_string(member(memory, "category")))
    fmt::format_to(std::back_inserter(text), " [{}]", *category);
}

} // namespace

Formatted format_http_response(const json& value) {
  if (!value.is_object())
    return std::nullopt;
  // The tool's HttpResponse names the code "status".
  std::string text = fmt::format("HTTP {} {}\n", as_count(member_or(value, "statusCode", "status")),
                                 string_or(member(value, "statusText"), ""));
  const json* headers = member(value, "headers");
  if (headers && headers->is_object() && !headers->empty()) {
    text += "Headers:\n";
    std::size_t shown = 0;
    for (const auto& [name, header] : headers->items()) {
      if (shown++ == shown_headers)
        break;
      fmt::format_to(std::back_inserter(text), "  {}: {}\n", name,
                     header.is_string() ? cut_to_bytes(header.get_ref<const std::string&>(), header_value_bytes)
                                        : std::string_view("?"));
    }
    if (headers->size() > shown_headers)
      fmt::format_to(std::back_inserter(text), "  ... ({} more)\n", headers->size() - shown_headers);
  }
  if (const auto body = non_empty_string(member(value, "body"))) {
    text += "\nBody:\n";
    text += cut_to_bytes(*body, body_bytes);
    if (body->size() > body_bytes)
      fmt::format_to(std::back_inserter(text), "\n... (truncated, {} total chars)", body->size());
  }
  return trimmed(std::move(text));
}

Formatted format_port_check(const json& value) {
  if (!value.is_object())
    return std::nullopt;
  const std::uint64_t port = as_count(member(value, "port"));
  if (!is_true(member(value, "isInUse")))
    return fmt::format("Port {} is free", port);
  std::string text = fmt::format("Port {} is IN USE", port);
  if (const auto pid = as_exact_count(member(value, "pid")))
    fmt::format_to(std::back_inserter(text), " by PID {}", *pid);
  if (const auto name = as_string(member(value, "processName")))
    fmt::format_to(std::back_inserter(text), " ({})", *name);
  return text;
}

Formatted format_process_list(const json& value) {
  if (!value.is_array())
    return std::nullopt;
  if (value.empty())
    return "No processes found.";
  std::string text;
  append_right_aligned(text, "PID", 7);
  text += "  ";
  append_left_aligned(text, "NAME", 20);
  text += ' ';
  append_right_aligned(text, "CPU%", 6);
  text += "  ";
  append_right_aligned(text, "MEMORY", 10);
  text += "  COMMAND\n";
  for (int i = 0; i < 80; ++i)
    text += "─";
  text += '\n';
  for (const json& process : value) {
    append_right_aligned(text, fmt::format("{}", as_count(member(process, "pid"))), 7);
    text += "  ";
    append_left_aligned(text, string_or(member(process, "name"), "?"), 20);
    text += ' ';
    std::string cpu;
    append_fixed(cpu, as_real(member(process, "cpuUsage")), 1);
    append_right_aligned(text, cpu, 5);
    text += "%  ";
    append_right_aligned(text, format_bytes(as_count(member(process, "memoryBytes"))), 10);
    text += "  ";
    text += cut_to_bytes(string_or(member(process, "command"), ""), 50);
    text += '\n';
  }
  return trimmed(std::move(text));
}

Formatted format_env_var(const json& value) {
  if (!value.is_object())
    return std::nullopt;
  return fmt::format("{} = {}", string_or(member(value, "key"), "?"), string_or(member(value, "value"), "(not set)"));
}

Formatted format_env_vars(const json& value) {
  const json* variables = member(value, "variables");
  if (!variables || !variables->is_array())
    return std::nullopt;
  return array_lines(*variables, "No environment variables found.", "Environment variables ({}):\n",
                     [](std::string& text, const json& variable) { append_assignment(text, variable, "(not set)"); });
}

Formatted format_system_info(const json& value) {
  if (!value.is_object())
    return std::nullopt;
  std::string text = "CPU: ";
  append_fixed(text, as_real(member(value, "cpuLoad")), 1);
  text += "% | Memory: ";
  append_fixed(text, as_real(member(value, "memoryUsage")), 1);
  text += '%';
  return text;
}

Formatted format_memory_list(const json& value) {
  return array_lines(value, "No memories saved.", "Saved memories ({}):\n", append_memory);
}

Formatted format_recalled_memories(const json& value) {
  if (!value.is_object())
    return std::nullopt;
  const json* memories = member(value, "memories");
  if (memories && memories->is_array())
    return array_lines(*memories, "No memories found.", "Memories ({}):\n", append_memory);
  if (const auto recalled = as_string(member(value, "value")))
    return fmt::format("{} = {}", string_or(member(value, "key"), "?"), *recalled);
  return std::nullopt;
}

} // namespace morvane::commands::tool_formatter
