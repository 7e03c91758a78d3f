#include "http/line_splitter.hpp"

namespace morvane::http {

std::vector<std::string> LineSplitter::push(std::string_view chunk) {
  std::vector<std::string> lines;
  // Only the new bytes are searched, so a long line arriving in many chunks costs linear time.
  auto feed = chunk.find('\n');
  if (feed == std::string_view::npos) {
    pending_.append(chunk);
    return lines;
  }
  pending_.append(chunk.substr(0, feed));
  lines.push_back(std::move(pending_));
  pending_.clear();
  std::size_t start = feed + 1;
  while ((feed = chunk.find('\n', start)) != std::string_view::npos) {
    lines.emplace_back(chunk.substr(start, feed - start));
    start = feed + 1;
  }
  pending_.assign(chunk.substr(start));
  return lines;
}

std::optional<std::string> LineSplitter::finish() {
  if (pending_.empty())
    return std::nullopt;
  std::optional<std::string> tail(std::move(pending_));
  pending_.clear();
  return tail;
}

} // namespace morvane::http
