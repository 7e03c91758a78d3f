/*
 * Feeds recorded bytes through a LineSplitter and passes each non-blank line to `handle_line`,
 * which returns false to stop the replay. One StreamState inside the outcome is shared by the
 * lines, so later lines build on what earlier ones left there. `parse_line` sees a line first;
 * what it leaves over goes to the responses parser or the Interactions handler, and chat has no
 * second step.
 */
#include "llm/stream_replay.hpp"

#include <nlohmann/json.hpp>

#include "http/line_splitter.hpp"
#include "llm/interactions_stream.hpp"
#include "llm/stream_parser.hpp"
#include "json/parse.hpp"
#include "json/read.hpp"

namespace morvane::llm_test {

namespace {

using commands::agent::StreamContext;
using commands::agent::StreamState;
namespace stream_parser = commands::agent::stream_parser;
namespace response_handler = commands::response_handler;

std::string_view trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos)
    return {};
  // For "  ab " the first kept index is 2 and the last is 3, so the length is 3 - 2 + 1 = 2.
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// False when the reading ends at this line.
bool handle_line(Dialect dialect, std::string_view line, const StreamContext& context,
                 const commands::agent::sse_utils::BillingInfo& billing, ReplayOutcome& outcome) {
  StreamState& state = outcome.state;
  // Exact comparison works because the line is already trimmed.
  if (dialect != Dialect::interactions && line == "data: [DONE]") {
    outcome.done = true;
    return false;
  }
  auto handled =
      stream_parser::UnifiedStreamParser::parse_line(line, context, dialect == Dialect::chat, state, billing);
  if (!handled) {
    outcome.error = handled.error().message;
    return false;
  }
  // A true result means the line is used up.
  if (*handled || !line.starts_with("data: "))
    return true;
  const std::string_view data = line.substr(6);

  if (dialect == Dialect::responses) {
    auto parsed = stream_parser::parse_responses_sse_line(data, context, state);
    if (!parsed) {
      outcome.error = parsed.error().message;
      return false;
    }
  } else if (dialect == Dialect::interactions) {
    auto value = morvane::json::parse(data);
    if (!value)
      return true;
    std::string delta_type;
    if (value->is_object()) {
      if (auto delta = value->find("delta"); delta != value->end() && delta->is_object()) {
        // Erased before slimming, so the raw chunks hold no signature.
        delta->erase("signature");
        if (auto type = delta->find("type"); type != delta->end() && type->is_string())
          delta_type = type->get<std::string>();
      }
    }
    // A thought_signature delta stays out of the raw chunks but still reaches the handler below.
    if (delta_type != "thought_signature" && state.raw_chunks)
      state.raw_chunks->push(stream_parser::slim_gemini_chunk(*value));
    if (auto event = morvane::json::read_value<response_handler::SseEvent>(*value))
      response_handler::handle_sse_event(*event, context, state);
  }
  return true;
}

} // namespace

ReplayOutcome replay(Dialect dialect, std::string_view bytes, const StreamContext& context,
                     const commands::agent::sse_utils::BillingInfo& billing, std::size_t chunk_size) {
  ReplayOutcome outcome;
  outcome.state.raw_chunks = std::make_shared<commands::agent::RawChunkList>();
  http::LineSplitter splitter;
  // One more than the size gives a single pass and keeps the step above zero even for empty input.
  if (chunk_size == 0)
    chunk_size = bytes.size() + 1;
  for (std::size_t at = 0; at < bytes.size(); at += chunk_size) {
    for (const std::string& raw : splitter.push(bytes.substr(at, chunk_size))) {
      const std::string_view line = trim(raw);
      if (line.empty())
        continue;
      // Counted before handling, so the line that ends the replay is included.
      ++outcome.lines;
      if (!handle_line(dialect, line, context, billing, outcome))
        return outcome;
    }
  }
  // An unterminated last line is what a cut connection leaves: it is never handled.
  return outcome;
}

} // namespace morvane::llm_test
