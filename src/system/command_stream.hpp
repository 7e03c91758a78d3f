#pragma once

// What the command and Python tools gather of a streamed run (workspace/executor.hpp `run_streamed`): the output
// the answer is made of, the "cmd-output" events sent every tick while it runs, and the partial output a cancelled
// command answers with.

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "workspace/workspace_programs.hpp"

namespace morvane::commands::system {

// Collected standard output past this many bytes stops the command.
inline constexpr std::size_t kCommandOutputCap = 100'000;
// Appended to the collected standard output of a command stopped by the cap (137 bytes).
inline constexpr std::string_view kOutputCapMarker =
    "\n\n[ERROR: Output truncated. Too many matches. Please use a more specific search or use the 'search_files' "
    "tool which respects .gitignore]";
// Collected standard error, the partial output buffer and the text waiting for the next event each stop growing
// here; a runaway stream must not hold the core's memory.
inline constexpr std::size_t kCollectedTextCap = 1'000'000;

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

} // namespace morvane::commands::system
