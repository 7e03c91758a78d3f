// Fuzz target for the stream parsers: arbitrary bytes read as one streamed answer of a dialect, line by line, with
// the state carried from line to line as the agent loop carries it. Built three times, once per dialect
// (MORVANE_FUZZ_DIALECT: 0 chat completions, 1 Responses, 2 Interactions).
// Checked properties: nothing crashes, hangs or throws; the answer and reasoning texts only ever grow (each line
// appends, never rewrites); chat-completions tool-call arguments only grow; an error text is never empty; slimming
// an Interactions chunk twice gives what slimming it once gave.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "llm/interactions_stream.hpp"
#include "llm/stream_parser.hpp"
#include "json/parse.hpp"
#include "json/read.hpp"

namespace {

using namespace morvane::commands;

[[noreturn]] void broken(const char* what, std::string_view detail) {
  std::fprintf(stderr, "broken: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos)
    return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

void check_grew(const std::string& before, const std::string& after, const char* what) {
  if (after.compare(0, before.size(), before) != 0)
    broken(what, after);
}

// False when the stream ends at this line.
bool one_line(std::string_view line, const agent::StreamContext& context, agent::StreamState& state,
              const agent::sse_utils::BillingInfo& billing) {
  if (MORVANE_FUZZ_DIALECT == 0 || MORVANE_FUZZ_DIALECT == 1) {
    auto handled =
        agent::stream_parser::UnifiedStreamParser::parse_line(line, context, MORVANE_FUZZ_DIALECT == 0, state, billing);
    if (!handled) {
      if (handled.error().message.empty())
        broken("empty error text", line);
      return false;
    }
    if (*handled || !line.starts_with("data: ") || MORVANE_FUZZ_DIALECT == 0)
      return true;
    auto parsed = agent::stream_parser::parse_responses_sse_line(line.substr(6), context, state);
    if (!parsed && parsed.error().message.empty())
      broken("empty error text", line);
    return parsed.has_value();
  }

  if (!line.starts_with("data: "))
    return true;
  auto value = morvane::json::parse(line.substr(6));
  if (!value)
    return true;
  const nlohmann::json slim = agent::stream_parser::slim_gemini_chunk(*value);
  if (agent::stream_parser::slim_gemini_chunk(slim) != slim)
    broken("slimming is not idempotent", line);
  if (auto event = morvane::json::read_value<response_handler::SseEvent>(*value))
    response_handler::handle_sse_event(*event, context, state);
  return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const agent::StreamContext context{
      .emitter = {}, .message_id = "ai-fuzz", .turn = 1, .request_start = std::chrono::steady_clock::now()};
  // The first byte picks the billing mode, so both comment paths are reached.
  const agent::sse_utils::BillingInfo billing{.provider_id = "fuzz", .energy_billing = size > 0 && (data[0] & 1)};
  agent::StreamState state;
  state.raw_chunks = std::make_shared<agent::RawChunkList>();

  std::size_t start = 0;
  while (start < bytes.size()) {
    const auto end = bytes.find('\n', start);
    if (end == std::string_view::npos)
      break; // an unterminated last line is never handled
    const std::string_view line = trim(bytes.substr(start, end - start));
    start = end + 1;
    if (line.empty())
      continue;
    if (MORVANE_FUZZ_DIALECT != 2 && line == "data: [DONE]")
      break;

    const std::string text = state.text, thinking = state.thinking;
    std::map<std::uint32_t, std::string> arguments;
    for (const auto& [index, call] : state.tool_calls)
      arguments[index] = call.arguments;
    const bool go_on = one_line(line, context, state, billing);
    check_grew(text, state.text, "answer text rewritten");
    check_grew(thinking, state.thinking, "reasoning text rewritten");
    if (MORVANE_FUZZ_DIALECT == 0)
      for (const auto& [index, before] : arguments)
        check_grew(before, state.tool_calls.at(index).arguments, "tool-call arguments rewritten");
    if (!go_on)
      break;
  }
  return 0;
}
