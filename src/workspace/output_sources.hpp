#pragma once

// The wait a local streamed run is driven by: both output streams line by line, a ticker, the child's end and an
// optional deadline, taken in turn so that no source starves the others.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/cancellation.hpp"
#include "workspace/child_process.hpp"
#include "workspace/stream_lines.hpp"

namespace morvane::workspace_executor {

// One event of the output wait.
struct OutputEvent {
  enum class Kind {
    out_line,   // `line`: a standard output line (see StreamLines)
    err_line,   // `line`: a standard error line
    stream_end, // `stream` reached its end, or a read failed
    tick,       // the ticker
    exited,     // the child ended: `status` holds its wait status, or `error` the errno of the failed wait
    deadline,   // the one-shot deadline of the five-branch form
  };
  Kind kind = Kind::tick;
  Stream stream = Stream::out;
  std::string line;
  int status = 0;
  int error = 0;
};

// The sources one run waits on: two line readers (8 KiB reads), a ticker every `kStreamTickPeriod` whose first tick
// is due at once and which skips the ticks it missed, the child's end, and an optional deadline.
class OutputSources {
public:
  OutputSources(ChildProcess& child, const CancellationToken& token,
                std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

  // After the child's end: reads what the pipes still hold, until both reach their end, or they stay quiet for
  // `kDrainGrace` (a background process the command started may hold them open), or a stream brings more than
  // `kDrainBytes` further bytes, or `kDrainLimit` has passed. Then the remaining lines of `stream`, the last one
  // also without a line feed.
  void drain();
  std::vector<std::string> remaining_lines(Stream stream);

  static constexpr std::chrono::milliseconds kDrainGrace{150};
  static constexpr std::chrono::milliseconds kDrainLimit{2000};
  static constexpr std::size_t kDrainBytes = 1'000'000;

private:
  friend OutputEvent next_output_event(OutputSources& sources);
  struct Reader {
    Stream stream;
    StreamLines lines;
    bool ready = false;    // the last poll saw data or the end
    bool at_end = false;   // the pipe ended (or failed); what is buffered is still to be delivered
    bool end_told = false; // the end was delivered; the reader is left out of later waits
  };
  std::optional<OutputEvent> try_line(Reader& reader);
  std::optional<OutputEvent> try_branch(int branch);
  void wait_for_progress();

  ChildProcess& child_;
  const CancellationToken& token_;
  CancelWake wake_;
  Reader readers_[2];
  std::chrono::steady_clock::time_point next_tick_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  int branches_;
  bool ended_ = false;     // the child's end was seen
  bool exit_told_ = false; // and delivered (it was reaped then)
};

// Exactly one event: each wait starts at a pseudo-random branch (standard output, standard error, tick, exit, and
// the deadline when the sources have one) and takes the first that is ready in rotation, so a chatty stream starves
// neither the ticker nor the exit. When none is ready it sleeps until one can make progress. Throws `Cancelled`.
OutputEvent next_output_event(OutputSources& sources);

} // namespace morvane::workspace_executor
