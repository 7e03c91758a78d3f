#pragma once

// The `lint` tool's body: ESLint or Clippy run on a project through the workspace's executor, and their
// machine-readable output turned into counted findings.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "core/cancellation.hpp"
#include "core/error.hpp"
#include "system/system_tool_args.hpp"
#include "json/record.hpp"

namespace morvane::workspace_executor {
class WorkspaceExecutor;
} // namespace morvane::workspace_executor

namespace morvane::commands::system {

// The sub-folder in which a desktop web-view application project keeps its cargo-built native part; a Cargo.toml
// there makes the local linter choice Clippy.
inline constexpr std::string_view NATIVE_PROJECT_DIR = "src-tauri";

struct LintIssue {
  std::string severity;
  std::string file;
  std::optional<std::uint32_t> line;
  std::optional<std::uint32_t> column;
  std::string message;
  std::optional<std::string> rule;

  static constexpr std::string_view json_name = "LintIssue";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("severity", &LintIssue::severity), field("file", &LintIssue::file),
                      field("line", &LintIssue::line),         field("column", &LintIssue::column),
                      field("message", &LintIssue::message),   field("rule", &LintIssue::rule)};
  }
  friend bool operator==(const LintIssue&, const LintIssue&) = default;
};

struct LintResult {
  std::string linter;
  std::uint64_t error_count = 0;
  std::uint64_t warning_count = 0;
  std::vector<LintIssue> issues;
  std::string output;

  static constexpr std::string_view json_name = "LintResult";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("linter", &LintResult::linter), field("errorCount", &LintResult::error_count),
                      field("warningCount", &LintResult::warning_count), field("issues", &LintResult::issues),
                      field("output", &LintResult::output)};
  }
};

// What a parser reads out of a linter's standard output.
struct ParsedLint {
  std::vector<LintIssue> issues;
  std::uint64_t error_count = 0;
  std::uint64_t warning_count = 0;
};

// ESLint's "json" formatter output; anything that is not a JSON array gives nothing.
ParsedLint parse_eslint_output(std::string_view text);
// cargo's JSON message stream, one object a line; lines without a diagnostic are passed over.
ParsedLint parse_clippy_output(std::string_view text);

// Runs the chosen or detected linter in the folder `args.cwd` (absent: the workspace folder) through `executor`. Its
// findings, whatever its exit status, or the failure text.
Result<LintResult> lint(const LintArgs& args, workspace_executor::WorkspaceExecutor& executor,
                        const CancellationToken& token = never_cancelled());

} // namespace morvane::commands::system
