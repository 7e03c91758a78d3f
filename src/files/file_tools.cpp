// The file tools, each written once against the workspace executor the call acts through: a folder on this machine
// and an SSH workspace give the same texts. The command rows run the same operations on a folder of this machine.

#include <algorithm>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "files/file_tool_args.hpp"
#include "files/filesystem.hpp"
#include "files/line_code.hpp"
#include "workspace/executor.hpp"
#include "workspace/local_executor.hpp"

namespace morvane::commands::filesystem {

namespace {

using workspace_executor::FileRead;
using workspace_executor::FileTime;
using workspace_executor::LocalExecutor;
using workspace_executor::WorkspaceExecutor;

// One file tool: the executor, the record, the call's token; the text for the model.
template <class Args>
using Operation = Result<std::string> (*)(WorkspaceExecutor&, const Args&, const CancellationToken&);

// --- reading whole files -------------------------------------------------------------------------------------------

// A remote read stops at the executor's output cap or time limit and then ends with a marker text: counting or
// tailing that text would report the marker as the file's end, and writing it back would cut the file.
Error cut_read(std::string_view path, std::string_view consequence) {
  return Error(fmt::format("Error: {} could not be read whole over SSH (a read stops at 200 KB or after 120 "
                           "seconds); {}",
                           path, consequence));
}

constexpr std::string_view kLeftUnchanged = "the file was left unchanged.";

// What a file that is not UTF-8 holds.
enum class OtherText { utf16_little_endian, utf16_big_endian, other_bytes };

// `read`, whose bytes were not all UTF-8, as the readers show it: a UTF-16 file with a byte-order mark decoded (as
// ripgrep does), any other with U+FFFD for its bytes that are not UTF-8 (as read). Which it was.
Result<OtherText> decode_other_text(WorkspaceExecutor& executor, std::string_view path, FileRead& read,
                                    const CancellationToken& token) {
  // The read has U+FFFD for the mark's two bytes; only then can the file be UTF-16, and only then are its bytes read.
  if (!read.content.starts_with("\xEF\xBF\xBD\xEF\xBF\xBD"))
    return OtherText::other_bytes;
  const std::string bytes = MORVANE_TRY(executor.read_file(path, token));
  bool big_endian = false;
  auto decoded = utf16_with_bom_as_utf8(bytes, &big_endian);
  if (!decoded)
    return OtherText::other_bytes;
  read.content = std::move(*decoded);
  return big_endian ? OtherText::utf16_big_endian : OtherText::utf16_little_endian;
}

std::string_view other_text_kind(OtherText kind) {
  switch (kind) {
  case OtherText::utf16_little_endian:
    return "UTF-16 (little-endian) text with a byte-order mark";
  case OtherText::utf16_big_endian:
    return "UTF-16 (big-endian) text with a byte-order mark";
  case OtherText::other_bytes:
    break;
  }
  return "text in another encoding (such as Latin-1): it holds bytes that are not UTF-8";
}

// The line a reading tool puts under its header for a file that is not UTF-8.
std::string other_text_note(OtherText kind) {
  return fmt::format("[Not UTF-8: this file is {}, shown {}. The patch tools leave it as it is; write_file would "
                     "save it as UTF-8.]\n",
                     other_text_kind(kind),
                     kind == OtherText::other_bytes ? "with U+FFFD (\xEF\xBF\xBD) for those bytes" : "decoded");
}

// The whole file as UTF-8 text, or a failure when the read was cut short or the file holds other bytes: written
// back as UTF-8 after an edit, such a file would change where the edit did not touch it.
Result<std::string> read_whole_text(WorkspaceExecutor& executor, std::string_view path, std::string_view consequence,
                                    const CancellationToken& token) {
  auto read = MORVANE_TRY(executor.read_file_checked(path, token));
  if (read.cut)
    return tl::unexpected(cut_read(path, consequence));
  if (read.replaced) {
    const OtherText kind = MORVANE_TRY(decode_other_text(executor, path, read, token));
    return fail("Error: {} is not UTF-8: it is {}. Editing it here would write it back as UTF-8 and change bytes "
                "the edit does not touch, so it was left as it is.",
                path, other_text_kind(kind));
  }
  return std::move(read.content);
}

// Refuses a binary file before its lines are made: each NUL or other control character reaches the model as a
// six-byte JSON escape, so a 100 MB file of them would become 600 MB of text. A file is binary when it holds a NUL
// byte or when such characters are more than an eighth of it (tabs and line ends are text).
Result<void> refuse_binary(std::string_view path, std::string_view content) {
  std::size_t escaped = 0;
  for (const char byte : content) {
    if (byte == '\0')
      escaped = content.size();
    else if (static_cast<unsigned char>(byte) < 0x20 && byte != '\t' && byte != '\n' && byte != '\r')
      ++escaped;
    if (escaped > content.size() / 8)
      return fail("Error: {} is a binary file, not text; get_file_metadata tells its size, and execute_command "
                  "with xxd shows its bytes.",
                  path);
  }
  return {};
}

// The line codes remembered for the file when it has not changed since they were worked out; else none.
std::vector<std::string> remembered_codes(const std::string& identity, const FileTime& modified) {
  std::lock_guard lock(READ_STATE.mutex);
  const auto found = READ_STATE.entries.find(identity);
  if (found == READ_STATE.entries.end() || found->second.modified != modified)
    return {};
  return found->second.codes;
}

// Forgets the line codes of a file once it changed.
void forget_codes(WorkspaceExecutor& executor, std::string_view path) {
  invalidate_read_state(executor.file_identity(path));
}

// Writes `content` over the file only while it still holds `old`; a file that changed since it was read (a log that
// grew) is left as it is, and the answer says so, naming what was being done.
Result<void> replace_as_read(WorkspaceExecutor& executor, std::string_view path, std::string_view content,
                             const std::string& old, std::string_view doing, const CancellationToken& token) {
  if (MORVANE_TRY(executor.replace_file(path, content, old, token)) == workspace_executor::Replace::file_changed)
    return fail("Error: {} changed while it was being {}, so nothing was written; read it again and repeat the "
                "change.",
                path, doing);
  return {};
}

// Every check runs before the one write, so a refused patch leaves the file as it was; the answer is the diff.
Result<std::string> write_patched(WorkspaceExecutor& executor, std::string_view path, const std::string& old_text,
                                  Result<std::string> new_text, const CancellationToken& token) {
  const std::string updated = MORVANE_TRY(std::move(new_text));
  std::string diff = generate_diff(old_text, updated, path);
  MORVANE_TRY(replace_as_read(executor, path, updated, old_text, "patched", token));
  forget_codes(executor, path);
  return diff;
}

} // namespace

// --- listing and reading --------------------------------------------------------------------------------------------

Result<std::string> list_directory_on(WorkspaceExecutor& executor, const ListDirectoryArgs& args,
                                      const CancellationToken& token) {
  const auto entries = MORVANE_TRY(executor.list_dir(args.path, token));
  std::string out;
  for (const auto& entry : entries)
    fmt::format_to(std::back_inserter(out), "{} {}\n", entry.is_dir ? "[DIR]" : "[FILE]", quoted_name(entry.name));
  return std::string(trim_ascii_space(out));
}

namespace {

// A count as people write it: 249600 as "249,600".
std::string grouped(std::uint64_t number) {
  std::string digits = std::to_string(number);
  for (std::size_t at = digits.size(); at > 3; at -= 3)
    digits.insert(at - 3, ",");
  return digits;
}

std::string numbered_rows(std::uint64_t first, const std::vector<std::string_view>& lines) {
  std::string out;
  for (std::size_t index = 0; index < lines.size(); ++index)
    fmt::format_to(std::back_inserter(out), "{} | {} | {}\n", first + index, persistent_hex_code(lines[index]),
                   lines[index]);
  return out;
}

// A file whose whole read stopped short (over SSH a read stops at 200 KB or after 120 seconds). The whole lines that
// arrived are shown under a header that says the read stopped and how much of the file it covered; a range that
// reaches past them is read on its own where the file is, with the file's true line count. A line too long to arrive
// whole is never shown in part (its code would not be the line's). Nothing is remembered of the lines' codes: a line
// patch reads the file whole or refuses it.
Result<std::string> read_cut_file(WorkspaceExecutor& executor, const ReadFileArgs& args, std::uint64_t size,
                                  const FileRead& read, std::optional<OtherText> other,
                                  const CancellationToken& token) {
  const std::string_view arrived = std::string_view(read.content).substr(0, read.content.rfind('\n') + 1);
  const auto lines = split_read_lines(arrived);
  const std::uint64_t whole = lines.size();
  const std::uint64_t first = args.start_line && *args.start_line > 1 ? *args.start_line : 1;
  if (args.end_line ? *args.end_line <= whole : first <= whole) {
    const std::uint64_t last = args.end_line ? *args.end_line : whole;
    const std::string stopped = read.timed_out ? fmt::format("after 120 seconds, at {} of {} bytes",
                                                             grouped(read.content.size()), grouped(size))
                                               : fmt::format("at 200 KB of {} bytes", grouped(size));
    std::string out =
        fmt::format("--- File: {} (Showing lines {} to {} of at least {} lines: the read stopped {}) ---\n", args.path,
                    first, last, grouped(whole + (arrived.size() < read.content.size() ? 1 : 0)), stopped);
    if (other)
      out += other_text_note(*other);
    if (first <= last)
      out += numbered_rows(first, std::vector<std::string_view>(lines.begin() + static_cast<std::ptrdiff_t>(first - 1),
                                                                lines.begin() + static_cast<std::ptrdiff_t>(last)));
    // Lines that reach the cut are followed by the read's own note, as on any cut read.
    if (const auto note = read.markers.find_first_not_of('\n'); last >= whole && note != std::string::npos)
      out += read.markers.substr(note) + "\n";
    return out;
  }
  const auto range = MORVANE_TRY(executor.read_lines(args.path, first, args.end_line, token));
  const std::vector<std::string_view> shown(range.lines.begin(), range.lines.end());
  const std::uint64_t total = range.lines_in_file;
  std::string out;
  if (range.cut && shown.empty() && first <= total) {
    // The first line asked for alone is longer than a read brings, and a read from it again would stop inside it
    // again: the answer names the line after it, and a command that shows part of this one.
    const std::string next =
        first < total ? fmt::format("ask for the lines from {} on, or use execute_command with cut -c to see part of "
                                    "line {}",
                                    grouped(first + 1), grouped(first))
                      : std::string("use execute_command with cut -c to see part of it");
    out = fmt::format("--- File: {} (Showing no lines of {} total lines: the read stopped inside line {}, so no whole "
                      "line arrived; {}) ---\n",
                      args.path, total, grouped(first), next);
  } else {
    // Without a cut the range ends where it was asked to or at the file's end; a cut range ends with what arrived.
    const std::uint64_t last = range.cut ? first + shown.size() - 1 : std::min(args.end_line.value_or(total), total);
    const std::string stopped =
        range.cut ? fmt::format(": the read stopped there; ask for the lines from {} on", grouped(last + 1)) : "";
    out = fmt::format("--- File: {} (Showing lines {} to {} of {} total lines{}) ---\n", args.path, first, last, total,
                      stopped);
  }
  // The range's own bytes tell whether it holds any that are not UTF-8; the part read whole tells the same of its
  // own.
  if (other || range.replaced)
    out += other_text_note(other.value_or(OtherText::other_bytes));
  return out + numbered_rows(first, shown);
}

} // namespace

Result<std::string> read_file_on(WorkspaceExecutor& executor, const ReadFileArgs& args,
                                 const CancellationToken& token) {
  const auto info = MORVANE_TRY(executor.stat(args.path, token));
  auto read = MORVANE_TRY(executor.read_file_checked(args.path, token));
  std::optional<OtherText> other;
  if (read.replaced)
    other = MORVANE_TRY(decode_other_text(executor, args.path, read, token));
  MORVANE_TRY(refuse_binary(args.path, read.content));
  if (read.cut)
    return read_cut_file(executor, args, info.size, read, other, token);
  const std::string identity = executor.file_identity(args.path);
  const auto lines = split_read_lines(read.content);
  // Content changed under an unchanged time can hold more lines than the entry has codes: such an entry is treated
  // as absent and the codes worked out afresh.
  std::vector<std::string> codes = remembered_codes(identity, info.modified);
  const bool cached = !codes.empty() && codes.size() == lines.size();
  if (!cached) {
    codes.clear();
    codes.reserve(lines.size());
    for (const auto line : lines)
      codes.push_back(persistent_hex_code(line));
  }

  const std::uint64_t total = lines.size();
  const std::uint64_t first = args.start_line && *args.start_line > 1 ? *args.start_line : 1;
  const std::uint64_t last = args.end_line ? std::min(*args.end_line, total) : total;
  std::string out = fmt::format("--- File: {} (Showing lines {} to {} of {} total lines){} ---\n", args.path, first,
                                last, total, cached ? " [CACHED]" : "");
  if (other)
    out += other_text_note(*other);
  for (std::uint64_t number = first; number <= last; ++number)
    fmt::format_to(std::back_inserter(out), "{} | {} | {}\n", number, codes[number - 1], lines[number - 1]);
  if (!cached && !other) {
    // The codes of a file that is not UTF-8 serve no patch: the patch tools refuse it.
    std::lock_guard lock(READ_STATE.mutex);
    READ_STATE.entries.insert_or_assign(identity, ReadStateEntry{info.modified, std::move(codes)});
  }
  return out;
}

Result<std::string> tail_file_on(WorkspaceExecutor& executor, const TailFileArgs& args,
                                 const CancellationToken& token) {
  auto read = MORVANE_TRY(executor.read_file_checked(args.path, token));
  if (read.cut)
    return tl::unexpected(cut_read(args.path, "use execute_command with tail to see its end."));
  std::optional<OtherText> other;
  if (read.replaced)
    other = MORVANE_TRY(decode_other_text(executor, args.path, read, token));
  MORVANE_TRY(refuse_binary(args.path, read.content));
  const auto lines = split_read_lines(read.content);
  const std::uint64_t total = lines.size();
  const std::uint64_t shown = std::min<std::uint64_t>(args.lines.value_or(50), total);
  std::string out = fmt::format("--- File: {} (Showing last {} lines) ---\n", args.path, shown);
  if (other)
    out += other_text_note(*other);
  for (std::uint64_t number = total - shown + 1; number <= total; ++number)
    fmt::format_to(std::back_inserter(out), "{} | {}\n", number, lines[number - 1]);
  return out;
}

Result<std::string> count_lines_on(WorkspaceExecutor& executor, const CountLinesArgs& args,
                                   const CancellationToken& token) {
  auto count = executor.count_lines(args.path, token);
  if (!count && count.error().is(ErrorKind::too_long))
    return tl::unexpected(cut_read(args.path, "use execute_command with wc -l to count its lines."));
  return fmt::format("The file {} has {} lines.", args.path, MORVANE_TRY(std::move(count)));
}

Result<std::string> get_file_metadata_on(WorkspaceExecutor& executor, const GetFileMetadataArgs& args,
                                         const CancellationToken& token) {
  const auto info = MORVANE_TRY(executor.stat(args.path, token));
  const auto size = static_cast<double>(info.size);
  const std::string size_text =
      info.size <= 1048576 ? fmt::format("{:.2f} KB", size / 1024.0) : fmt::format("{:.2f} MB", size / 1048576.0);
  const std::time_t seconds = static_cast<std::time_t>(info.modified.seconds);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  std::string time_text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", utc.tm_year + 1900, utc.tm_mon + 1,
                                      utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  // The fewest of 3, 6 or 9 digits that show the fraction exactly.
  if (const std::uint32_t nanos = info.modified.nanoseconds; nanos != 0) {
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

// --- writing --------------------------------------------------------------------------------------------------------

Result<std::string> write_file_on(WorkspaceExecutor& executor, const WriteFileArgs& args,
                                  const CancellationToken& token) {
  // The old content feeds the diff, and a file read whole is replaced only while it is still what was read. A file
  // that cannot be read as text counts as empty.
  auto old = executor.read_file_checked(args.path, token);
  if (old && old->cut) {
    // A diff from the part that arrived, or from nothing, would misstate the change.
    MORVANE_TRY(executor.write_file(args.path, args.content, token));
    forget_codes(executor, args.path);
    return fmt::format("Wrote {}; its old content could not be read whole over SSH (a read stops at 200 KB or after "
                       "120 seconds), so no diff is shown.",
                       args.path);
  }
  const bool whole = old && !old->replaced;
  const std::string old_text = whole ? std::move(old->content) : std::string();
  std::string diff = generate_diff(old_text, args.content, args.path);
  if (whole)
    MORVANE_TRY(replace_as_read(executor, args.path, args.content, old_text, "written", token));
  else
    MORVANE_TRY(executor.write_file(args.path, args.content, token));
  forget_codes(executor, args.path);
  return diff;
}

Result<std::string> append_to_file_on(WorkspaceExecutor& executor, const AppendToFileArgs& args,
                                      const CancellationToken& token) {
  // Appended in place: the bytes already there stay exactly as they are, whatever their encoding.
  MORVANE_TRY(executor.append_file(args.path, "\n" + args.content, token));
  forget_codes(executor, args.path);
  return fmt::format("Successfully appended to {}", args.path);
}

Result<std::string> create_directory_on(WorkspaceExecutor& executor, const CreateDirectoryArgs& args,
                                        const CancellationToken& token) {
  MORVANE_TRY(executor.mkdir(args.path, token));
  return fmt::format("Successfully created directory {}", args.path);
}

Result<std::string> delete_file_on(WorkspaceExecutor& executor, const DeleteFileArgs& args,
                                   const CancellationToken& token) {
  MORVANE_TRY(executor.remove(args.path, token));
  forget_codes(executor, args.path);
  return fmt::format("Successfully deleted {}", args.path);
}

Result<std::string> move_file_on(WorkspaceExecutor& executor, const MoveFileArgs& args,
                                 const CancellationToken& token) {
  MORVANE_TRY(executor.rename(args.source_path, args.dest_path, token));
  forget_codes(executor, args.source_path);
  forget_codes(executor, args.dest_path);
  return fmt::format("Successfully moved {} to {}", args.source_path, args.dest_path);
}

// --- patching -------------------------------------------------------------------------------------------------------

Result<std::string> patch_file_by_line_on(WorkspaceExecutor& executor, const PatchFileByLineArgs& args,
                                          const CancellationToken& token) {
  const auto info = MORVANE_TRY(executor.stat(args.path, token));
  const std::string text = MORVANE_TRY(read_whole_text(executor, args.path, kLeftUnchanged, token));
  const auto known = remembered_codes(executor.file_identity(args.path), info.modified);
  return write_patched(executor, args.path, text, line_patched_text(text, args, known), token);
}

Result<std::string> patch_file_on(WorkspaceExecutor& executor, const PatchFileArgs& args,
                                  const CancellationToken& token) {
  const std::string text = MORVANE_TRY(read_whole_text(executor, args.path, kLeftUnchanged, token));
  return write_patched(executor, args.path, text, patched_text(text, args), token);
}

Result<std::string> bulk_patch_file_on(WorkspaceExecutor& executor, const BulkPatchArgs& args,
                                       const CancellationToken& token) {
  const std::string text = MORVANE_TRY(read_whole_text(executor, args.path, kLeftUnchanged, token));
  return write_patched(executor, args.path, text, bulk_patched_text(text, args), token);
}

namespace {

// The operation on a folder of this machine, for the command rows.
template <class Args, Operation<Args> Operate>
Result<std::string> in_folder(const std::string& workspace, const Args& args) {
  LocalExecutor folder(workspace);
  return Operate(folder, args, CancellationToken());
}

} // namespace

Result<std::string> read_file(const std::string& workspace, const ReadFileArgs& args) {
  return in_folder<ReadFileArgs, &read_file_on>(workspace, args);
}
Result<std::string> patch_file_by_line(const std::string& workspace, const PatchFileByLineArgs& args) {
  return in_folder<PatchFileByLineArgs, &patch_file_by_line_on>(workspace, args);
}
Result<std::string> patch_file(const std::string& workspace, const PatchFileArgs& args) {
  return in_folder<PatchFileArgs, &patch_file_on>(workspace, args);
}
Result<std::string> bulk_patch_file(const std::string& workspace, const BulkPatchArgs& args) {
  return in_folder<BulkPatchArgs, &bulk_patch_file_on>(workspace, args);
}
Result<std::string> list_directory(const std::string& workspace, const ListDirectoryArgs& args) {
  return in_folder<ListDirectoryArgs, &list_directory_on>(workspace, args);
}
Result<std::string> search_files(const std::string& workspace, const SearchFilesArgs& args) {
  return in_folder<SearchFilesArgs, &search_files_on>(workspace, args);
}
Result<std::string> find_files(const std::string& workspace, const FindFilesArgs& args) {
  return in_folder<FindFilesArgs, &find_files_on>(workspace, args);
}
Result<std::string> write_file(const std::string& workspace, const WriteFileArgs& args) {
  return in_folder<WriteFileArgs, &write_file_on>(workspace, args);
}
Result<std::string> append_to_file(const std::string& workspace, const AppendToFileArgs& args) {
  return in_folder<AppendToFileArgs, &append_to_file_on>(workspace, args);
}
Result<std::string> create_directory(const std::string& workspace, const CreateDirectoryArgs& args) {
  return in_folder<CreateDirectoryArgs, &create_directory_on>(workspace, args);
}
Result<std::string> move_file(const std::string& workspace, const MoveFileArgs& args) {
  return in_folder<MoveFileArgs, &move_file_on>(workspace, args);
}
Result<std::string> delete_file(const std::string& workspace, const DeleteFileArgs& args) {
  return in_folder<DeleteFileArgs, &delete_file_on>(workspace, args);
}
Result<std::string> get_file_metadata(const std::string& workspace, const GetFileMetadataArgs& args) {
  return in_folder<GetFileMetadataArgs, &get_file_metadata_on>(workspace, args);
}
Result<std::string> count_lines(const std::string& workspace, const CountLinesArgs& args) {
  return in_folder<CountLinesArgs, &count_lines_on>(workspace, args);
}
Result<std::string> tail_file(const std::string& workspace, const TailFileArgs& args) {
  return in_folder<TailFileArgs, &tail_file_on>(workspace, args);
}

} // namespace morvane::commands::filesystem
