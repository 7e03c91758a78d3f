#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace morvane::workspace_executor {

// Cuts one output stream's bytes into the lines a streamed run hands on: without the line feed (or a carriage return
// before it), decoded as UTF-8 with invalid sequences replaced; an unfinished line of `kStreamLinePiece` bytes is
// handed on as a piece, so a stream without line feeds stays bounded too.
class StreamLines {
public:
  // The bytes not yet handed on; a reader appends what it read.
  std::string& bytes() { return buffer_; }
  // The next line, or nothing until more bytes come; `at_end` (the stream ended) hands on an unfinished last line.
  std::optional<std::string> take(bool at_end);

private:
  std::string buffer_;
  std::size_t start_ = 0;   // consumed bytes at the front of `buffer_`
  std::size_t scanned_ = 0; // bytes after `start_` known to hold no line feed
};

} // namespace morvane::workspace_executor
