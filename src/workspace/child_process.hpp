#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/cancellation.hpp"
#include "core/descriptor.hpp"
#include "core/error.hpp"
#include "workspace/stream.hpp"

namespace morvane::workspace_executor {

// An eventfd that becomes readable when `token` is cancelled, so that one poll can wait on pipes, a child and the
// cancellation at once. Keep one alive across many polls: making it costs system calls.
class CancelWake {
public:
  explicit CancelWake(const CancellationToken& token);
  // -1 when no eventfd could be made; pollers then wake every few milliseconds to check the token.
  int fd() const { return fd_.get(); }

private:
  Descriptor fd_;
  CancelRegistration registration_;
};

// How a child is started and what becomes of it when its caller stops waiting.
struct ProcessSpec {
  // argv[0] is a path, or a name looked up on this process's search path.
  std::vector<std::string> argv;
  // Absent: this process's own folder. A folder that cannot be entered fails the start.
  std::optional<std::string> cwd;
  // Set over the inherited environment.
  std::vector<std::pair<std::string, std::string>> env;
  // Every child leads a process group of its own and carries a mark of its own in its environment (see
  // process_tree.hpp), so that whatever it leaves behind is reaped here. With this, a child abandoned before its
  // end is ended with everything it started, in its group or not (TERM, then KILL), and starting it makes this
  // process a child subreaper. Otherwise an abandoned child is left to finish: its output is drained and discarded
  // and it is reaped on a thread of its own.
  bool own_process_group = false;
  // A descriptor the child reads as its standard input (a file this process opened and checked); -1: /dev/null.
  int standard_input = -1;
};

// errno of a failed read of one of the pipes.
struct ReadFailure {
  Stream stream;
  int error;
};

// A started child: standard input from /dev/null (under --headless this process's own standard input carries the
// command protocol, which no child may read), standard output and standard error piped here, signal dispositions
// and mask reset to defaults (this process ignores SIGPIPE; a pipeline in a child must not). Every child is reaped.
class ChildProcess {
public:
  // The child, or the errno of the failed start (program missing or not executable, folder missing).
  static tl::expected<ChildProcess, int> start(const ProcessSpec& spec);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // A child not yet waited for is abandoned as its spec says.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // True once the child has ended (it stays unreaped until `wait` or the destructor).
  bool has_ended() const;

  // Reads both pipes until each reaches end of file, handing every chunk to `on_data` in arrival order. Throws
  // `Cancelled` once `token` is cancelled (the child is then handled by the destructor).
  tl::expected<void, ReadFailure> read_to_end(const std::function<void(Stream, std::string_view)>& on_data,
                                              const CancellationToken& token);

  // Waits for the child's end and reaps it: its wait status, or the errno of the failed wait. Throws `Cancelled`.
  tl::expected<int, int> wait(const CancellationToken& token);

  // For callers that interleave reading with other work (a ticker, a deadline): what one `poll` saw.
  struct Ready {
    bool out = false; // data or end of file waits on the pipe
    bool err = false;
    bool ended = false; // the child has ended (seen, not reaped: `wait` reaps it)
  };
  // Waits at most `timeout` (no limit when negative) for data or end of file on an open pipe, or, when
  // `watch_end`, for the child's end. Throws `Cancelled` once `wake`'s token is cancelled.
  Ready poll(std::chrono::milliseconds timeout, bool watch_end, const CancelWake& wake, const CancellationToken& token);
  // One read of at most `limit` bytes from a pipe `poll` reported ready (so it does not block), appended to `into`:
  // the count, 0 at end of file, or the errno of a failed read. The pipe is closed at its end or failure.
  tl::expected<std::size_t, int> read_some(Stream stream, std::string& into, std::size_t limit);
  bool is_open(Stream stream) const { return (stream == Stream::out ? out_ : err_) >= 0; }
  // Sends `signal` to the child's process group, or to the child alone when it leads none; nothing once reaped.
  void signal(int signal) const;
  // Sends KILL to the child's group and to everything else it started, however far it went (a new session, a
  // daemon's double fork); the child itself is left for `wait` to reap. For a child without a group of its own,
  // KILL to the child.
  void kill_tree() const;

  // How long a group has to end on TERM before it gets KILL.
  static constexpr std::chrono::milliseconds kTermGrace{1000};

private:
  ChildProcess(pid_t pid, int out, int err, int pidfd, bool own_group, std::string mark = {});
  void end_group();
  void leave_to_finish();
  void close_fds();

  pid_t pid_ = -1; // -1 once reaped or handed on
  int out_ = -1;   // read ends; -1 once at end of file
  int err_ = -1;
  int pidfd_ = -1; // readable once the child ended; -1 where the kernel has none
  bool own_group_ = false;
  std::string mark_; // the mark of a child with a group of its own
};

// Sends KILL to the group and the whole tree of every child started with a group of its own that has not been
// reaped: at the program's exit nothing a running command started may go on running unseen.
void end_all_process_groups();

struct CollectedOutput {
  std::string out; // bytes, as the program wrote them
  std::string err;
  int wait_status = 0;
};

// Runs `spec` to its end and collects both streams whole: the output, or the errno of the start, read or wait that
// failed. Throws `Cancelled` once `token` is cancelled.
tl::expected<CollectedOutput, int> collect_output(const ProcessSpec& spec, const CancellationToken& token);

// The exit status of a wait status; -1 when a signal ended the process.
std::int32_t exit_code_of(int wait_status);

// "exit status: {}" for a normal exit, "signal: {} ({})" with the signal's number and name (and " (core dumped)")
// for a killed process.
std::string describe_wait_status(int wait_status);

} // namespace morvane::workspace_executor
