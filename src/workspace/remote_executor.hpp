#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancellation.hpp"
#include "core/error.hpp"
#include "workspace/executor.hpp"
#include "workspace/remote_profile.hpp"

namespace morvane::workspace_executor {

namespace ssh {
class SshConnection;
class SshChannel;
} // namespace ssh

// The limits and the clock of a remote executor; tests shorten the limits and replace the clock.
struct RemoteExecutorOptions {
  // How long a command's output is read before the command counts as timed out.
  std::chrono::seconds read_limit{120};
  // The limit of the TCP connection, the handshake and each wait of authentication.
  std::chrono::seconds connect_timeout{20};
  // How long closing waits for the disconnect to be sent.
  std::chrono::milliseconds disconnect_limit{3000};
  // The monotonic clock of `last_used` and of the idle reaper; steady_clock when empty.
  std::function<std::chrono::steady_clock::time_point()> clock;
};

// The executor of a workspace on an SSH server: every operation is one POSIX shell command on its own session
// channel of one shared SSH connection, operands single-quoted, sudo made non-interactive. The connection is made
// on first use and again whenever it is found gone; it authenticates with a private key file from ~/.ssh only.
//
// Port forwards live in the executor and end with its session. Their tasks hold the executor by shared_ptr, so a
// forward needs an executor made with std::make_shared (as the pool makes them).
class RemoteExecutor : public WorkspaceExecutor, public std::enable_shared_from_this<RemoteExecutor> {
public:
  // The connection fields, fixed at construction (the pool fills in the defaults).
  struct Settings {
    std::string host;
    std::string user;
    // "agent" and "password" are refused; anything else means private-key authentication.
    std::string auth_method = "key";
    std::string working_dir;
    // Absent or empty: the first of ~/.ssh/id_ed25519, id_rsa, id_ecdsa, id_dsa that exists.
    std::optional<std::string> identity_file;
    // How many channel openings may wait at once; 0 means 10.
    std::size_t max_channels = 0;
    std::uint16_t port = 22;
    // The workspace profile, named in the audit rows of commands (0: none).
    std::int32_t profile_id = 0;
    // The folder the path arguments of a tool's command line are checked against: the profile's working folder as
    // stored; none when the profile names none, and then nothing is checked.
    std::optional<std::string> command_paths_root;
  };

  explicit RemoteExecutor(Settings settings, RemoteExecutorOptions options = {});
  ~RemoteExecutor() override;

  std::any as_any() override { return this; }
  std::string label() const override;
  bool is_remote() const override { return true; }
  Result<void> ping(const CancellationToken& token) override;
  Result<ExecResult> exec(std::string_view command, std::optional<std::string> folder, OutputCallback on_output,
                          const CancellationToken& token) override;
  Result<std::string> read_file(std::string_view path, const CancellationToken& token) override;
  Result<FileRead> read_file_checked(std::string_view path, const CancellationToken& token) override;
  // One command: awk counts the file's lines and prints the range (the count first, so a cut range keeps it).
  Result<LineRange> read_lines(std::string_view path, std::uint64_t first, std::optional<std::uint64_t> last,
                               const CancellationToken& token) override;
  // One command: the host's grep (-F, -m `limit`, in the C locale) and awk cutting each line to `window`, within the
  // output cap and time limit of every operation.
  Result<LineMatches> find_lines(std::string_view path, std::string_view text, std::size_t limit,
                                 const LineWindow& window, const CancellationToken& token) override;
  // Reads the whole file; a read cut at the output cap or the time limit fails with the kind `too_long`.
  Result<std::uint64_t> count_lines(std::string_view path, const CancellationToken& token) override;
  Result<FileStat> stat(std::string_view path, const CancellationToken& token) override;
  // "ssh:{user}@{host}:{port}:{resolved path}".
  std::string file_identity(std::string_view path) const override;
  Result<void> write_file(std::string_view path, std::string_view content, const CancellationToken& token) override;
  // The content arrives on standard input into a temporary file beside the target, which replaces the target only
  // once the host has counted every byte (and, for `replace_file`, found the file still as read): a dropped link or
  // the time limit leaves the old file, and the answer says which file is there.
  Result<Replace> replace_file(std::string_view path, std::string_view content,
                               const std::optional<std::string>& expected, const CancellationToken& token) override;
  // A copy of the file with `content` added replaces it, checked as a write is; the file is first asked for what it
  // holds, so that a changed file is refused and a lost link still tells whether the append was made.
  Result<void> append_file(std::string_view path, std::string_view content, const CancellationToken& token) override;
  // The listing ends with a line of its own carrying ls's status: a listing cut short (a lost link, a shell that
  // stopped) fails instead of answering part of the folder.
  Result<std::vector<DirEntry>> list_dir(std::string_view path, const CancellationToken& token) override;
  // One command lists the tree (file kinds, exclusion files, repository markers, the global excludes file) and the
  // walk of workspace/ignore.hpp runs here on that listing; a second command (grep -F) leaves out the files that do
  // not hold `filter.containing` (UTF-16 text with a byte-order mark aside). A listing cut at its cap or time limit
  // fails the walk.
  Result<void> walk_files(std::string_view path, const WalkFilter& filter,
                          const std::function<bool(const WalkedFile&)>& on_file,
                          const CancellationToken& token) override;
  Result<void> mkdir(std::string_view path, const CancellationToken& token) override;
  Result<void> remove(std::string_view path, const CancellationToken& token) override;
  Result<void> rename(std::string_view from, std::string_view to, const CancellationToken& token) override;
  Result<bool> exists(std::string_view path, const CancellationToken& token) override;
  Result<std::string> canonicalize(std::string_view path, const CancellationToken& token) override;
  // The reason of a program that was not started is the host's own message.
  Result<ProgramOutput> run_program(const std::vector<std::string>& argv, std::optional<std::string> folder,
                                    std::chrono::seconds limit, const CancellationToken& token) override;
  // One command reads the host's /proc (the arguments through od); a host without /proc fails.
  Result<ProcessTable> process_table(bool with_args, const CancellationToken& token) override;
  // Through the host's curl, the body on its standard input; a header name beginning with "@" (which curl reads as
  // a file to send) is refused, and a transfer past the listing cap of 64 MB fails.
  Result<HttpAnswer> send_http(const http::Request& request, const CancellationToken& token) override;
  // Through the host's sqlite3, one run with the text's statements as arguments, each after EXPLAIN (so a statement
  // that does not prepare stops the text before it runs) and, for a SELECT, its column names, and followed by the
  // rows it changed. A statement naming parameters is refused before it runs (the shell would bind NULL to them).
  // Its safe mode keeps extensions unloaded; a shell too old for one refuses a statement that names the loading
  // function. Failures are worded as the linked library's are.
  Result<SqlAnswer> query_sqlite(std::string_view path, std::string_view text, std::chrono::milliseconds limit,
                                 const CancellationToken& token) override;
  Result<StreamedRun> run_streamed(const StreamCommand& command, std::optional<std::string> folder,
                                   std::optional<std::chrono::seconds> limit, const StreamSink& sink,
                                   const CancellationToken& token) override;
  Result<StreamedRun> run_script(const std::vector<std::string>& argv, const std::string& script,
                                 std::optional<std::string> folder, std::optional<std::chrono::seconds> limit,
                                 const StreamSink& sink, const CancellationToken& token) override;
  Result<std::optional<std::string>> command_folder(const std::optional<std::string>& cwd) const override;
  Result<void> check_command_paths(std::string_view command) const override;
  void audit_command(const CommandRecord& record) override;
  std::chrono::seconds default_command_limit() const override { return std::chrono::seconds(120); }
  std::string_view after_time_limit() const override;
  Result<std::string> python_interpreter(const CancellationToken& token) override;
  Result<ExecResult> git(const std::vector<std::string>& args, std::optional<std::string> folder,
                         const CancellationToken& token) override;
  // Ends the session ("closing"); always succeeds, and the executor connects again on its next operation.
  Result<void> close(const CancellationToken& token) override;
  // Ends the session ("idle timeout") when the executor has not been used for longer than `limit`.
  void end_session_if_idle(std::chrono::seconds limit, const CancellationToken& token) override;

  // Makes sure an authenticated session exists, connecting when there is none or it is gone; a session unused for
  // more than 30 seconds is first probed with a channel opening.
  Result<void> connect(const CancellationToken& token);
  // Takes the session out and disconnects it with `description` (bounded); never fails.
  void shutdown_session(const std::string& description, const CancellationToken& token);
  // Runs one command in the remote user's default folder (output capped at 200,000 bytes per stream).
  Result<ExecResult> run_command(std::string_view command, const CancellationToken& token);
  // The path to use in commands: relative paths taken from the working folder, "." and ".." resolved; a path
  // outside the working folder (or holding a NUL character) is refused.
  Result<std::string> resolve_path(std::string_view path) const;
  // What the host's shell prints when it starts, before any command: an empty command's output (a greeting, the
  // load, a locale warning), which every command's framing leaves out of its result. Empty for a quiet host.
  Result<std::string> startup_text(const CancellationToken& token);
  // Asks the server for its operating system ("linux", "macos", "windows", "unknown") and remembers it.
  Result<std::string> detect_os(const CancellationToken& token);
  // A working folder left empty (a profile stored with an empty or relative one) becomes the remote user's home
  // folder, asked of the server. Called once, right after the first connect and before the executor is shared.
  Result<void> settle_working_dir(const CancellationToken& token);
  std::optional<std::string> detected_os() const;
  // Marks the executor as used now.
  void touch();

  // Listens on 127.0.0.1 at `local_port` (0: a free port) and carries every connection there over this
  // executor's SSH connection to "localhost":`remote_port` on the server. Answers the port bound. One forward per
  // remote port: a second, also one asked for while the first was still connecting, is refused.
  Result<std::uint16_t> start_forward(std::uint16_t remote_port, std::uint16_t local_port,
                                      const CancellationToken& token);
  // Stops accepting for the remote port and waits until its listening socket is closed; connections already
  // forwarded go on until one of their sides ends.
  Result<void> stop_forward(std::uint16_t remote_port);
  // (remote port, local port) of every forward, by remote port.
  std::vector<std::pair<std::uint16_t, std::uint16_t>> list_forwards() const;

  static std::string shell_quote(std::string_view text);
  static std::string inject_sudo_noninteractive(std::string_view command);

  const Settings& settings() const { return settings_; }
  std::size_t channel_permits() const { return permits_total_; }

  // The texts and cap of one of the two runners, and what a run gives; defined beside the runners.
  struct RunTexts;
  struct RunOutcome;
  // One active forward; defined with the forwarding code.
  struct Forward;

private:
  Result<std::unique_ptr<ssh::SshChannel>> open_channel(const CancellationToken& token);
  // The file, folder and git operations: commands whose only variable parts are quoted operands, which the sudo
  // rewrite must not touch (a name holding "; sudo x" stays that name).
  Result<RunOutcome> run_operation(const std::string& command, std::string input, const CancellationToken& token);
  Result<ExecResult> run_operation(const std::string& command, const CancellationToken& token);
  // Standard output as the bytes that came, up to 64 MB; a listing cut at that cap or the time limit fails with the
  // kind `too_long`.
  Result<ExecResult> run_listing(const std::string& command, std::string input, const CancellationToken& token);
  // `model_command`: the command is the model's or the user's, run with the account's functions and aliases; the
  // executor's own commands run without them, after the clean-up of writes whose end was not seen.
  Result<RunOutcome> run(const std::string& command, std::string input, const RunTexts& texts,
                         const OutputCallback& on_output, const CancellationToken& token, bool model_command = false);
  // The write or append of `content` to the resolved path through a checked temporary file; `expected` is the
  // cksum of what the file must still hold ("none": absent), empty for no check.
  Result<Replace> replace_on_host(const std::string& resolved, std::string_view content, bool append,
                                  const std::string& expected, const CancellationToken& token);
  Result<void> connect_locked(std::chrono::steady_clock::time_point previous_use,
                              std::chrono::steady_clock::time_point now, const CancellationToken& token);
  std::chrono::steady_clock::time_point now() const;
  void accept_loop(int listener, int stop_fd, std::uint64_t forward_id, std::uint16_t remote_port);
  void forward_connection(int socket, std::uint16_t remote_port);
  // A "direct-tcpip" channel to the remote port on the current session; never connects.
  Result<std::unique_ptr<ssh::SshChannel>> open_forward_channel(std::uint16_t remote_port);
  // Takes every forward out of the table and tells each to stop, without waiting.
  void stop_all_forwards();

  // A lock whose waiters leave when their token is cancelled.
  class SessionLock {
  public:
    void lock(const CancellationToken& token);
    void unlock();

  private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool held_ = false;
  };

  // Fixed once `settle_working_dir` has run, before the executor is shared.
  Settings settings_;
  const RemoteExecutorOptions options_;
  const std::size_t permits_total_;

  // Held for a whole connection attempt and for each channel opening, never while a command runs.
  SessionLock session_lock_;
  std::shared_ptr<ssh::SshConnection> connection_; // guarded by session_lock_

  std::mutex permits_mutex_;
  std::condition_variable permit_freed_;
  std::size_t permits_free_;

  // Guards forwards_ only; held for single lookups, insertions and removals, never across a wait.
  mutable std::mutex forwards_mutex_;
  std::map<std::uint16_t, std::shared_ptr<Forward>> forwards_;

  mutable std::mutex state_mutex_; // guards detected_os_, last_used_ and left_behind_
  std::optional<std::string> detected_os_;
  std::chrono::steady_clock::time_point last_used_;
  // Shell text removing the temporary files of writes whose end was never seen (the link was lost and the host
  // could not be asked); run before the next command of the executor's own.
  std::string left_behind_;
};

// The executor settings of a remote profile: "Remote profile missing host" / "... user" when those are absent;
// port 22, method "key", "/root" or "/home/<user>" as working folder and no channel limit when not given. A working
// folder that is empty or relative is left empty, for `RemoteExecutor::settle_working_dir` to make the home folder:
// joined to paths as it is, it would confine nothing ("" + "/etc") or double itself.
Result<RemoteExecutor::Settings> remote_settings_of(const RemoteProfile& profile);

// The first default key file that exists in ~/.ssh (id_ed25519, id_rsa, id_ecdsa, id_dsa).
std::optional<std::string> default_identity_file();
// The canonical path of a key file inside ~/.ssh or the application-data folder ($XDG_DATA_HOME), else a refusal.
Result<std::string> validate_identity_file_path(std::string_view path);

namespace remote {
// "No identity file specified and no default found" for an absent path.
Result<std::string> identity_file_or_error(std::optional<std::string> path);
} // namespace remote

} // namespace morvane::workspace_executor
