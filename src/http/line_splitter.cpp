/*
 * Collects completed lines as owned strings, since the views passed by push_each expire, and gives
 * up the unterminated rest at the end.
 */
#include "http/line_splitter.hpp"

namespace morvane::http {

std::vector<std::string> LineSplitter::push(std::string_view chunk) {
  std::vector<std::string> lines;
  push_each(chunk, [&lines](std::string_view line) {
    lines.emplace_back(line);
    return true;
  });
  return lines;
}

std::optional<std::string> LineSplitter::finish() {
  if (pending_.empty())
    return std::nullopt;
  std::optional<std::string> tail(std::move(pending_));
  // A moved-from string has unspecified contents, so reuse needs this explicit clear.
  pending_.clear();
  return tail;
}

} // namespace morvane::http
