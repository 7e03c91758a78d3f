#pragma once

// The programs of a workspace: commands, programs, scripts, git and SQLite run on its machine, and the rules that
// hold the commands a tool runs for the model to the workspace.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/cancellation.hpp"
#include "core/error.hpp"
#include "workspace/stream.hpp"

namespace morvane::workspace_executor {

// The outcome of one command. A non-zero exit status is a result, not a failure: the caller decides.
// (glibc defines the stdio names `stdout` and `stderr` as macros that expand to themselves, so they serve as
// member names here.)
struct ExecResult {
  std::string stdout;
  std::string stderr;
  // -1 when the command ended without a status: killed by a signal locally, or no status arrived remotely.
  std::int32_t exit_code = -1;

  // Nothing when `exit_code` is 0; else "{context} failed: {stderr}" with `stderr` untrimmed.
  Result<void> check_success(std::string_view context) const;

  friend bool operator==(const ExecResult&, const ExecResult&) = default;
};

// How a program run by `run_program` ended, with what it wrote.
struct ProgramOutput {
  // Both streams decoded as UTF-8, invalid sequences replaced.
  std::string stdout;
  std::string stderr;
  // -1 when the program ended without a status: killed by a signal, or no status arrived from the host.
  std::int32_t exit_code = -1;
  // "exit status: {}" for a normal exit; for a program killed on this machine "signal: {} ({})" with the signal's
  // number and name; over SSH without a status "no exit status".
  std::string ending;
};

// One process of the workspace's machine as its process table showed it.
struct ProcessEntry {
  std::uint32_t pid = 0;
  // The kernel's short name of its program, bytes that are not UTF-8 shown as U+FFFD.
  std::string name;
  // Its arguments, each decoded as UTF-8 with replacement: none for a kernel thread, or when they were not asked for.
  std::vector<std::string> args;
  // The processor time it has used, user and system, in the table's clock ticks.
  std::uint64_t cpu_ticks = 0;
  // Its resident memory.
  std::uint64_t memory_bytes = 0;

  friend bool operator==(const ProcessEntry&, const ProcessEntry&) = default;
};

// The processes of the workspace's machine at one moment.
struct ProcessTable {
  // By ascending id; a process that ended while the table was read is left out.
  std::vector<ProcessEntry> processes;
  std::uint64_t ticks_per_second = 100;
  // When the table's processor times were read, in seconds of a clock of the machine that read them: only the
  // difference between two tables of one executor means anything.
  double taken_at = 0;
};

// A blob among a query's values: only its size is told.
struct SqlBlob {
  std::uint64_t bytes = 0;

  friend bool operator==(const SqlBlob&, const SqlBlob&) = default;
};

// One value of a row an SQLite statement answered: NULL, an integer, a real (infinite ones too), text (bytes that
// are not UTF-8 shown as U+FFFD) or a blob.
using SqlValue = std::variant<std::monostate, std::int64_t, double, std::string, SqlBlob>;

// What one statement of a text run on an SQLite database answered.
struct SqlStatementAnswer {
  // The statement's text, trimmed of surrounding white space.
  std::string statement;
  // The columns and rows of a statement that answers rows; empty for one that answers none.
  std::vector<std::string> columns;
  std::vector<std::vector<SqlValue>> rows;
  // Rows changed by a changing statement.
  std::uint64_t rows_affected = 0;
};

// What a text of statements run on an SQLite database answered: each statement's answer, in order.
struct SqlAnswer {
  std::vector<SqlStatementAnswer> statements;
  // Says what was left out when the answer was cut at `kSqlAnswerBytes`.
  std::optional<std::string> note;
};

// Rows a query answers at most.
inline constexpr std::size_t kSqlRowLimit = 1000;
// Bytes of one text value an answer holds at most; a longer one is cut at a character boundary and ends with a note
// of the bytes left out.
inline constexpr std::size_t kSqlValueBytes = 100'000;
// Bytes of values one answer holds at most; the rows past them are left out, and the answer's note counts them.
inline constexpr std::size_t kSqlAnswerBytes = 500'000;
// How long a statement may run before it is interrupted.
inline constexpr std::chrono::seconds kSqlTimeLimit{60};

// `exec` keeps at most this many bytes of each stream (cut at a character boundary); the callback still receives
// everything. When either stream was cut, standard output ends with `kExecTruncatedMarker`.
inline constexpr std::size_t kExecOutputCap = 500'000;
inline constexpr std::string_view kExecTruncatedMarker =
    "\n\n[ERROR: Output truncated at 500KB. The command output exceeds the maximum size. Use head/tail or redirect to "
    "a file for large outputs.]";

// Receives standard output while a command runs, in arrival order; an empty function means no callback.
// Standard error never reaches it.
using OutputCallback = std::function<void(std::string)>;

// A streamed run's ticker period, and the size of the pieces an endless line is handed on in.
inline constexpr std::chrono::milliseconds kStreamTickPeriod{200};
inline constexpr std::size_t kStreamLinePiece = 1'000'000;

// What a streamed run starts: the shell command line `line`, run as `exec` runs it, or, when `argv` is not empty,
// the program `argv[0]` with the arguments that follow, each reaching it as given (no shell reads them).
struct StreamCommand {
  std::string line;
  std::vector<std::string> argv;
};

// What a streamed run tells its caller while it runs.
struct StreamSink {
  // Each line of either stream as it arrives, the two interleaved in arrival order: decoded as UTF-8 (invalid
  // sequences replaced), without its line feed or a carriage return before it, an unfinished last line too, a line
  // of more than `kStreamLinePiece` bytes in pieces. Answering false stops the run.
  std::function<bool(Stream stream, const std::string& line)> on_line;
  // Every `kStreamTickPeriod` while the run goes on (the first at once, missed ones skipped), and once at its end,
  // after its last line: not when the run fails or is cancelled.
  std::function<void()> on_tick;
};

// How a streamed run ended.
enum class StreamEnd { exited, stopped, timed_out };

struct StreamedRun {
  StreamEnd end = StreamEnd::exited;
  // The exit status when it `exited`; -1 when it ended without one (a signal, no status from the host) and when it
  // was stopped or timed out.
  std::int32_t exit_code = -1;
};

// A command that a tool ran for the model, as a workspace's audit keeps it.
struct CommandRecord {
  // As the caller sent it, before any rewriting.
  std::string command;
  std::optional<std::string> cwd;
  // None after a time-out, a cancellation, a failure of the run or an executor error.
  std::optional<std::int32_t> exit_code;
  // Unix seconds.
  std::int64_t started_at = 0;
  std::int64_t duration_ms = 0;
};

// The programs of a workspace's machine, as `WorkspaceExecutor` offers them (workspace/executor.hpp, which says how
// executors are shared and how the folders and tokens below are read).
class WorkspacePrograms {
public:
  virtual ~WorkspacePrograms() = default;

  // Runs `command` through a shell in `folder` (resolved like a path; absent means the root). Fails only when
  // the command cannot be started or its output cannot be collected. `on_output` is dropped when exec returns.
  virtual Result<ExecResult> exec(std::string_view command, std::optional<std::string> folder, OutputCallback on_output,
                                  const CancellationToken& token) = 0;
  // Runs the program `argv[0]` with the arguments that follow, each reaching it as given (no shell reads them),
  // standard input empty, until it ends. `folder` is resolved like a path; absent means no particular folder (this
  // process's own, or the remote user's login folder). A program that cannot be started (missing, not executable,
  // the folder missing) fails with the kind `not_started` and the reason alone. On this machine a program still
  // running after `limit` is ended with everything it started and fails with "{argv joined by spaces} was stopped
  // after {limit} seconds without finishing"; over SSH the executor's own read limit and output cap apply instead,
  // marked in standard output as `exec` marks them.
  virtual Result<ProgramOutput> run_program(const std::vector<std::string>& argv, std::optional<std::string> folder,
                                            std::chrono::seconds limit, const CancellationToken& token) = 0;
  // The machine's processes as /proc shows them, with each one's arguments when `with_args`.
  virtual Result<ProcessTable> process_table(bool with_args, const CancellationToken& token) = 0;
  // Runs every statement of `text` in order on the SQLite database file `path` (created when missing; "file:" names
  // are used as given), as the sqlite3 shell does; the failures are the texts the SQL tool answers. The first failure
  // stops the text, and its text names the statement and what ran before it. A statement still running after
  // `limit` is interrupted and fails saying so; a cancelled `token` interrupts it and throws `Cancelled`.
  virtual Result<SqlAnswer> query_sqlite(std::string_view path, std::string_view text, std::chrono::milliseconds limit,
                                         const CancellationToken& token) = 0;
  // Runs `command` in `folder` (resolved like a path; absent means the root) with standard input empty, handing
  // its output to `sink` line by line while it runs, until it ends, `sink` stops it, or `limit` (absent: none)
  // passes. A cancelled `token` abandons it and throws `Cancelled`. On this machine the command leads a process
  // group of its own, which stopping and the limit end at once (KILL) and a cancellation ends with TERM, then
  // KILL; after its end the pipes are read for what they still hold (standard output's lines first), while a
  // background process that holds them open is not waited for; a command that cannot be started fails with the
  // kind `not_started` and the reason alone, a failed wait with the reason alone. Over SSH
  // stopping, the limit and a cancellation close the command's channel without signalling the remote process; a command
  // that ended without a status exited with 0 when it wrote to standard output or ended its output, and a lost
  // connection is a last line of standard error saying so.
  virtual Result<StreamedRun> run_streamed(const StreamCommand& command, std::optional<std::string> folder,
                                           std::optional<std::chrono::seconds> limit, const StreamSink& sink,
                                           const CancellationToken& token) = 0;
  // Runs the Python interpreter `argv` on the script `script` as `run_streamed` runs a program: on this machine the
  // script is the argument after "-c", and a failed wait fails with "Failed to wait for Python process: {reason}";
  // over SSH, where a command line is bounded, it goes to a private file written for the run, whose path follows
  // `argv`, removed afterwards (after a cancellation by a task of its own, within 30 seconds).
  virtual Result<StreamedRun> run_script(const std::vector<std::string>& argv, const std::string& script,
                                         std::optional<std::string> folder, std::optional<std::chrono::seconds> limit,
                                         const StreamSink& sink, const CancellationToken& token) = 0;

  // The commands and scripts that tools run for the model are held to the workspace by its executor, so that those
  // tools are written once for a folder here and an SSH workspace alike.
  //
  // The folder to run in for the caller's `cwd` (absent: the root): on this machine resolved against the root,
  // inside it and existing, else the refusal the tool answers; over SSH `cwd` as given, which every operation
  // confines to the working folder itself.
  virtual Result<std::optional<std::string>> command_folder(const std::optional<std::string>& cwd) const = 0;
  // Refuses a command line whose paths leave the workspace: on this machine a `cd` to an absolute folder outside
  // the root; over SSH a path argument of a well-known file command outside the profile's working folder (nothing
  // is checked when the profile names none).
  virtual Result<void> check_command_paths(std::string_view command) const = 0;
  // Keeps the record of a command a tool started: an SSH workspace writes a row of the remote command audit under
  // its profile; this machine keeps none.
  virtual void audit_command(const CommandRecord& record) = 0;
  // The time limit of a command the model gave none: a command here may take longer than an SSH channel is held.
  virtual std::chrono::seconds default_command_limit() const = 0;
  // How the answer of a command still running at its time limit ends, after "Command timed out after {} seconds":
  // what became of it.
  virtual std::string_view after_time_limit() const = 0;
  // The Python 3 program here: python3, else a python that says it is Python 3, looked up on PATH (failing with
  // the text the Python tool answers when neither is); over SSH the host's python3.
  virtual Result<std::string> python_interpreter(const CancellationToken& token) = 0;
  // Runs git with `args` (without the word git) in `folder` (absent means the root), whatever its exit status. Its
  // standard output comes as the bytes git wrote (a file's name need not be UTF-8), its standard error decoded.
  virtual Result<ExecResult> git(const std::vector<std::string>& args, std::optional<std::string> folder,
                                 const CancellationToken& token) = 0;
};

} // namespace morvane::workspace_executor
