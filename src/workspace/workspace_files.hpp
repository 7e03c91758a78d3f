#pragma once

// The files of a workspace: what a tool reads, writes, lists and walks through its executor.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancellation.hpp"
#include "core/error.hpp"

namespace morvane::workspace_executor {

// One entry of a folder listing: the bare file name (no folder part, no type suffix), its bytes as they are.
struct DirEntry {
  std::string name;
  bool is_dir = false;

  friend bool operator==(const DirEntry&, const DirEntry&) = default;
};

// A last-modification time exactly as the file system reports it.
struct FileTime {
  std::int64_t seconds = 0;
  std::uint32_t nanoseconds = 0;

  friend bool operator==(const FileTime&, const FileTime&) = default;
};

// What `stat` tells of a file, links followed.
struct FileStat {
  std::uint64_t size = 0;
  FileTime modified;

  friend bool operator==(const FileStat&, const FileStat&) = default;
};

// A file's content as read, and whether the read was cut short (the output cap or the read limit), in which case
// the content ends with a marker text and must not be written back as the file.
struct FileRead {
  std::string content;
  bool cut = false;
  // The file held bytes that are not UTF-8, shown as U+FFFD in `content`: the content is not the file's bytes and
  // must not be written back either.
  bool replaced = false;
  // The notes of a cut or a time-out ("\n\n[ERROR: Output truncated at 200KB. ...]"), which are not the file's text.
  std::string markers;
  // The read was cut by its time limit, not (only) by its output cap.
  bool timed_out = false;

  friend bool operator==(const FileRead&, const FileRead&) = default;
};

// Some lines of a text file, read on their own.
struct LineRange {
  // The lines asked for that the file has, by the read rule, without their line ends.
  std::vector<std::string> lines;
  // How many lines the whole file has, by the read rule.
  std::uint64_t lines_in_file = 0;
  // The lines stop short of the range asked for: the read stopped at its output cap or time limit.
  bool cut = false;
  // Bytes that are not UTF-8 were shown as U+FFFD.
  bool replaced = false;
};

// How much of a long matching line a search wants: a line of at most `whole` bytes comes whole, a longer one only
// from `before` bytes before its first match to `after` bytes past the match's start (one line of a minified bundle
// holds megabytes).
struct LineWindow {
  std::size_t whole = 0;
  std::size_t before = 0;
  std::size_t after = 0;
};

// One line that holds the text looked for, taken without ASCII white space (is_ascii_space) at either end.
struct LineMatch {
  // Its number, from 1.
  std::uint64_t number = 0;
  // Its bytes as they are (they need not be UTF-8): the whole line, or the part of a long one its window keeps.
  std::string text;
  // Where `text` starts in the line, how long the line is and where its first match starts (0 when the match takes
  // in the white space left out), in bytes.
  std::size_t offset = 0;
  std::size_t size = 0;
  std::size_t match = 0;
};

// The lines of one file that hold a text.
struct LineMatches {
  std::vector<LineMatch> lines;
  // The answer stopped at its output cap or time limit: later lines may hold the text too.
  bool cut = false;
};

// One regular file a walk reached.
struct WalkedFile {
  // The folder walked joined with the names below it: the path the file is read by. Valid during the call only.
  std::string_view path;
  // The path below the executor's root, "/"-separated, its bytes as the names hold them (shown by the tools as
  // `quoted_name` shows them); nothing for a file outside the root.
  std::optional<std::string> relative;
};

// What a walk may leave out.
struct WalkFilter {
  // Files whose bytes do not hold this text may be left out (a search has nothing to find in them): an executor
  // whose reads are slow leaves them out, one that reads fast need not. A file that could not be read is never left
  // out, so that the search's own read fails and the search can say so; nor is UTF-16 text with a byte-order mark,
  // which a search decodes before it looks for the text.
  std::optional<std::string> containing;
};

// Whether a write that checks the file first was made.
enum class Replace {
  made,
  // The file was no longer what the caller read (or what the append found), so nothing was written over it.
  file_changed,
};

// The failure of a read that wanted UTF-8 text and found other bytes.
inline constexpr std::string_view kNotUtf8Text = "stream did not contain valid UTF-8";

// The file system of a workspace, a folder on this machine or on an SSH host, as `WorkspaceExecutor` offers it
// (workspace/executor.hpp, which says how executors are shared and how the paths and tokens below are read).
class WorkspaceFiles {
public:
  virtual ~WorkspaceFiles() = default;

  // The file's bytes. Only a regular file (or a link to one) of at most `regular_file::kToolFileLimit` bytes is
  // read; a FIFO, a device, /proc or /sys is refused at once.
  virtual Result<std::string> read_file(std::string_view path, const CancellationToken& token) = 0;
  // The file as UTF-8 text, saying whether it is the file's whole content (a remote read stops at its output cap
  // and time limit) and whether bytes that are not UTF-8 were replaced, so a caller never writes back what is not
  // the file.
  virtual Result<FileRead> read_file_checked(std::string_view path, const CancellationToken& token) = 0;
  // The same into `read`, whose memory is reused where the executor can: a search reads thousands of files on every
  // core, and a new buffer for each had the threads wait on one another for the allocator.
  virtual Result<void> read_file_checked_into(std::string_view path, FileRead& read, const CancellationToken& token) {
    read = MORVANE_TRY(read_file_checked(path, token));
    return {};
  }
  // Lines `first` to `last` (1-based, inclusive; none: to the end of the file) of a text file and how many lines it
  // has, read where the file is: a file too large for one whole read (over SSH a read stops at 200 KB) is read in
  // ranges. Lines past the file's end are not there; bytes that are not UTF-8 are shown as U+FFFD.
  virtual Result<LineRange> read_lines(std::string_view path, std::uint64_t first, std::optional<std::uint64_t> last,
                                       const CancellationToken& token);
  // The first `limit` lines of a file that hold `text` (compared byte for byte), searched where the file is: a file
  // too large for one whole read is searched whole all the same. A binary file (one holding a NUL byte) holds none;
  // a long line comes as much of it as `window` keeps.
  virtual Result<LineMatches> find_lines(std::string_view path, std::string_view text, std::size_t limit,
                                         const LineWindow& window, const CancellationToken& token);
  // The number of lines of a UTF-8 text file by the read rule (a last line without a line feed counts), without
  // holding the file whole where the executor can; `kNotUtf8Text` when it is not such a text.
  virtual Result<std::uint64_t> count_lines(std::string_view path, const CancellationToken& token) = 0;
  // The size and modification time, links followed.
  virtual Result<FileStat> stat(std::string_view path, const CancellationToken& token) = 0;
  // A name for the file `path` names, the same for every call that resolves to the same path and different on
  // another machine or executor: the key under which callers remember what they read of it.
  virtual std::string file_identity(std::string_view path) const = 0;
  // Makes `content` (bytes) the whole file, creating the missing parent folders. The old content stays whole when
  // the write fails, a link is written through to the file it names, and the file keeps its mode.
  virtual Result<void> write_file(std::string_view path, std::string_view content, const CancellationToken& token) = 0;
  // `write_file` over a file the caller read: only while the file still holds `expected` (the bytes read; nothing:
  // the file was absent), checked where the file is just before it is replaced. Otherwise nothing is written and
  // the answer is `Replace::file_changed`: a line appended to a log while it was patched is not lost.
  virtual Result<Replace> replace_file(std::string_view path, std::string_view content,
                                       const std::optional<std::string>& expected, const CancellationToken& token) = 0;
  // Adds `content` at the end of the file, creating it; the bytes already there stay exactly as they are.
  virtual Result<void> append_file(std::string_view path, std::string_view content, const CancellationToken& token) = 0;
  // The immediate entries of one folder, never "." or "..", in the folder's own order.
  virtual Result<std::vector<DirEntry>> list_dir(std::string_view path, const CancellationToken& token) = 0;
  // Walks the folder `path` (a regular file: that file alone) depth first in the file system's order, without
  // following links, passing over `.git` entries, what cannot be read and what exclusion files exclude (`.ignore`
  // files, and inside a repository its `.gitignore` files, its exclude file and the user's global excludes file, as
  // workspace/ignore.hpp tells); calls `on_file` with each regular file until it returns false. A missing path
  // reaches no file.
  virtual Result<void> walk_files(std::string_view path, const WalkFilter& filter,
                                  const std::function<bool(const WalkedFile&)>& on_file,
                                  const CancellationToken& token) = 0;
  // Creates the folder and every missing parent; an existing folder is no error.
  virtual Result<void> mkdir(std::string_view path, const CancellationToken& token) = 0;
  // Removes a file, or a folder with everything in it; a link is removed, never followed. The workspace root, the
  // file system root, the home folder and a folder holding the workspace are refused.
  virtual Result<void> remove(std::string_view path, const CancellationToken& token) = 0;
  // Moves or renames in one step, creating the missing parent folders of `to`.
  virtual Result<void> rename(std::string_view from, std::string_view to, const CancellationToken& token) = 0;
  // False for a path that cannot be examined; a missing path is no failure.
  virtual Result<bool> exists(std::string_view path, const CancellationToken& token) = 0;
  // The absolute path with every link, "." and ".." resolved.
  virtual Result<std::string> canonicalize(std::string_view path, const CancellationToken& token) = 0;
};

} // namespace morvane::workspace_executor
