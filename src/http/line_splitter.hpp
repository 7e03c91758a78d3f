#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::http {

// Splits a streamed body into lines at line feeds, before any decoding, so a multi-byte UTF-8 character
// that arrives split across two chunks is reassembled whole inside its line.
//
// Lines come out as raw bytes: the line feed is removed, everything else is kept as sent (a carriage
// return before the line feed stays, nothing is trimmed, empty lines are lines). Bytes that are not valid
// UTF-8 are kept too; each consumer decides whether to replace, skip or reject them, as it trims and
// skips lines by its own rules.
class LineSplitter {
public:
  // The lines completed by `chunk`, in order; an unterminated rest waits for the next chunk.
  std::vector<std::string> push(std::string_view chunk);

  // The same lines handed to `each(std::string_view)` one at a time, each view valid until `each` returns: a line
  // that lies whole in `chunk` is not copied (a stream reads every line once, as it comes). `each` returns false to
  // stop there; the rest of the chunk is then dropped with whatever was pending, and false comes back.
  template <typename Each> bool push_each(std::string_view chunk, Each&& each) {
    // Only the new bytes are searched, so a long line arriving in many chunks costs linear time.
    auto feed = chunk.find('\n');
    if (feed == std::string_view::npos) {
      pending_.append(chunk);
      return true;
    }
    bool going = false;
    if (pending_.empty()) {
      going = each(chunk.substr(0, feed));
    } else {
      pending_.append(chunk.substr(0, feed));
      going = each(std::string_view(pending_));
    }
    pending_.clear();
    std::size_t start = feed + 1;
    while (going && (feed = chunk.find('\n', start)) != std::string_view::npos) {
      going = each(chunk.substr(start, feed - start));
      start = feed + 1;
    }
    if (going)
      pending_.assign(chunk.substr(start));
    return going;
  }

  // At the end of the body: the unterminated last line, if any bytes are left. The splitter is empty
  // afterwards and can be reused.
  std::optional<std::string> finish();

  // Bytes of the unterminated line held so far, for callers that bound a line's length.
  std::size_t pending_size() const { return pending_.size(); }

private:
  std::string pending_;
};

} // namespace morvane::http
