/*
 * Turns a running child's two pipes, a ticker, its end and an optional deadline into single
 * events. A wait tries the branches in rotation and polls only when none has anything to give; the
 * poll sets flags that the next tries act on. The exit can be delivered while the pipes still hold
 * output, which is why `drain` and then `remaining_lines` come after it.
 */
#include "workspace/output_sources.hpp"

#include <algorithm>
#include <random>

#include "workspace/executor.hpp"

namespace morvane::workspace_executor {

namespace {

constexpr std::size_t kReadBuffer = 8 * 1024;

std::minstd_rand& branch_generator() {
  thread_local std::minstd_rand generator(std::random_device{}());
  return generator;
}

} // namespace

OutputSources::OutputSources(ChildProcess& child, const CancellationToken& token,
                             std::optional<std::chrono::steady_clock::time_point> deadline)
    : child_(child), token_(token), wake_(token), readers_{Reader{Stream::out}, Reader{Stream::err}},
      next_tick_(std::chrono::steady_clock::now()), deadline_(deadline), branches_(deadline ? 5 : 4) {}

std::optional<OutputEvent> OutputSources::try_line(Reader& reader) {
  if (reader.end_told)
    return std::nullopt;
  const auto kind = reader.stream == Stream::out ? OutputEvent::Kind::out_line : OutputEvent::Kind::err_line;
  for (;;) {
    // Lines already buffered go out before more is read. Once the pipe has ended this also gives
    // up the unfinished last line, and only then is the end told.
    if (auto line = reader.lines.take(reader.at_end))
      return OutputEvent{kind, reader.stream, std::move(*line)};
    if (reader.at_end) {
      reader.end_told = true;
      return OutputEvent{OutputEvent::Kind::stream_end, reader.stream};
    }
    if (!reader.ready)
      return std::nullopt;
    auto got = child_.read_some(reader.stream, reader.lines.bytes(), kReadBuffer);
    // A failed read counts as the end. A full buffer leaves `ready` set, as more may be waiting,
    // so the next read is made without a poll.
    if (!got || *got == 0)
      reader.at_end = true;
    else if (*got < kReadBuffer)
      reader.ready = false; // the pipe is likely empty now; the next poll says
  }
}

std::optional<OutputEvent> OutputSources::try_branch(int branch) {
  if (branch < 2)
    return try_line(readers_[branch]);
  // Read only for the timer branches: a flood of lines must not pay a clock read per line.
  const auto now = std::chrono::steady_clock::now();
  switch (branch) {
  case 2:
    // With a period of 100 ms, a tick due at 0 and taken at 250 moves the next one to 0 + 100 * (1
    // + 2) = 300.
    if (now < next_tick_)
      return std::nullopt;
    // Missed ticks are skipped: the next one is the first multiple of the period still ahead.
    next_tick_ += kStreamTickPeriod * (1 + (now - next_tick_) / kStreamTickPeriod);
    return OutputEvent{OutputEvent::Kind::tick};
  case 3: {
    if (!ended_ || exit_told_)
      return std::nullopt;
    // Set before the wait, so the child is waited for once even when that wait fails.
    exit_told_ = true;
    OutputEvent event{OutputEvent::Kind::exited};
    auto status = child_.wait(token_);
    if (status)
      event.status = *status;
    else
      event.error = status.error();
    return event;
  }
  default:
    if (!deadline_ || now < *deadline_)
      return std::nullopt;
    deadline_.reset();
    return OutputEvent{OutputEvent::Kind::deadline};
  }
}

void OutputSources::wait_for_progress() {
  const auto now = std::chrono::steady_clock::now();
  auto until = next_tick_;
  if (deadline_)
    until = std::min(until, *deadline_);
  // Rounded up: rounding down would end the poll just short of the due time and then spin on zero
  // timeouts until it came.
  const auto timeout =
      std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(until - now));
  const auto ready = child_.poll(timeout, !ended_ && !exit_told_, wake_, token_);
  readers_[0].ready = readers_[0].ready || ready.out;
  readers_[1].ready = readers_[1].ready || ready.err;
  // Kept once seen, as later polls no longer ask for the child's end.
  ended_ = ended_ || ready.ended;
}

OutputEvent next_output_event(OutputSources& sources) {
  for (;;) {
    sources.token_.check();
    const int start = static_cast<int>(branch_generator()() % static_cast<unsigned>(sources.branches_));
    for (int i = 0; i < sources.branches_; ++i) {
      if (auto event = sources.try_branch((start + i) % sources.branches_))
        return std::move(*event);
    }
    sources.wait_for_progress();
  }
}

void OutputSources::drain() {
  const auto limit_at = std::chrono::steady_clock::now() + kDrainLimit;
  std::size_t drained[2] = {0, 0};
  // The cap is tested before a read, so a stream can pass `kDrainBytes` by up to one read of 64
  // KiB; the other stream is still read.
  auto wanted = [&](int i) { return child_.is_open(readers_[i].stream) && drained[i] <= kDrainBytes; };
  while (wanted(0) || wanted(1)) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(limit_at - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      break;
    const auto ready = child_.poll(std::min(left, kDrainGrace), false, wake_, token_);
    if (!ready.out && !ready.err)
      break; // quiet for the grace: whatever still holds the pipes is not the command's output
    for (int i = 0; i < 2; ++i) {
      if (!(i == 0 ? ready.out : ready.err) || !wanted(i))
        continue;
      auto got = child_.read_some(readers_[i].stream, readers_[i].lines.bytes(), 64 * 1024);
      if (got)
        drained[i] += *got;
    }
  }
}

std::vector<std::string> OutputSources::remaining_lines(Stream stream) {
  Reader& reader = readers_[stream == Stream::out ? 0 : 1];
  std::vector<std::string> lines;
  while (auto line = reader.lines.take(true))
    lines.push_back(std::move(*line));
  return lines;
}

} // namespace morvane::workspace_executor
