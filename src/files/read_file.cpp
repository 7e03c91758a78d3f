// Paths, the line rules, the read state and the whole-file text reader.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/regular_file.hpp"
#include "core/utf8.hpp"
#include "files/filesystem.hpp"

namespace morvane::commands::filesystem {

// Builds full paths, cuts text into lines and loads whole files as checked UTF-8. The two cutters
// follow different rules: one gives lines for showing and searching, the other pieces that can be
// joined back. Both return views into the caller's text, which must outlive them.
ReadState READ_STATE;

std::string resolve_path(std::string_view workspace, std::string_view path) {
  if (!path.empty() && path.front() == '/')
    return std::string(path);
  std::string full(workspace);
  // An empty workspace also gets the slash, so "a" becomes "/a"; "/w" and "/w/" both give "/w/a".
  if (full.empty() || full.back() != '/')
    full += '/';
  full += path;
  return full;
}

void invalidate_read_state(std::string_view full_path) {
  // Entries are erased by the path's lossy UTF-8 form, so whatever stores one must use the same
  // form.
  const std::string key = utf8_lossy(full_path);
  std::lock_guard lock(READ_STATE.mutex);
  READ_STATE.entries.erase(key);
}

// "a\r\nb\n" gives "a" and "b": a final line feed opens no further line, and empty text gives
// none.
std::vector<std::string_view> split_read_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t feed = text.find('\n', start);
    if (feed == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::size_t end = feed;
    if (end > start && text[end - 1] == '\r')
      --end;
    lines.push_back(text.substr(start, end - start));
    start = feed + 1;
  }
  return lines;
}

// "a\r\nb\n" gives "a\r", "b" and "": joining with "\n" restores the text exactly, which
// `line_patched_text` relies on. Empty text gives one empty piece.
std::vector<std::string_view> split_edit_pieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t feed = text.find('\n', start);
    if (feed == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, feed - start));
    start = feed + 1;
  }
}

Result<std::string> read_text_file(const std::string& path) {
  auto bytes = regular_file::read(path, regular_file::kToolFileLimit);
  if (!bytes)
    return bytes;
  if (!utf8_valid(*bytes))
    return fail_text("stream did not contain valid UTF-8");
  return bytes;
}

} // namespace morvane::commands::filesystem
