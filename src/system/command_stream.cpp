#include "system/command_stream.hpp"

#include <utility>

#include "core/utf8.hpp"

namespace morvane::commands::system {

namespace {

// Appends `text` to `into` while `into` holds less than `cap` bytes, cut at a character boundary.
void append_capped(std::string& into, std::string_view text, std::size_t cap) {
  if (into.size() >= cap)
    return;
  into.append(text.substr(0, utf8_floor(text, cap - into.size())));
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

} // namespace morvane::commands::system
