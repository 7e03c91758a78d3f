#pragma once

// What one provider answer may bring. A provider (or whatever answers in its place) could otherwise send without
// end: one event without a line end, text for ever, small events for ever, or tool calls for ever. Past any limit the
// reading stops, the transfer is dropped, and the request fails with a text that names the limit.

#include <cstddef>
#include <string>

#include <fmt/format.h>

namespace morvane::commands::agent {

// One line of a streamed answer.
inline constexpr std::size_t kEventByteLimit = std::size_t{16} << 20;
// A whole answer's body, streamed or not.
inline constexpr std::size_t kAnswerByteLimit = std::size_t{64} << 20;
// The text an answer brings: its answer and reasoning text and its tool calls' arguments. The run shows and copies
// the whole text while it streams, so this bounds the work of every later piece too; a model's longest answers are a
// small part of it.
inline constexpr std::size_t kAnswerTextLimit = std::size_t{4} << 20;

// The tool calls one answer may ask for. Each is run and stored before the next, so an answer asking for calls
// without end would keep the run busy for ever; a model's largest batches of parallel calls are a small part of it.
inline constexpr std::size_t kAnswerToolCallLimit = 1000;

inline std::string event_too_large_text() {
  return fmt::format("Stream stopped: one event of the provider's answer passed the limit of {} MiB for an event",
                     kEventByteLimit >> 20);
}

inline std::string answer_text_too_large_text() {
  return fmt::format("Stream stopped: the provider's answer passed the limit of {} MiB of text for an answer",
                     kAnswerTextLimit >> 20);
}

inline std::string answer_too_large_text() {
  return fmt::format("Stream stopped: the provider's answer passed the limit of {} MiB for an answer",
                     kAnswerByteLimit >> 20);
}

inline std::string too_many_tool_calls_text() {
  return fmt::format("Stream stopped: the provider's answer passed the limit of {} tool calls for an answer",
                     kAnswerToolCallLimit);
}

} // namespace morvane::commands::agent
