#pragma once

// The `code_metrics` tool's body: a folder tree of this machine counted into code, comment and blank lines per
// language, within fixed bounds on files and file size.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>

#include "core/error.hpp"
#include "json/record.hpp"

namespace morvane::commands::system {

struct LanguageStats {
  std::uint64_t files = 0;
  std::uint64_t lines = 0;

  static constexpr std::string_view json_name = "LanguageStats";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("files", &LanguageStats::files), field("lines", &LanguageStats::lines)};
  }
  friend bool operator==(const LanguageStats&, const LanguageStats&) = default;
};

struct CodeMetrics {
  std::uint64_t total_files = 0;
  std::uint64_t total_lines = 0;
  std::uint64_t code_lines = 0;
  std::uint64_t comment_lines = 0;
  std::uint64_t blank_lines = 0;
  // By language name, ascending.
  std::map<std::string, LanguageStats> languages;

  static constexpr std::string_view json_name = "CodeMetrics";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{
        field("totalFiles", &CodeMetrics::total_files), field("totalLines", &CodeMetrics::total_lines),
        field("codeLines", &CodeMetrics::code_lines),   field("commentLines", &CodeMetrics::comment_lines),
        field("blankLines", &CodeMetrics::blank_lines), field("languages", &CodeMetrics::languages)};
  }
};

inline constexpr std::uint64_t kMetricsFileLimit = 10'000;
inline constexpr std::uint64_t kMetricsFileSizeLimit = 2'097'152;

// Walks `path` (taken from `workspace` when relative; the workspace itself when empty) without following links.
// "Path not found: {}" names the path as given.
Result<CodeMetrics> code_metrics(const std::string& path, std::string_view workspace);

} // namespace morvane::commands::system
