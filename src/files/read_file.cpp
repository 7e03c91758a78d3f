// Paths, the line rules, the read state, and the read-only file operations that show or count lines.

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/regular_file.hpp"
#include "files/filesystem.hpp"
#include "files/utf8_text.hpp"

namespace morvane::commands::filesystem {

ReadState READ_STATE;

namespace {

FileTime modification_time(const struct stat& info) {
  return FileTime{static_cast<std::int64_t>(info.st_mtim.tv_sec), static_cast<std::uint32_t>(info.st_mtim.tv_nsec)};
}

Result<struct stat> stat_following(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0)
    return fail_text(os_error_text(errno));
  return info;
}

std::vector<std::string> codes_of(const std::vector<std::string_view>& lines) {
  std::vector<std::string> codes;
  codes.reserve(lines.size());
  for (const auto line : lines)
    codes.push_back(persistent_hex_code(line));
  return codes;
}

} // namespace

std::string resolve_path(std::string_view workspace, std::string_view path) {
  if (!path.empty() && path.front() == '/')
    return std::string(path);
  std::string full(workspace);
  if (full.empty() || full.back() != '/')
    full += '/';
  full += path;
  return full;
}

std::string os_error_text(int error) {
  return fmt::format("{} (os error {})", std::strerror(error), error);
}

void invalidate_read_state(std::string_view full_path) {
  const std::string key = lossy_utf8(full_path);
  std::lock_guard lock(READ_STATE.mutex);
  READ_STATE.entries.erase(key);
}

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
  if (!is_valid_utf8(*bytes))
    return fail_text("stream did not contain valid UTF-8");
  return bytes;
}

Result<std::string> read_file(const std::string& workspace, const ReadFileArgs& args) {
  const std::string full = resolve_path(workspace, args.path);
  auto info = stat_following(full);
  if (!info)
    return tl::unexpected(info.error());
  const FileTime modified = modification_time(*info);
  const std::string key = lossy_utf8(full);

  const auto render = [&](const std::vector<std::string_view>& lines, const std::vector<std::string>& codes,
                          bool cached) {
    const std::uint64_t total = lines.size();
    const std::uint64_t first = args.start_line && *args.start_line > 1 ? *args.start_line : 1;
    const std::uint64_t last = args.end_line ? std::min(*args.end_line, total) : total;
    std::string out = fmt::format("--- File: {} (Showing lines {} to {} of {} total lines){} ---\n", args.path, first,
                                  last, total, cached ? " [CACHED]" : "");
    for (std::uint64_t number = first; number <= last; ++number)
      fmt::format_to(std::back_inserter(out), "{} | {} | {}\n", number, codes[number - 1], lines[number - 1]);
    return out;
  };

  {
    std::unique_lock lock(READ_STATE.mutex);
    const auto found = READ_STATE.entries.find(key);
    if (found != READ_STATE.entries.end() && found->second.modified == modified) {
      auto text = read_text_file(full);
      if (!text)
        return tl::unexpected(text.error());
      const auto lines = split_read_lines(*text);
      // Content changed under an unchanged time can hold more lines than the entry has codes: such an entry is
      // treated as absent and the file read afresh.
      if (lines.size() == found->second.codes.size())
        return render(lines, found->second.codes, true);
    }
  }

  auto text = read_text_file(full);
  if (!text)
    return tl::unexpected(text.error());
  const auto lines = split_read_lines(*text);
  auto codes = codes_of(lines);
  std::string out = render(lines, codes, false);
  {
    std::lock_guard lock(READ_STATE.mutex);
    READ_STATE.entries.insert_or_assign(key, ReadStateEntry{modified, std::move(codes)});
  }
  return out;
}

Result<std::string> get_file_metadata(const std::string& workspace, const GetFileMetadataArgs& args) {
  const auto info = stat_following(resolve_path(workspace, args.path));
  if (!info)
    return tl::unexpected(info.error());
  const auto size = static_cast<double>(info->st_size);
  const std::string size_text =
      info->st_size <= 1048576 ? fmt::format("{:.2f} KB", size / 1024.0) : fmt::format("{:.2f} MB", size / 1048576.0);

  const FileTime modified = modification_time(*info);
  const std::time_t seconds = static_cast<std::time_t>(modified.seconds);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  std::string time_text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", utc.tm_year + 1900, utc.tm_mon + 1,
                                      utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  // The fewest of 3, 6 or 9 digits that show the fraction exactly.
  if (const std::uint32_t nanos = modified.nanoseconds; nanos != 0) {
    if (nanos % 1000000 == 0)
      time_text += fmt::format(".{:03}", nanos / 1000000);
    else if (nanos % 1000 == 0)
      time_text += fmt::format(".{:06}", nanos / 1000);
    else
      time_text += fmt::format(".{:09}", nanos);
  }
  time_text += "+00:00";
  return fmt::format("Size: {}\nLast Modified: {}", size_text, time_text);
}

Result<std::string> count_lines(const std::string& workspace, const CountLinesArgs& args) {
  // Counted while reading, a piece at a time, with the same answers as reading the whole text: the UTF-8 check
  // holds back a character cut at the end of a piece until the next one.
  std::string window;
  std::size_t feeds = 0;
  char last = '\n';
  bool valid = true;
  auto read = regular_file::read_chunks(
      resolve_path(workspace, args.path), regular_file::kToolFileLimit, [&](std::string_view piece) {
        if (!valid || piece.empty())
          return;
        feeds += static_cast<std::size_t>(std::count(piece.begin(), piece.end(), '\n'));
        last = piece.back();
        window.append(piece);
        // Hold back a sequence whose lead byte is among the last three bytes and whose continuation is still to come.
        std::size_t keep = 0;
        for (std::size_t back = 1; back <= std::min<std::size_t>(3, window.size()); ++back) {
          const auto byte = static_cast<unsigned char>(window[window.size() - back]);
          if (byte < 0x80)
            break;
          if (byte >= 0xC0) {
            const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : 2;
            if (length > back)
              keep = back;
            break;
          }
        }
        valid = is_valid_utf8(std::string_view(window).substr(0, window.size() - keep));
        window.erase(0, window.size() - keep);
      });
  if (!read)
    return tl::unexpected(read.error());
  if (!valid || !is_valid_utf8(window))
    return fail_text("stream did not contain valid UTF-8");
  const std::size_t count = feeds + (last != '\n' ? 1 : 0);
  return fmt::format("The file {} has {} lines.", args.path, count);
}

Result<std::string> tail_file(const std::string& workspace, const TailFileArgs& args) {
  auto text = read_text_file(resolve_path(workspace, args.path));
  if (!text)
    return tl::unexpected(text.error());
  const auto lines = split_read_lines(*text);
  const std::uint64_t total = lines.size();
  const std::uint64_t shown = std::min<std::uint64_t>(args.lines.value_or(50), total);
  std::string out = fmt::format("--- File: {} (Showing last {} lines) ---\n", args.path, shown);
  for (std::uint64_t number = total - shown + 1; number <= total; ++number)
    fmt::format_to(std::back_inserter(out), "{} | {}\n", number, lines[number - 1]);
  return out;
}

} // namespace morvane::commands::filesystem
