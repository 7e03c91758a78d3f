// Renderings of the tools that look at the machine, the network and the agent's memory store.

#include <fmt/format.h>

#include "system/tool_formatters.hpp"
#include "tools/tool_formatter.hpp"
#include "tools/tool_formatter_read.hpp"

namespace morvane::commands::tool_formatter {

using namespace detail;

namespace {

// The first limit counts header entries, while the other two are sizes in bytes.
constexpr std::size_t shown_headers = 10;
constexpr std::size_t header_value_bytes = 80;
constexpr std::size_t body_bytes = 5000;

// "  key = value [category]" of one memory; no category shown when it is unset or empty.
void append_memory(std::string& text, const system::Memory& memory) {
  fmt::format_to(std::back_inserter(text), "  {} = {}", memory.key, memory.value);
  // The test for a set category must come first, because dereferencing an unset one is undefined.
  if (memory.category && !memory.category->empty())
    fmt::format_to(std::back_inserter(text), " [{}]", *memory.category);
}

} // namespace

std::string format_http_response(const system::HttpResponse& response) {
  std::string text = fmt::format("HTTP {} {}\n", response.status, response.status_text);
  if (!response.headers.empty()) {
    text += "Headers:\n";
    std::size_t shown = 0;
    for (const auto& [name, header] : response.headers) {
      // The count is compared before it goes up, so the tenth header is still printed and the
      // eleventh ends the loop.
      if (shown++ == shown_headers)
        break;
      fmt::format_to(std::back_inserter(text), "  {}: {}\n", name, cut_to_bytes(header, header_value_bytes));
    }
    // Thirteen headers give ten lines and "... (3 more)"; exactly ten give no note.
    if (response.headers.size() > shown_headers)
      fmt::format_to(std::back_inserter(text), "  ... ({} more)\n", response.headers.size() - shown_headers);
  }
  if (!response.body.empty()) {
    text += "\nBody:\n";
    text += cut_to_bytes(response.body, body_bytes);
    // The total is the size of the whole body before the cut. A body of exactly 5000 bytes gets no
    // note.
    if (response.body.size() > body_bytes)
      fmt::format_to(std::back_inserter(text), "\n... (truncated, {} total chars)", response.body.size());
  }
  // Without a body the text ends in the line feed of the status line or the last header line,
  // hence the trim.
  return trimmed(std::move(text));
}

std::string format_port_check(const system::PortCheckResult& check) {
  if (!check.is_in_use)
    return fmt::format("Port {} is free", check.port);
  std::string text = fmt::format("Port {} is IN USE", check.port);
  // The process id and the name are optional independently of each other, so either can appear
  // alone: "Port 8080 is IN USE (node)" when only the name is known.
  if (check.pid)
    fmt::format_to(std::back_inserter(text), " by PID {}", *check.pid);
  if (check.process_name)
    fmt::format_to(std::back_inserter(text), " ({})", *check.process_name);
  return text;
}

std::string format_process_list(const std::vector<system::ProcessInfo>& processes) {
  if (processes.empty())
    return "No processes found.";
  std::string text;
  // The widths and gaps of this heading must match those in the row loop below, or the columns no
  // longer line up.
  append_right_aligned(text, "PID", 7);
  text += "  ";
  append_left_aligned(text, "NAME", 20);
  text += ' ';
  append_right_aligned(text, "CPU%", 6);
  text += "  ";
  append_right_aligned(text, "MEMORY", 10);
  text += "  COMMAND\n";
  // The rule character takes several bytes in UTF-8, so it is appended as a string 80 times; the
  // fill constructor of std::string repeats a single char only.
  for (int i = 0; i < 80; ++i)
    text += "─";
  text += '\n';
  for (const system::ProcessInfo& process : processes) {
    append_right_aligned(text, fmt::format("{}", process.pid), 7);
    text += "  ";
    append_left_aligned(text, process.name, 20);
    text += ' ';
    // The number is padded to 5 and the percent sign fills the sixth place of the "CPU%" column,
    // so 12.5 becomes " 12.5%".
    std::string cpu;
    append_fixed(cpu, static_cast<double>(process.cpu_usage), 1);
    append_right_aligned(text, cpu, 5);
    text += "%  ";
    append_right_aligned(text, format_bytes(process.memory_bytes), 10);
    text += "  ";
    // The last column needs no padding, only a cut that keeps long command lines from stretching
    // the row.
    text += cut_to_bytes(process.command, 50);
    text += '\n';
  }
  return trimmed(std::move(text));
}

std::string format_env_var(const system::EnvVariable& variable) {
  return fmt::format("{} = {}", variable.key, variable.value);
}

std::string format_env_vars(const system::EnvVariables& listed) {
  // Values are written whole here, without the cut that header values get.
  return list_lines(listed.variables, "No environment variables found.", "Environment variables ({}):\n",
                    [](std::string& text, const system::EnvVariable& variable) {
                      fmt::format_to(std::back_inserter(text), "  {} = {}", variable.key, variable.value);
                    });
}

std::string format_memory_list(const system::MemoryList& listed) {
  return list_lines(listed.results, "No memories saved.", "Saved memories ({}):\n", append_memory);
}

std::string format_recalled_memories(const system::RecalledMemories& recalled) {
  // Entries share their layout with the saved list through append_memory; only the heading and the
  // text for an empty list differ.
  return list_lines(recalled.results, "No memories found.", "Memories ({}):\n", append_memory);
}

} // namespace morvane::commands::tool_formatter
