/*
 * Reads a range of lines from a workspace file, searches one for a text, and turns a program's
 * exit code into a result. Both file methods fetch the file through the interface's own reads,
 * split it into lines without their ends and pick out what was asked for, counting lines from 1.
 */
#include "workspace/executor.hpp"

#include <algorithm>
#include <utility>

#include "core/text.hpp"

namespace morvane::workspace_executor {

Result<void> ExecResult::check_success(std::string_view context) const {
  if (exit_code == 0)
    return {};
  return fail("{} failed: {}", context, stderr);
}

// Where a whole read is never cut, a range and a search are taken from the whole file.

Result<LineRange> WorkspaceFiles::read_lines(std::string_view path, std::uint64_t first,
                                             std::optional<std::uint64_t> last, const CancellationToken& token) {
  const auto read = MORVANE_TRY(read_file_checked(path, token));
  const auto lines = split_lines(read.content, LineEnd::dropped_with_cr);
  LineRange range;
  range.lines_in_file = lines.size();
  range.cut = read.cut;
  range.replaced = read.replaced;
  const std::uint64_t end = std::min<std::uint64_t>(last.value_or(lines.size()), lines.size());
  for (std::uint64_t number = std::max<std::uint64_t>(first, 1); number <= end; ++number)
    range.lines.emplace_back(lines[number - 1]);
  return range;
}

Result<LineMatches> WorkspaceFiles::find_lines(std::string_view path, std::string_view text, std::size_t limit,
                                               const LineWindow& window, const CancellationToken& token) {
  const std::string bytes = MORVANE_TRY(read_file(path, token));
  LineMatches found;
  // A file holding a NUL byte yields no matches rather than an error.
  if (bytes.find('\0') != std::string::npos)
    return found;
  const auto lines = split_lines(bytes, LineEnd::dropped_with_cr);
  for (std::size_t index = 0; index < lines.size() && found.lines.size() < limit; ++index) {
    const std::size_t at = lines[index].find(text);
    if (at == std::string_view::npos)
      continue;
    const std::string_view line = trim_ascii_space(lines[index]);
    const auto lead = static_cast<std::size_t>(line.data() - lines[index].data());
    // The position is moved to the trimmed line: "bar" in "    foo bar" is at 8, the lead is 4, so
    // `match` is 4. A match that starts in the trimmed blanks is clamped to the line's start or
    // end.
    LineMatch match{
        .number = index + 1, .size = line.size(), .match = std::min(at > lead ? at - lead : 0, line.size())};
    if (line.size() > window.whole) {
      // With `before` 100 and `after` 200, a match at 500 gives offset 400 and 300 bytes of text;
      // one at 30 gives offset 0 and 230 bytes. `substr` stops at the line's end.
      match.offset = match.match > window.before ? match.match - window.before : 0;
      match.text = line.substr(match.offset, match.match + window.after - match.offset);
    } else {
      match.text = line;
    }
    found.lines.push_back(std::move(match));
  }
  return found;
}

} // namespace morvane::workspace_executor
