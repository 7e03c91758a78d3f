#pragma once

// File comparison: the unified diff of two files with the numbers of added, removed and unchanged lines it shows,
// both read through the workspace's executor.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "core/cancellation.hpp"
#include "core/error.hpp"
#include "system/system_tool_args.hpp"
#include "json/record.hpp"

namespace morvane::workspace_executor {
class WorkspaceFiles;
}

namespace morvane::commands::system {

struct DiffFilesResult {
  // Empty when the texts are equal.
  std::string diff;
  // Diff lines beginning with "+" but not "+++", with "-" but not "---", and with a space.
  std::uint64_t added_lines = 0;
  std::uint64_t removed_lines = 0;
  std::uint64_t unchanged_lines = 0;

  static constexpr std::string_view json_name = "DiffFilesResult";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{
        field("diff", &DiffFilesResult::diff),
        field("addedLines", &DiffFilesResult::added_lines),
        field("removedLines", &DiffFilesResult::removed_lines),
        field("unchangedLines", &DiffFilesResult::unchanged_lines),
    };
  }
};

// The diff of two texts labelled with the last component of `file_a` ("file_a" when it has none), and its counts.
DiffFilesResult compare_texts(std::string_view file_a, std::string_view text_a, std::string_view text_b);

// Reads both files as UTF-8 text through `executor`, which takes relative paths from the workspace folder. Failure:
// "Failed to read file '{path as given}': {reason}" for the first file that cannot be read whole as UTF-8 text.
// Throws `Cancelled` when `token` is cancelled.
Result<DiffFilesResult> diff_files(const DiffFilesArgs& args, workspace_executor::WorkspaceFiles& executor,
                                   const CancellationToken& token = never_cancelled());

} // namespace morvane::commands::system
