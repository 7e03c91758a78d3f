#pragma once

// The task that runs one local shell command for the command tool: reads both streams line by line, sends what it
// read as "cmd-output" events every 200 ms, stops a command whose output grows too large, and ends with the text
// the tool answers. Also the output wait it is driven by, which the Python runner shares.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancellation.hpp"
#include "core/error.hpp"
#include "workspace/child_process.hpp"
#include "workspace/executor.hpp"

namespace morvane::commands::system {

using workspace_executor::ChildProcess;
using workspace_executor::ProcessSpec;
using workspace_executor::Stream;

// Collected standard output past this many bytes stops the command.
inline constexpr std::size_t kCommandOutputCap = 100'000;
// Appended to the collected standard output of a command stopped by the cap (137 bytes).
inline constexpr std::string_view kOutputCapMarker =
    "\n\n[ERROR: Output truncated. Too many matches. Please use a more specific search or use the 'search_files' "
    "tool which respects .gitignore]";
// Collected standard error, the partial output buffer and the text waiting for the next event each stop growing
// here; a runaway stream must not hold the core's memory.
inline constexpr std::size_t kCollectedTextCap = 1'000'000;
// An unfinished line is handed on in pieces of this size, so output without line feeds stays bounded too.
inline constexpr std::size_t kLinePieceLimit = 1'000'000;
inline constexpr std::chrono::milliseconds kOutputTickPeriod{200};

// The output gathered while a command runs, shared by the task and the tool waiting for it; the tool reads it when
// the run is cancelled. Stops growing at `kCollectedTextCap` bytes.
class PartialOutput {
public:
  void append(std::string_view text);
  std::string text() const;
  // True once nothing more is kept; appends may be skipped then.
  bool full() const { return full_.load(std::memory_order_relaxed); }

private:
  mutable std::mutex mutex_;
  std::string text_;
  std::atomic<bool> full_{false};
};

// Sends one "cmd-output" text of the run.
using EmitOutput = std::function<void(std::string text)>;

// The output of one streamed run: standard output's lines, each with a line feed, until they pass `out_cap` bytes,
// which stops the run; standard error's lines likewise, up to `kCollectedTextCap`; and the text of the next event,
// standard error's lines marked "[STDERR]: ", sent at each tick. With `partial`, every line also goes there.
class StreamedOutput {
public:
  StreamedOutput(EmitOutput emit, std::size_t out_cap, PartialOutput* partial = nullptr)
      : emit_(std::move(emit)), out_cap_(out_cap), partial_(partial) {}

  // The sink to run with; it refers to this object, which must outlive the run.
  workspace_executor::StreamSink sink();

  std::string out;
  std::string err;

private:
  bool add(workspace_executor::Stream stream, const std::string& line);
  void flush();

  EmitOutput emit_;
  std::size_t out_cap_;
  PartialOutput* partial_;
  std::string pending_;
  std::string shown_;
};

// One event of the output wait.
struct OutputEvent {
  enum class Kind {
    out_line,   // `line`: a standard output line (without its line feed, or a carriage return before it)
    err_line,   // `line`: a standard error line
    stream_end, // `stream` reached its end, or a read failed
    tick,       // the 200 ms ticker
    exited,     // the child ended: `status` holds its wait status, or `error` the errno of the failed wait
    deadline,   // the one-shot deadline of the five-branch form
  };
  Kind kind = Kind::tick;
  Stream stream = Stream::out;
  std::string line;
  int status = 0;
  int error = 0;
};

// The sources one run waits on: two line readers (8 KiB reads; invalid UTF-8 becomes U+FFFD), a ticker whose first
// tick is due at once and which skips the ticks it missed, the child's end, and an optional deadline.
class OutputSources {
public:
  OutputSources(ChildProcess& child, const CancellationToken& token,
                std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

  // After the child's end: reads what the pipes still hold, until both reach their end, or they stay quiet for
  // `kDrainGrace` (a background process the command started may hold them open), or a stream brings more than
  // `kCollectedTextCap` further bytes, or `kDrainLimit` has passed. Then the remaining lines of `stream`, the last
  // one also without a line feed.
  void drain();
  std::vector<std::string> remaining_lines(Stream stream);

  static constexpr std::chrono::milliseconds kDrainGrace{150};
  static constexpr std::chrono::milliseconds kDrainLimit{2000};

private:
  friend OutputEvent next_output_event(OutputSources& sources);
  struct Reader {
    Stream stream;
    std::string buffer;
    std::size_t start = 0;   // consumed bytes at the front of `buffer`
    std::size_t scanned = 0; // bytes after `start` known to hold no line feed
    bool ready = false;      // the last poll saw data or the end
    bool at_end = false;     // the pipe ended (or failed); what is buffered is still to be delivered
    bool end_told = false;   // the end was delivered; the reader is left out of later waits
  };
  std::optional<OutputEvent> try_line(Reader& reader);
  std::optional<std::string> take_line(Reader& reader, bool at_end);
  std::optional<OutputEvent> try_branch(int branch);
  void wait_for_progress();

  ChildProcess& child_;
  const CancellationToken& token_;
  workspace_executor::CancelWake wake_;
  Reader readers_[2];
  std::chrono::steady_clock::time_point next_tick_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  int branches_;
  bool ended_ = false;     // the child's end was seen
  bool exit_told_ = false; // and delivered (it was reaped then)
};

// Exactly one event: each wait starts at a pseudo-random branch (standard output, standard error, tick, exit, and
// the deadline when the sources have one) and takes the first that is ready in rotation, so a chatty stream starves
// neither the ticker nor the exit. When none is ready it sleeps until one can make progress.
OutputEvent next_output_event(OutputSources& sources);

// Runs the command of `spec` (which should lead a process group of its own) to its end, the cap or cancellation:
// the success text, or the failure text the tool answers. Cancelling `token` ends the whole process group and
// throws `Cancelled`; the tool then answers from `partial`.
Result<std::string> run_local_command_task(const ProcessSpec& spec, const EmitOutput& emit, PartialOutput& partial,
                                           const CancellationToken& token);

} // namespace morvane::commands::system
