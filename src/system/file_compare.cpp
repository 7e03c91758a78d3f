#include "system/file_compare.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "files/filesystem.hpp"
#include "system/command_safety.hpp"
#include "workspace/executor.hpp"

namespace morvane::commands::system {

namespace {

Error read_error(std::string_view path, std::string_view reason) {
  return Error(fmt::format("Failed to read file '{}': {}", path, reason));
}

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

Result<DiffFilesResult> diff_files(const DiffFilesArgs& args, const std::string& workspace_path) {
  auto text_a = filesystem::read_text_file(resolve_path(workspace_path, args.file_a));
  if (!text_a)
    return tl::unexpected(read_error(args.file_a, text_a.error().message));
  auto text_b = filesystem::read_text_file(resolve_path(workspace_path, args.file_b));
  if (!text_b)
    return tl::unexpected(read_error(args.file_b, text_b.error().message));
  return compare_texts(args.file_a, *text_a, *text_b);
}

Result<DiffFilesResult> diff_files_remote(const DiffFilesArgs& args, workspace_executor::WorkspaceExecutor& executor,
                                          const CancellationToken& token) {
  auto bytes_a = executor.read_file(args.file_a, token);
  if (!bytes_a)
    return tl::unexpected(read_error(args.file_a, bytes_a.error().message));
  auto bytes_b = executor.read_file(args.file_b, token);
  if (!bytes_b)
    return tl::unexpected(read_error(args.file_b, bytes_b.error().message));
  return compare_texts(args.file_a, utf8_lossy(*bytes_a), utf8_lossy(*bytes_b));
}

} // namespace morvane::commands::system
