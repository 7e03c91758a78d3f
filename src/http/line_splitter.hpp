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

  // At the end of the body: the unterminated last line, if any bytes are left. The splitter is empty
  // afterwards and can be reused.
  std::optional<std::string> finish();

  // Bytes of the unterminated line held so far, for callers that bound a line's length.
  std::size_t pending_size() const { return pending_.size(); }

private:
  std::string pending_;
};

} // namespace morvane::http
