#include "system/command_stream.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "core/os_error.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

namespace morvane::commands::system {

namespace {

constexpr std::size_t kReadBuffer = 8 * 1024;

// Appends `text` to `into` while `into` holds less than `cap` bytes, cut at a character boundary.
void append_capped(std::string& into, std::string_view text, std::size_t cap) {
  if (into.size() >= cap)
    return;
  into.append(text.substr(0, utf8_floor(text, cap - into.size())));
}

std::minstd_rand& branch_generator() {
  thread_local std::minstd_rand generator(std::random_device{}());
  return generator;
}

} // namespace

void PartialOutput::append(std::string_view text) {
  std::lock_guard lock(mutex_);
  append_capped(text_, text, kCollectedTextCap);
  if (text_.size() >= kCollectedTextCap - 4) // no further character fits
    full_.store(true, std::memory_order_relaxed);
}

std::string PartialOutput::text() const {
  std::lock_guard lock(mutex_);
  return text_;
}

workspace_executor::StreamSink StreamedOutput::sink() {
  return {[this](workspace_executor::Stream stream, const std::string& line) { return add(stream, line); },
          [this] { flush(); }};
}

// Each line is appended in place; once the capped texts are full, a flood of standard error costs little more than
// reading it.
bool StreamedOutput::add(workspace_executor::Stream stream, const std::string& line) {
  if (stream == workspace_executor::Stream::out) {
    const std::size_t start = out.size();
    out += line;
    out += '\n';
    const std::string_view text = std::string_view(out).substr(start);
    append_capped(pending_, text, kCollectedTextCap);
    if (partial_ != nullptr)
      partial_->append(text);
    return out.size() <= out_cap_;
  }
  if (err.size() < kCollectedTextCap) {
    append_capped(err, line, kCollectedTextCap);
    append_capped(err, "\n", kCollectedTextCap);
  }
  const bool to_pending = pending_.size() < kCollectedTextCap;
  const bool to_partial = partial_ != nullptr && !partial_->full();
  if (!to_pending && !to_partial)
    return true;
  shown_.assign("[STDERR]: ").append(line).append("\n");
  if (to_pending)
    append_capped(pending_, shown_, kCollectedTextCap);
  if (to_partial)
    partial_->append(shown_);
  return true;
}

void StreamedOutput::flush() {
  if (!pending_.empty())
    emit_(std::exchange(pending_, {}));
}

OutputSources::OutputSources(ChildProcess& child, const CancellationToken& token,
                             std::optional<std::chrono::steady_clock::time_point> deadline)
    : child_(child), token_(token), wake_(token), readers_{Reader{Stream::out}, Reader{Stream::err}},
      next_tick_(std::chrono::steady_clock::now()), deadline_(deadline), branches_(deadline ? 5 : 4) {}

std::optional<std::string> OutputSources::take_line(Reader& reader, bool at_end) {
  const std::size_t available = reader.buffer.size() - reader.start;
  std::optional<std::string> line;
  const std::size_t feed = reader.buffer.find('\n', reader.start + reader.scanned);
  if (feed != std::string::npos) {
    std::size_t length = feed - reader.start;
    if (length > 0 && reader.buffer[feed - 1] == '\r')
      --length;
    line = utf8_lossy(std::string_view(reader.buffer).substr(reader.start, length));
    reader.start = feed + 1;
    reader.scanned = 0;
  } else if (available >= kLinePieceLimit) {
    // A piece of an endless line; cut before a character's continuation bytes where one is split.
    std::size_t cut = kLinePieceLimit;
    for (int back = 0; back < 3 && (static_cast<unsigned char>(reader.buffer[reader.start + cut]) & 0xC0) == 0x80;
         ++back)
      --cut;
    line = utf8_lossy(std::string_view(reader.buffer).substr(reader.start, cut));
    reader.start += cut;
    reader.scanned = 0;
  } else if (at_end && available > 0) {
    line = utf8_lossy(std::string_view(reader.buffer).substr(reader.start));
    reader.start = reader.buffer.size();
    reader.scanned = 0;
  } else {
    reader.scanned = available;
  }
  if (reader.start > kReadBuffer && reader.start * 2 > reader.buffer.size()) {
    reader.buffer.erase(0, reader.start);
    reader.start = 0;
  }
  return line;
}

std::optional<OutputEvent> OutputSources::try_line(Reader& reader) {
  if (reader.end_told)
    return std::nullopt;
  const auto kind = reader.stream == Stream::out ? OutputEvent::Kind::out_line : OutputEvent::Kind::err_line;
  for (;;) {
    if (auto line = take_line(reader, reader.at_end))
      return OutputEvent{kind, reader.stream, std::move(*line)};
    if (reader.at_end) {
      reader.end_told = true;
      return OutputEvent{OutputEvent::Kind::stream_end, reader.stream};
    }
    if (!reader.ready)
      return std::nullopt;
    auto got = child_.read_some(reader.stream, reader.buffer, kReadBuffer);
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
    if (now < next_tick_)
      return std::nullopt;
    // Missed ticks are skipped: the next one is the first multiple of the period still ahead.
    next_tick_ += kOutputTickPeriod * (1 + (now - next_tick_) / kOutputTickPeriod);
    return OutputEvent{OutputEvent::Kind::tick};
  case 3: {
    if (!ended_ || exit_told_)
      return std::nullopt;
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
  const auto timeout =
      std::max(std::chrono::milliseconds(0), std::chrono::ceil<std::chrono::milliseconds>(until - now));
  const auto ready = child_.poll(timeout, !ended_ && !exit_told_, wake_, token_);
  readers_[0].ready = readers_[0].ready || ready.out;
  readers_[1].ready = readers_[1].ready || ready.err;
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
  auto wanted = [&](int i) { return child_.is_open(readers_[i].stream) && drained[i] <= kCollectedTextCap; };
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
      auto got = child_.read_some(readers_[i].stream, readers_[i].buffer, 64 * 1024);
      if (got)
        drained[i] += *got;
    }
  }
}

std::vector<std::string> OutputSources::remaining_lines(Stream stream) {
  Reader& reader = readers_[stream == Stream::out ? 0 : 1];
  std::vector<std::string> lines;
  while (auto line = take_line(reader, true))
    lines.push_back(std::move(*line));
  return lines;
}

Result<std::string> run_local_command_task(const ProcessSpec& spec, const EmitOutput& emit, PartialOutput& partial,
                                           const CancellationToken& token) {
  auto child = ChildProcess::start(spec);
  if (!child)
    return fail_text(fmt::format("Failed to spawn: {}", os_error_text(child.error())));
  OutputSources sources(*child, token);
  std::string collected_out;
  std::string collected_err;
  std::string pending;
  auto flush = [&] {
    if (!pending.empty())
      emit(std::exchange(pending, {}));
  };
  // Each line is appended in place; once the capped texts are full, a flood of standard error costs little more
  // than reading it.
  auto add_out = [&](const std::string& line, bool to_partial) {
    const std::size_t start = collected_out.size();
    collected_out += line;
    collected_out += '\n';
    const std::string_view text = std::string_view(collected_out).substr(start);
    append_capped(pending, text, kCollectedTextCap);
    if (to_partial)
      partial.append(text);
  };
  std::string shown;
  auto add_err = [&](const std::string& line, bool to_partial) {
    if (collected_err.size() < kCollectedTextCap) {
      append_capped(collected_err, line, kCollectedTextCap);
      append_capped(collected_err, "\n", kCollectedTextCap);
    }
    const bool to_pending = pending.size() < kCollectedTextCap;
    to_partial = to_partial && !partial.full();
    if (!to_pending && !to_partial)
      return;
    shown.assign("[STDERR]: ").append(line).append("\n");
    if (to_pending)
      append_capped(pending, shown, kCollectedTextCap);
    if (to_partial)
      partial.append(shown);
  };

  int status = 0;
  for (bool running = true; running;) {
    if (collected_out.size() > kCommandOutputCap) {
      // The whole group: a pipeline's other members would otherwise go on writing into a pipe nobody reads.
      child->signal(SIGKILL);
      (void)child->wait(token);
      collected_out += kOutputCapMarker;
      flush();
      return collected_out;
    }
    OutputEvent event = next_output_event(sources);
    switch (event.kind) {
    case OutputEvent::Kind::out_line:
      add_out(event.line, true);
      break;
    case OutputEvent::Kind::err_line:
      add_err(event.line, true);
      break;
    case OutputEvent::Kind::tick:
      flush();
      break;
    case OutputEvent::Kind::exited:
      if (event.error != 0)
        return fail_text(os_error_text(event.error));
      status = event.status;
      running = false;
      break;
    case OutputEvent::Kind::stream_end:
    case OutputEvent::Kind::deadline:
      break;
    }
  }

  // What the pipes still hold; these lines reach the interface in the last event, standard output first.
  sources.drain();
  for (const auto& line : sources.remaining_lines(Stream::out))
    add_out(line, false);
  for (const auto& line : sources.remaining_lines(Stream::err))
    add_err(line, false);
  flush();

  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return fail_text(fmt::format("Command Failed (Code {}):\nStdout: {}\nStderr: {}",
                                 workspace_executor::exit_code_of(status), collected_out, collected_err));
  std::string result(trim_ascii_space(collected_out));
  if (!collected_err.empty()) {
    if (!result.empty())
      result += "\n\n";
    result += "[STDERR & DEBUG]:\n";
    result += collected_err;
  }
  if (result.empty())
    result = "Success (no output)";
  return result;
}

} // namespace morvane::commands::system
