/*
 * Compares two files and counts the outcome. diff_files reads them in turn through the executor,
 * stops at the first that fails, and gives both texts to compare_texts, which builds the diff and
 * takes the counts from the diff text itself, so they cover only the lines it shows.
 */
#include "system/file_compare.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "files/filesystem.hpp"
#include "workspace/workspace_files.hpp"

namespace morvane::commands::system {

namespace {

Error read_error(std::string_view path, std::string_view reason) {
  return Error(fmt::format("Failed to read file '{}': {}", path, reason));
}

// The whole file as UTF-8 text; a remote read cut at its cap or time limit is not the file.
Result<std::string> read_text(workspace_executor::WorkspaceFiles& executor, std::string_view path,
                              const CancellationToken& token) {
  auto read = executor.read_file_checked(path, token);
  if (!read)
    return tl::unexpected(read_error(path, read.error().message));
  if (read->cut)
    return tl::unexpected(read_error(path, "it could not be read whole"));
  // Replacement characters could make files with different bytes look equal, so such text is
  // refused.
  if (read->replaced)
    return tl::unexpected(read_error(path, workspace_executor::kNotUtf8Text));
  return std::move(read->content);
}

// utf8_lossy alters a name only if it is malformed, so the comparison serves as a validity test.
// "src/a.txt" gives "a.txt"; "src/" has no last component and gives "file_a".
std::string label_of(std::string_view file_a) {
  const std::string name = std::filesystem::path(std::string(file_a)).filename().string();
  if (name.empty() || utf8_lossy(name) != name)
    return "file_a";
  return name;
}

} // namespace

DiffFilesResult compare_texts(std::string_view file_a, std::string_view text_a, std::string_view text_b) {
  DiffFilesResult result;
  result.diff = filesystem::generate_diff(text_a, text_b, label_of(file_a));
  std::string_view rest = result.diff;
  // A last line without a newline makes end npos: substr takes all that is left and rest becomes
  // empty, which ends the loop.
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.starts_with('+') && !line.starts_with("+++"))
      ++result.added_lines;
    else if (line.starts_with('-') && !line.starts_with("---"))
      ++result.removed_lines;
    else if (line.starts_with(' '))
      ++result.unchanged_lines;
  }
  return result;
}

Result<DiffFilesResult> diff_files(const DiffFilesArgs& args, workspace_executor::WorkspaceFiles& executor,
                                   const CancellationToken& token) {
  const std::string text_a = MORVANE_TRY(read_text(executor, args.file_a, token));
  const std::string text_b = MORVANE_TRY(read_text(executor, args.file_b, token));
  return compare_texts(args.file_a, text_a, text_b);
}

} // namespace morvane::commands::system
