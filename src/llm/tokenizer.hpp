#pragma once

// Token counts with the cl100k_base byte-pair encoding. Special tokens are recognised wherever they appear in the
// text ("<|endoftext|>" is one token, not seven). Byte sequences that are not valid UTF-8 are read as if each maximal
// invalid subpart were U+FFFD, which is what a JavaScript or WHATWG decoder makes of the same bytes. Safe to call
// from any number of threads: the encoder's tables are constant data.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::context_window {

std::size_t count_tokens(std::string_view text);

// The token ids of the text, in order.
std::vector<std::uint32_t> encode(std::string_view text);

// count_tokens with the text counted last kept beside its count. Every run of a chat counts the same tool list and
// system prompt, several times over; a text equal to the last one costs a comparison instead of an encoding. Safe
// to share between threads.
class RepeatedCount {
public:
  std::size_t operator()(std::string_view text);

private:
  std::mutex mutex_;
  std::optional<std::string> text_;
  std::size_t count_ = 0;
};

} // namespace morvane::context_window
