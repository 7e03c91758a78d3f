#include "workspace/stream_lines.hpp"

#include <string_view>

#include "core/utf8.hpp"
#include "workspace/executor.hpp"

namespace morvane::workspace_executor {

namespace {

// Consumed bytes are dropped from the front once there are this many and they are most of the buffer.
constexpr std::size_t kCompactAfter = 8 * 1024;

} // namespace

std::optional<std::string> StreamLines::take(bool at_end) {
  const std::size_t available = buffer_.size() - start_;
  std::optional<std::string> line;
  const std::size_t feed = buffer_.find('\n', start_ + scanned_);
  if (feed != std::string::npos) {
    std::size_t length = feed - start_;
    if (length > 0 && buffer_[feed - 1] == '\r')
      --length;
    line = utf8_lossy(std::string_view(buffer_).substr(start_, length));
    start_ = feed + 1;
    scanned_ = 0;
  } else if (available >= kStreamLinePiece) {
    // A piece of an endless line; cut before a character's continuation bytes where one is split.
    std::size_t cut = kStreamLinePiece;
    for (int back = 0; back < 3 && utf8_continuation(buffer_[start_ + cut]); ++back)
      --cut;
    line = utf8_lossy(std::string_view(buffer_).substr(start_, cut));
    start_ += cut;
    scanned_ = 0;
  } else if (at_end && available > 0) {
    line = utf8_lossy(std::string_view(buffer_).substr(start_));
    start_ = buffer_.size();
    scanned_ = 0;
  } else {
    scanned_ = available;
  }
  if (start_ > kCompactAfter && start_ * 2 > buffer_.size()) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  return line;
}

} // namespace morvane::workspace_executor
