#pragma once

#include <string>

#include "workspace/executor.hpp"

namespace morvane::workspace_executor {

// The executor of a workspace folder on this machine. Commands run through the user's login shell; file work is
// done directly on the calling thread. It holds no state beyond its root, so any number of threads may use it.
class LocalExecutor : public WorkspaceExecutor {
public:
  // `root`: the workspace folder as the profile writes it.
  explicit LocalExecutor(std::string root) : root_(std::move(root)) {}

  // A path beginning with "/" unchanged; any other, the empty one included, appended to the root after one
  // separator (taken as given when the root is empty). No normalisation, no "~", no confinement to the root.
  std::string resolve(std::string_view path) const;
  const std::string& root() const { return root_; }

  std::any as_any() override { return this; }
  std::string label() const override;
  bool is_remote() const override { return false; }
  Result<void> ping(const CancellationToken& token) override;
  // Runs the command through the login shell, leading a process group of its own. Standard output and standard
  // error are read to their ends; each keeps at most `kExecOutputCap` bytes, after which standard output ends
  // with `kExecTruncatedMarker`. The callback gets every standard-output line with a line feed; a line longer
  // than `kLongLinePiece` bytes reaches it in pieces, the last one with the line feed. Invalid UTF-8 becomes
  // U+FFFD. A cancelled `token` ends the whole group (TERM, then KILL) and throws `Cancelled`.
  Result<ExecResult> exec(std::string_view command, std::optional<std::string> folder, OutputCallback on_output,
                          const CancellationToken& token) override;
  // Failures are the system's own text ("No such file or directory (os error 2)") or the refusal of a file that is
  // not a regular one.
  Result<std::string> read_file(std::string_view path, const CancellationToken& token) override;
  // Never cut: a file past `regular_file::kToolFileLimit` is refused whole, as by `read_file`.
  Result<FileRead> read_file_checked(std::string_view path, const CancellationToken& token) override;
  Result<void> read_file_checked_into(std::string_view path, FileRead& read, const CancellationToken& token) override;
  Result<std::uint64_t> count_lines(std::string_view path, const CancellationToken& token) override;
  // The time to the nanosecond.
  Result<FileStat> stat(std::string_view path, const CancellationToken& token) override;
  // The resolved path (bytes that are not UTF-8 shown as U+FFFD).
  std::string file_identity(std::string_view path) const override;
  // The writing operations (write, append, mkdir, remove, rename) refuse the program's own files before they touch
  // anything: "Failed to {verb} '{path}': " and the reason of `own_files_refusal` (workspace/own_files.hpp).
  Result<void> write_file(std::string_view path, std::string_view content, const CancellationToken& token) override;
  Result<Replace> replace_file(std::string_view path, std::string_view content,
                               const std::optional<std::string>& expected, const CancellationToken& token) override;
  Result<void> append_file(std::string_view path, std::string_view content, const CancellationToken& token) override;
  Result<std::vector<DirEntry>> list_dir(std::string_view path, const CancellationToken& token) override;
  // The walk of workspace/ignore.hpp on the calling thread; every file's content is left for the caller to read
  // (reads are fast here). A cancelled `token` ends the walk at the next file.
  Result<void> walk_files(std::string_view path, const WalkFilter& filter,
                          const std::function<bool(const WalkedFile&)>& on_file,
                          const CancellationToken& token) override;
  Result<void> mkdir(std::string_view path, const CancellationToken& token) override;
  Result<void> remove(std::string_view path, const CancellationToken& token) override;
  Result<void> rename(std::string_view from, std::string_view to, const CancellationToken& token) override;
  Result<bool> exists(std::string_view path, const CancellationToken& token) override;
  Result<std::string> canonicalize(std::string_view path, const CancellationToken& token) override;
  // The program leads a process group of its own, ended with everything it started (TERM, then KILL) at the limit
  // or when `token` is cancelled (which throws `Cancelled`). A start, read or wait that fails counts as not started.
  Result<ProgramOutput> run_program(const std::vector<std::string>& argv, std::optional<std::string> folder,
                                    std::chrono::seconds limit, const CancellationToken& token) override;
  // Never fails: a /proc that cannot be read is an empty table.
  Result<ProcessTable> process_table(bool with_args, const CancellationToken& token) override;
  // Through a client of its own, as each request has its own time limit.
  Result<HttpAnswer> send_http(const http::Request& request, const CancellationToken& token) override;
  // With the linked SQLite, in a runner process of its own (morvane-sql) with a connection that never loads
  // extensions; this program's own database is refused by any name that reaches it. A statement beginning with
  // "select" answers its columns and at most `kSqlRowLimit` rows; any other answers the rows it changed. A text of
  // one statement that yields rows without having changed anything (WITH ... SELECT, a reporting PRAGMA) is refused;
  // in a text of several its rows are answered, as the shell prints them; one that changed data and returns rows
  // (... RETURNING) runs to its end and answers its columns, rows and changed rows. Stop and the limit end the
  // runner wherever it is, and its address space is bounded by `kSqlMemoryBytes`.
  Result<SqlAnswer> query_sqlite(std::string_view path, std::string_view text, std::chrono::milliseconds limit,
                                 const CancellationToken& token) override;
  Result<StreamedRun> run_streamed(const StreamCommand& command, std::optional<std::string> folder,
                                   std::optional<std::chrono::seconds> limit, const StreamSink& sink,
                                   const CancellationToken& token) override;
  // Runs git directly (no shell) with English messages and no credential prompt. A folder that is not an existing,
  // searchable folder runs nothing and fails with "Not an existing folder: {folder}"; a git that cannot be started
  // fails with "Failed to spawn git: {}. Is git installed?". A cancelled `token` throws `Cancelled` and leaves git to
  // finish (an interrupted git can leave a lock behind); it is still reaped.
  Result<StreamedRun> run_script(const std::vector<std::string>& argv, const std::string& script,
                                 std::optional<std::string> folder, std::optional<std::chrono::seconds> limit,
                                 const StreamSink& sink, const CancellationToken& token) override;
  Result<std::optional<std::string>> command_folder(const std::optional<std::string>& cwd) const override;
  Result<void> check_command_paths(std::string_view command) const override;
  void audit_command(const CommandRecord& record) override;
  std::chrono::seconds default_command_limit() const override { return std::chrono::seconds(600); }
  std::string_view after_time_limit() const override;
  Result<std::string> python_interpreter(const CancellationToken& token) override;
  Result<ExecResult> git(const std::vector<std::string>& args, std::optional<std::string> folder,
                         const CancellationToken& token) override;
  Result<void> close(const CancellationToken& token) override;

  // Bytes of an unfinished line after which `exec` hands the callback what it has of the line.
  static constexpr std::size_t kLongLinePiece = 64 * 1024;

private:
  std::string folder_of(const std::optional<std::string>& folder) const;
  std::string root_;
};

} // namespace morvane::workspace_executor
