/*
 * Answers HTTP requests in the wire formats of several model APIs from answers scripted in
 * advance, and keeps what clients sent for the test to inspect. The builders for each API render
 * events or JSON bodies, and the functions in `answer` wrap them into a ScriptedAnswer or cut one
 * short. A route handler picks the endpoint; serve() then records the request, takes the next
 * queued answer or the endpoint's fallback, and sends it whole or event by event. Handlers and
 * test queries share the queues, captures and counters under mutex_, and changed_ wakes waiting
 * tests. An answer must be scripted before the request meant to get it arrives.
 */
#include "support/provider_standin.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "providers/catalog.hpp"
#include "providers/endpoints.hpp"

namespace morvane::testing {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Fixed rather than read from the clock, so that built events depend on their arguments alone.
constexpr std::int64_t kCreated = 1735689600;

const ResponseHeaders kEventStreamHeaders = {{"Content-Type", "text/event-stream; charset=utf-8"},
                                             {"Cache-Control", "no-cache"},
                                             {"x-request-id", "req_standin"}};

// The blank line ends the event. dump() without an indent writes no line breaks and escapes those
// inside strings, so one "data:" line is enough for any value.
std::string data_line(const ordered_json& value) {
  return "data: " + value.dump() + "\n\n";
}

// The enumerator's value is the position in queues_ and fallbacks_, so both need a slot for each
// endpoint, a newly added one included.
std::size_t index_of(Endpoint endpoint) {
  return static_cast<std::size_t>(endpoint);
}

} // namespace

std::string_view endpoint_name(Endpoint endpoint) {
  switch (endpoint) {
  case Endpoint::chat_completions:
    return "chat completions";
  case Endpoint::responses:
    return "responses";
  case Endpoint::interactions:
    return "interactions";
  case Endpoint::summarizer:
    return "summarizer";
  }
  // Reached only for a value that is none of the enumerators above. Without a default label,
  // compilers can warn when a new enumerator has no case.
  return "?";
}

// ---------------------------------------------------------------------------------------------------------------
// Raw answers

namespace answer {

// The status stays at the type's default, and serve() streams the events only when it is 200. The
// pause falls between events, not before the first.
ScriptedAnswer stream(std::vector<std::string> events, std::chrono::milliseconds pause) {
  ScriptedAnswer scripted;
  scripted.headers = kEventStreamHeaders;
  scripted.events = std::move(events);
  scripted.pause = pause;
  return scripted;
}

// Replays a file event by event: the bytes are cut after each blank line and nothing is added or
// removed, so the pieces joined together equal the file. An empty file gives no events, which
// serve() sends as an empty stream.
ScriptedAnswer recorded(const std::filesystem::path& file, std::chrono::milliseconds pause) {
  std::ifstream in(file, std::ios::binary);
  if (!in)
    throw std::runtime_error("cannot read recorded stream " + file.string());
  std::stringstream text;
  text << in.rdbuf();
  const std::string bytes = text.str();
  std::vector<std::string> events;
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find("\n\n", start);
    // The separator stays with its event, and a tail without one becomes the last event: "a\n\nb"
    // gives "a\n\n" and "b". Only "\n\n" counts as a break, so a file with CRLF line ends would
    // stay in one piece.
    end = end == std::string::npos ? bytes.size() : end + 2;
    events.push_back(bytes.substr(start, end - start));
    start = end;
  }
  return stream(std::move(events), pause);
}

// The JSON content type is added here, so callers pass only further headers, such as a retry
// delay. A 200 with an empty body would take the streaming path of serve() instead of being sent
// whole.
ScriptedAnswer status(int code, std::string body, ResponseHeaders headers) {
  ScriptedAnswer scripted;
  scripted.status = code;
  scripted.headers = std::move(headers);
  scripted.headers.emplace_back("Content-Type", "application/json");
  scripted.body = std::move(body);
  return scripted;
}

// Keeps the first `keep` events and has serve() return without finish(), which breaks the body
// off: with 5 events and keep 2, the client gets two events and then a closed connection. The cap
// matters because resize() to a larger size would append empty events.
ScriptedAnswer disconnect_after(ScriptedAnswer streamed, std::size_t keep) {
  streamed.events.resize(std::min(keep, streamed.events.size()));
  streamed.finish = false;
  return streamed;
}

// Like disconnect_after(), but the connection stays open and silent after the kept events, until
// the client closes it or the wait in serve() runs out. This suits tests of a client's read
// timeout or cancellation.
ScriptedAnswer stall_after(ScriptedAnswer streamed, std::size_t keep) {
  streamed.events.resize(std::min(keep, streamed.events.size()));
  streamed.hold_open = true;
  return streamed;
}

// Drops the closing event, such as "[DONE]" or "response.completed", while the HTTP body still
// ends as it would have. The client thus sees a complete transfer whose protocol end is absent,
// unlike the broken transfer of disconnect_after().
ScriptedAnswer without_end(ScriptedAnswer streamed) {
  if (!streamed.events.empty())
    streamed.events.pop_back();
  return streamed;
}

} // namespace answer

// ---------------------------------------------------------------------------------------------------------------
// Chat completions

namespace chat_wire {

std::string chunk(const json& delta, std::string_view finish_reason, std::string_view id) {
  ordered_json choice = {{"index", 0}, {"delta", delta}, {"logprobs", nullptr}};
  // A default-constructed value is JSON null, which is what chunks before the last one carry; an
  // empty string would be sent as "" instead.
  choice["finish_reason"] = finish_reason.empty() ? ordered_json() : ordered_json(finish_reason);
  ordered_json value = {
      {"id", id},        {"object", "chat.completion.chunk"},     {"created", kCreated},
      {"model", kModel}, {"system_fingerprint", "fp_0ba0d124f1"}, {"choices", ordered_json::array({choice})}};
  return data_line(value);
}

// Carries the token counts with an empty `choices` array, so a client must not expect a first
// choice in each chunk. text() and tool_calls() place it after the finish chunk and before
// "[DONE]".
std::string usage_chunk(const TokenUsage& usage, std::string_view id) {
  ordered_json value = {{"id", id},
                        {"object", "chat.completion.chunk"},
                        {"created", kCreated},
                        {"model", kModel},
                        {"system_fingerprint", "fp_0ba0d124f1"},
                        {"choices", ordered_json::array()},
                        {"usage",
                         {{"prompt_tokens", usage.prompt},
                          {"completion_tokens", usage.completion},
                          {"total_tokens", usage.total()},
                          {"prompt_tokens_details", {{"cached_tokens", usage.cached}}},
                          {"completion_tokens_details", {{"reasoning_tokens", usage.reasoning}}}}}};
  // The cost is an optional extra field, left out when it is zero, so clients also meet usage
  // without it.
  if (usage.cost > 0)
    value["usage"]["cost"] = usage.cost;
  return data_line(value);
}

// The marker is not JSON: passed through data_line() it would arrive in quotes.
std::string done() {
  return "data: [DONE]\n\n";
}

// Opens with a role chunk of empty content, then sends one chunk for each piece, the finish chunk,
// the usage if given, and the end marker. The pieces "Hel" and "lo" without usage make five
// events, with usage six.
ScriptedAnswer text(const std::vector<std::string>& pieces, std::optional<TokenUsage> usage) {
  std::vector<std::string> events;
  events.push_back(chunk({{"role", "assistant"}, {"content", ""}}));
  for (const auto& piece : pieces)
    events.push_back(chunk({{"content", piece}}));
  events.push_back(chunk(json::object(), "stop"));
  if (usage)
    events.push_back(usage_chunk(*usage));
  events.push_back(done());
  return answer::stream(std::move(events));
}

ScriptedAnswer tool_calls(const std::vector<StandInToolCall>& calls, std::optional<TokenUsage> usage) {
  std::vector<std::string> events;
  events.push_back(chunk({{"role", "assistant"}, {"content", nullptr}}));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto& call = calls[i];
    // The first chunk of a call carries its id and name with empty arguments. Later chunks repeat
    // only the index, so a client has to join the pieces by index, which matters once there are
    // two calls.
    events.push_back(chunk({{"tool_calls", json::array({{{"index", i},
                                                         {"id", call.id},
                                                         {"type", "function"},
                                                         {"function", {{"name", call.name}, {"arguments", ""}}}}})}}));
    // Arguments arrive in pieces, as providers send them.
    const std::size_t half = call.arguments.size() / 2;
    // Integer division puts the odd byte into the second piece: the 7 bytes of {"a":1} are cut
    // into 3 and 4, so neither piece is valid JSON alone. Empty arguments still send two empty
    // pieces.
    for (auto piece : {call.arguments.substr(0, half), call.arguments.substr(half)}) {
      events.push_back(chunk({{"tool_calls", json::array({{{"index", i}, {"function", {{"arguments", piece}}}}})}}));
    }
  }
  // This finish reason, in place of "stop", tells the client that the turn ended in order to have
  // the calls run.
  events.push_back(chunk(json::object(), "tool_calls"));
  if (usage)
    events.push_back(usage_chunk(*usage));
  events.push_back(done());
  return answer::stream(std::move(events));
}

// A well-formed turn that says nothing: role, finish and end marker, with neither content nor
// usage.
ScriptedAnswer empty() {
  return answer::stream({chunk({{"role", "assistant"}, {"content", ""}}), chunk(json::object(), "stop"), done()});
}

// An error delivered as an event inside a stream, so the client meets it after the 200 status has
// already arrived. The phrase is put unchanged at the end of the message, which lets a test choose
// how the waiting time is worded.
std::string rate_limit_chunk(std::string_view retry_phrase) {
  ordered_json value = {
      {"error",
       {{"message", fmt::format("Rate limit reached for gpt-4o-mini in organization org-standin on tokens per min "
                                "(TPM): Limit 200000, Used 199800, Requested 1523. {}",
                                retry_phrase)},
        {"type", "tokens"},
        {"param", nullptr},
        {"code", "rate_limit_exceeded"}}}};
  return data_line(value);
}

// Returns bare JSON for use as the body of answer::status(), not an event. An empty code is sent
// as null, the form of an error that has none.
std::string error_body(std::string_view message, std::string_view type, std::string_view code) {
  ordered_json value = {{"error",
                         {{"message", message},
                          {"type", type},
                          {"param", nullptr},
                          {"code", code.empty() ? ordered_json() : ordered_json(code)}}}};
  return value.dump();
}

std::string context_length_body() {
  return error_body("This model's maximum context length is 128000 tokens. However, your messages resulted in "
                    "131072 tokens. Please reduce the length of the messages.",
                    "invalid_request_error", "context_length_exceeded");
}

// Repeats one event until the client goes away: the generator never returns nullopt, so serve()
// stops only when a pause or a send fails. With `text` each event adds 16 KiB of content; without
// it the content grows by one character while an extra field takes the 16 KiB, so traffic grows
// far faster than the text.
ScriptedAnswer endless(bool text, std::chrono::milliseconds pause) {
  ScriptedAnswer streamed = answer::stream({chunk({{"role", "assistant"}, {"content", ""}})}, pause);
  const std::string filling(16 * 1024, 'x');
  // The 6 characters of "data: " are cut off to get back to the JSON; the parser accepts the two
  // line breaks at the end as white space.
  json value = json::parse(chunk({{"content", text ? filling : std::string("x")}}).substr(6));
  if (!text)
    value["padding"] = filling;
  // The event is rendered once and held by the generator, so each call costs a copy and no new
  // serialization.
  streamed.generate = [piece = "data: " + value.dump() + "\n\n"](std::size_t) {
    return std::optional<std::string>(piece);
  };
  return streamed;
}

// Opens a JSON string inside an event and never closes either, so a client that waits for the
// blank line has to buffer everything. The generator adds 1 MiB for n from 0 to 1023, 1 GiB in
// all, and then ends; as `finish` is false, the body breaks off there.
ScriptedAnswer one_endless_event() {
  ScriptedAnswer streamed = answer::stream(
      {R"(data: {"id":"chatcmpl-standin","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":")"});
  streamed.generate = [mib = std::string(std::size_t{1} << 20, 'x')](std::size_t n) {
    return n < 1024 ? std::optional<std::string>(mib) : std::nullopt;
  };
  streamed.finish = false;
  return streamed;
}

} // namespace chat_wire

// ---------------------------------------------------------------------------------------------------------------
// Responses

namespace responses_wire {

namespace {

// The snapshot of a response that the lifecycle events carry. Callers pass a null usage and an
// empty output until the response is completed; the error stays null except in failed().
ordered_json response_object(std::string_view id, std::string_view status, const ordered_json& output,
                             const ordered_json& usage, const ordered_json& error = nullptr) {
  return {{"id", id},
          {"object", "response"},
          {"created_at", kCreated},
          {"status", status},
          {"error", error},
          {"incomplete_details", nullptr},
          {"instructions", nullptr},
          {"max_output_tokens", nullptr},
          {"model", kModel},
          {"output", output},
          {"parallel_tool_calls", true},
          {"previous_response_id", nullptr},
          {"reasoning", {{"effort", nullptr}, {"summary", nullptr}}},
          {"store", true},
          {"temperature", 1.0},
          {"text", {{"format", {{"type", "text"}}}}},
          {"tool_choice", "auto"},
          {"tools", ordered_json::array()},
          {"top_p", 1.0},
          {"truncation", "disabled"},
          {"usage", usage},
          {"user", nullptr},
          {"metadata", ordered_json::object()}};
}

// The same counts as in the chat format under other names: 120 prompt and 12 completion tokens
// become input_tokens 120 and output_tokens 12.
ordered_json usage_object(const TokenUsage& usage) {
  return {{"input_tokens", usage.prompt},
          {"input_tokens_details", {{"cached_tokens", usage.cached}}},
          {"output_tokens", usage.completion},
          {"output_tokens_details", {{"reasoning_tokens", usage.reasoning}}},
          {"total_tokens", usage.total()}};
}

// The event name is read from the data, so the two cannot disagree. The data must therefore hold a
// string under "type".
std::string event_ordered(const ordered_json& data) {
  return fmt::format("event: {}\ndata: {}\n\n", data["type"].get<std::string>(), data.dump());
}

// Numbers events as the API does.
class Sequence {
public:
  // Rebuilds the object so that the type and the number come first, since ordered_json keeps the
  // order of insertion. Numbers start at 0 and follow the order of calls, so events must be made
  // in the order they are sent, and each answer needs a Sequence of its own.
  std::string next(ordered_json data) {
    ordered_json numbered = {{"type", data["type"]}, {"sequence_number", number_++}};
    for (auto& [key, value] : data.items()) {
      if (key != "type")
        numbered[key] = value;
    }
    return event_ordered(numbered);
  }

private:
  int number_ = 0;
};

} // namespace

// For events a test writes by hand: no sequence number is added, and the keys come out sorted
// because plain json does not keep their order. Data without a type gets an empty event name; data
// that is no object makes value() throw.
std::string event(const json& data) {
  return fmt::format("event: {}\ndata: {}\n\n", data.value("type", ""), data.dump());
}

// Plays the whole life of one message: the response, its item and its content part are opened, the
// text arrives in deltas, and then they are closed from the inside out. Two pieces make ten
// events, numbered 0 to 9. The usage is known only in the last one.
ScriptedAnswer text(const std::vector<std::string>& pieces, std::string_view response_id, const TokenUsage& usage) {
  Sequence seq;
  std::vector<std::string> events;
  const std::string item_id = "msg_standin_01";
  events.push_back(
      seq.next({{"type", "response.created"},
                {"response", response_object(response_id, "in_progress", ordered_json::array(), nullptr)}}));
  events.push_back(
      seq.next({{"type", "response.in_progress"},
                {"response", response_object(response_id, "in_progress", ordered_json::array(), nullptr)}}));
  events.push_back(seq.next({{"type", "response.output_item.added"},
                             {"output_index", 0},
                             {"item",
                              {{"id", item_id},
                               {"type", "message"},
                               {"status", "in_progress"},
                               {"content", ordered_json::array()},
                               {"role", "assistant"}}}}));
  events.push_back(
      seq.next({{"type", "response.content_part.added"},
                {"item_id", item_id},
                {"output_index", 0},
                {"content_index", 0},
                {"part", {{"type", "output_text"}, {"annotations", ordered_json::array()}, {"text", ""}}}}));
  // The closing events repeat the full text, so a client may use either the joined deltas or the
  // final value: "Hel" and "lo" must also appear as "Hello".
  std::string whole;
  for (const auto& piece : pieces) {
    whole += piece;
    events.push_back(seq.next({{"type", "response.output_text.delta"},
                               {"item_id", item_id},
                               {"output_index", 0},
                               {"content_index", 0},
                               {"delta", piece}}));
  }
  // Built once and used in several closing events, so that the finished item and the output of the
  // completed response are the same.
  const ordered_json part = {{"type", "output_text"}, {"annotations", ordered_json::array()}, {"text", whole}};
  const ordered_json item = {{"id", item_id},
                             {"type", "message"},
                             {"status", "completed"},
                             {"content", ordered_json::array({part})},
                             {"role", "assistant"}};
  events.push_back(seq.next({{"type", "response.output_text.done"},
                             {"item_id", item_id},
                             {"output_index", 0},
                             {"content_index", 0},
                             {"text", whole}}));
  events.push_back(seq.next({{"type", "response.content_part.done"},
                             {"item_id", item_id},
                             {"output_index", 0},
                             {"content_index", 0},
                             {"part", part}}));
  events.push_back(seq.next({{"type", "response.output_item.done"}, {"output_index", 0}, {"item", item}}));
  events.push_back(seq.next(
      {{"type", "response.completed"},
       {"response", response_object(response_id, "completed", ordered_json::array({item}), usage_object(usage))}}));
  return answer::stream(std::move(events));
}

// A response whose only output is one function call. It makes seven events, numbered 0 to 6, as
// the arguments are always sent in two deltas. The complete arguments follow in the closing
// events, so both ways of reading them must agree.
ScriptedAnswer tool_call(const StandInToolCall& call, std::string_view response_id, const TokenUsage& usage) {
  Sequence seq;
  std::vector<std::string> events;
  const std::string item_id = "fc_standin_01";
  // One shape for the item at its start, with empty arguments, and at its end. `id` names the
  // output item, which the deltas refer to, while `call_id` is the caller's id for the call
  // itself; a client must keep the two apart.
  auto item = [&](std::string_view status, std::string_view arguments) {
    return ordered_json{{"id", item_id},          {"type", "function_call"}, {"status", status},
                        {"arguments", arguments}, {"call_id", call.id},      {"name", call.name}};
  };
  events.push_back(
      seq.next({{"type", "response.created"},
                {"response", response_object(response_id, "in_progress", ordered_json::array(), nullptr)}}));
  events.push_back(
      seq.next({{"type", "response.output_item.added"}, {"output_index", 0}, {"item", item("in_progress", "")}}));
  const std::size_t half = call.arguments.size() / 2;
  for (auto piece : {call.arguments.substr(0, half), call.arguments.substr(half)}) {
    events.push_back(seq.next({{"type", "response.function_call_arguments.delta"},
                               {"item_id", item_id},
                               {"output_index", 0},
                               {"delta", piece}}));
  }
  events.push_back(seq.next({{"type", "response.function_call_arguments.done"},
                             {"item_id", item_id},
                             {"output_index", 0},
                             {"arguments", call.arguments}}));
  events.push_back(seq.next(
      {{"type", "response.output_item.done"}, {"output_index", 0}, {"item", item("completed", call.arguments)}}));
  events.push_back(seq.next(
      {{"type", "response.completed"},
       {"response", response_object(response_id, "completed", ordered_json::array({item("completed", call.arguments)}),
                                    usage_object(usage))}}));
  return answer::stream(std::move(events));
}

// A failure after the stream has begun: the HTTP status is 200, and the error sits inside the
// response object of the last event. The usage is null, so a client cannot count on tokens being
// reported here.
ScriptedAnswer failed(std::string_view response_id, std::string_view code, std::string_view message) {
  Sequence seq;
  std::vector<std::string> events;
  events.push_back(
      seq.next({{"type", "response.created"},
                {"response", response_object(response_id, "in_progress", ordered_json::array(), nullptr)}}));
  events.push_back(seq.next({{"type", "response.failed"},
                             {"response", response_object(response_id, "failed", ordered_json::array(), nullptr,
                                                          {{"code", code}, {"message", message}})}}));
  return answer::stream(std::move(events));
}

// Errors sent as a plain body have the same shape in both formats, so the chat version is reused.
std::string error_body(std::string_view message, std::string_view type, std::string_view code) {
  return chat_wire::error_body(message, type, code);
}

std::string context_length_body() {
  return error_body("Your input exceeds the context window of this model. Please adjust your input and try again.",
                    "invalid_request_error", "context_length_exceeded");
}

} // namespace responses_wire

// ---------------------------------------------------------------------------------------------------------------
// Interactions

namespace interactions_wire {

namespace {

// Counterpart of Sequence for this format: the type is under "event_type", and the id is text
// padded to three digits, from evt_000 and evt_001 on. No "event:" line is written, so a client
// learns the type from the JSON alone. Each answer needs its own instance to start at zero.
class Events {
public:
  std::string next(ordered_json data) {
    ordered_json numbered = {{"event_type", data["event_type"]}, {"event_id", fmt::format("evt_{:03}", number_++)}};
    for (auto& [key, value] : data.items()) {
      if (key != "event_type")
        numbered[key] = value;
    }
    return data_line(numbered);
  }

private:
  int number_ = 0;
};

// The part common to the opening and the closing event; completed() adds usage and steps to it.
ordered_json interaction(std::string_view id, std::string_view status) {
  return {{"id", id}, {"model", kModel}, {"status", status}, {"object", "interaction"}};
}

// Only the closing event carries usage and the finished steps, so a stream cut before it reports
// no tokens at all.
ordered_json completed(std::string_view id, const TokenUsage& usage, const ordered_json& steps) {
  ordered_json value = interaction(id, "completed");
  value["previous_interaction_id"] = nullptr;
  value["usage"] = {{"total_input_tokens", usage.prompt},      {"total_output_tokens", usage.completion},
                    {"total_tokens", usage.total()},           {"total_cached_tokens", usage.cached},
                    {"total_thought_tokens", usage.reasoning}, {"total_tool_use_tokens", 0}};
  value["steps"] = steps;
  return value;
}

} // namespace

// Sends the data as given: unlike Events::next(), it adds no event_id.
std::string event(const json& data) {
  return "data: " + data.dump() + "\n\n";
}

// One step of model output between the opening and closing events. Two pieces make seven events,
// evt_000 to evt_006, and the last one repeats the joined text in its steps.
ScriptedAnswer text(const std::vector<std::string>& pieces, std::string_view interaction_id, const TokenUsage& usage) {
  Events seq;
  std::vector<std::string> events;
  events.push_back(
      seq.next({{"event_type", "interaction.created"}, {"interaction", interaction(interaction_id, "in_progress")}}));
  events.push_back(seq.next(
      {{"event_type", "interaction.status_update"}, {"interaction_id", interaction_id}, {"status", "in_progress"}}));
  events.push_back(seq.next({{"event_type", "step.start"},
                             {"index", 0},
                             {"step", {{"type", "model_output"}, {"content", ordered_json::array()}}}}));
  std::string whole;
  for (const auto& piece : pieces) {
    whole += piece;
    events.push_back(
        seq.next({{"event_type", "step.delta"}, {"index", 0}, {"delta", {{"type", "text"}, {"text", piece}}}}));
  }
  events.push_back(seq.next({{"event_type", "step.stop"}, {"index", 0}}));
  const ordered_json steps = ordered_json::array(
      {{{"type", "model_output"}, {"content", ordered_json::array({{{"type", "text"}, {"text", whole}}})}}});
  events.push_back(
      seq.next({{"event_type", "interaction.completed"}, {"interaction", completed(interaction_id, usage, steps)}}));
  return answer::stream(std::move(events));
}

// The id and name come with step.start and the arguments only in the two deltas after it, so a
// client must remember the step's index to put the call together. No status update is sent, unlike
// in text().
ScriptedAnswer function_call(const StandInToolCall& call, std::string_view interaction_id, const TokenUsage& usage) {
  Events seq;
  std::vector<std::string> events;
  events.push_back(
      seq.next({{"event_type", "interaction.created"}, {"interaction", interaction(interaction_id, "in_progress")}}));
  events.push_back(seq.next({{"event_type", "step.start"},
                             {"index", 0},
                             {"step", {{"type", "function_call"}, {"id", call.id}, {"name", call.name}}}}));
  const std::size_t half = call.arguments.size() / 2;
  for (auto piece : {call.arguments.substr(0, half), call.arguments.substr(half)}) {
    events.push_back(seq.next(
        {{"event_type", "step.delta"}, {"index", 0}, {"delta", {{"type", "arguments_delta"}, {"arguments", piece}}}}));
  }
  events.push_back(seq.next({{"event_type", "step.stop"}, {"index", 0}}));
  // The closing event holds the arguments as a JSON value, while the deltas carry them as text.
  // Malformed arguments do not throw here but give a discarded value, so pass valid JSON when the
  // client reads this event.
  const ordered_json steps =
      ordered_json::array({{{"type", "function_call"},
                            {"id", call.id},
                            {"name", call.name},
                            {"arguments", ordered_json::parse(call.arguments, nullptr, false)}}});
  events.push_back(
      seq.next({{"event_type", "interaction.completed"}, {"interaction", completed(interaction_id, usage, steps)}}));
  return answer::stream(std::move(events));
}

// Differs from the errors of the other formats: the code is a number and the status is a word
// beside it.
std::string error_body(int code, std::string_view message, std::string_view status) {
  ordered_json value = {{"error", {{"code", code}, {"message", message}, {"status", status}}}};
  return value.dump();
}

} // namespace interactions_wire

// ---------------------------------------------------------------------------------------------------------------
// Requests

std::string CapturedRequest::header(std::string_view name) const {
  // Names are compared without regard to case, as HTTP requires, and the first match wins. The
  // sizes are compared first because this form of std::equal would otherwise read past a shorter
  // `name`. The cast is needed since tolower() is undefined for negative char values.
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && std::equal(key.begin(), key.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return value;
  }
  // An absent header and one with an empty value look the same to the caller.
  return {};
}

// A body that is not JSON gives a discarded value instead of an exception; is_discarded() tells.
json CapturedRequest::json() const {
  return nlohmann::json::parse(body, nullptr, false);
}

// Summarizer requests share a route with chat requests, so they are told apart by shape: a system
// and then a user message, max_tokens 4096 and temperature 0.3. One difference, say max_tokens
// 8192 or a third message, makes it a chat request. If the client's summarizer settings change,
// these values must change too.
bool is_summarizer_body(const json& body) {
  if (!body.is_object())
    return false;
  const auto messages = body.find("messages");
  if (messages == body.end() || !messages->is_array() || messages->size() != 2)
    return false;
  if ((*messages)[0].value("role", "") != "system" || (*messages)[1].value("role", "") != "user")
    return false;
  const auto max_tokens = body.find("max_tokens");
  const auto temperature = body.find("temperature");
  // Comparing with 0.3 exactly works because the parser turns the text 0.3 into the same double as
  // the literal.
  return max_tokens != body.end() && *max_tokens == 4096 && temperature != body.end() && temperature->is_number() &&
         temperature->get<double>() == 0.3;
}

// ---------------------------------------------------------------------------------------------------------------
// The server

ProviderStandIn::ProviderStandIn() {
  // Parsed without exceptions: a malformed body is no object, so it counts as a chat request and
  // is still recorded.
  server_.route("/v1/chat/completions", [this](const ScriptedRequest& request, Responder& responder) {
    const auto body = json::parse(request.body, nullptr, false);
    serve(is_summarizer_body(body) ? Endpoint::summarizer : Endpoint::chat_completions, request, responder);
  });
  server_.route("/v1/responses", [this](const ScriptedRequest& request, Responder& responder) {
    serve(Endpoint::responses, request, responder);
  });
  server_.route("/v1beta/interactions", [this](const ScriptedRequest& request, Responder& responder) {
    serve(Endpoint::interactions, request, responder);
  });
  // The two model lists differ only in format, which the flag selects; both draw on models_ and
  // share one request counter.
  server_.route("/v1/models", [this](const ScriptedRequest& request, Responder& responder) {
    serve_models(false, request, responder);
  });
  server_.route("/v1beta/models", [this](const ScriptedRequest& request, Responder& responder) {
    serve_models(true, request, responder);
  });
  // The summarizer is always answered: a short summary with its usage, unless a test scripts otherwise.
  otherwise(Endpoint::summarizer, chat_wire::text({"Summary: the user greeted ", "the assistant earlier."},
                                                  TokenUsage{.prompt = 120, .completion = 12}));
}

// The handlers hold `this` and use the mutex, queues and counters, so the server has to stop
// before those members are destroyed.
ProviderStandIn::~ProviderStandIn() {
  server_.stop();
}

// Answers are used once each, in the order scripted, and each endpoint has its own queue, so a
// summarizer request does not use up a chat answer.
void ProviderStandIn::script(Endpoint endpoint, ScriptedAnswer answer) {
  std::lock_guard lock(mutex_);
  queues_[index_of(endpoint)].push_back(std::move(answer));
}

// Replaces the endpoint's earlier fallback. It serves any number of requests, but only while the
// queue is empty.
void ProviderStandIn::otherwise(Endpoint endpoint, ScriptedAnswer answer) {
  std::lock_guard lock(mutex_);
  fallbacks_[index_of(endpoint)] = std::move(answer);
}

// Takes mutex_ itself, so serve() calls it with the lock released. A queued answer is moved out,
// while the fallback is copied because later requests need it again.
ScriptedAnswer ProviderStandIn::next_answer(Endpoint endpoint) {
  std::lock_guard lock(mutex_);
  auto& queue = queues_[index_of(endpoint)];
  if (!queue.empty()) {
    ScriptedAnswer next = std::move(queue.front());
    queue.pop_front();
    return next;
  }
  if (const auto& fallback = fallbacks_[index_of(endpoint)])
    return *fallback;
  // An unplanned request gets an error naming the endpoint rather than a hang, so the test's
  // failure shows which script ran short.
  return answer::status(
      400, chat_wire::error_body(fmt::format("stand-in: no scripted answer left for {}", endpoint_name(endpoint)),
                                 "invalid_request_error", "unscripted"));
}

void ProviderStandIn::serve(Endpoint endpoint, const ScriptedRequest& request, Responder& responder) {
  {
    // The request is recorded before anything is answered, so a test can wait for it while the
    // answer is still streaming. The lock ends with this block; held during the sending, it would
    // block the test's queries for as long as the stream lasts.
    std::lock_guard lock(mutex_);
    captured_.push_back(CapturedRequest{endpoint, request.method, request.target, request.headers, request.body});
  }
  changed_.notify_all();
  ScriptedAnswer scripted = next_answer(endpoint);
  // Sent whole when the status is not 200, or when there is a body and no events. A 200 with
  // neither is an empty stream, and the body of a 200 that has events is not sent. Answers sent
  // whole return here and are not counted as streams.
  if (scripted.status != 200 || (scripted.events.empty() && !scripted.body.empty())) {
    responder.respond(scripted.status, scripted.headers, scripted.body);
    return;
  }
  responder.start(200, scripted.headers);
  const auto started = std::chrono::steady_clock::now();
  bool first = true;
  bool going = true;
  std::uint64_t sent = 0;
  // Pauses before each event but the first: three events with a pause of 50 ms take two pauses,
  // about 100 ms. A failed pause or chunk returns false, which ends both loops below, and bytes
  // are counted only once the chunk has been sent.
  const auto send = [&](const std::string& event) {
    if (!first && scripted.pause.count() > 0 && !responder.sleep_for(scripted.pause))
      return false;
    first = false;
    if (!responder.chunk(event))
      return false;
    sent += event.size();
    return true;
  };
  for (const auto& event : scripted.events) {
    going = send(event);
    if (!going)
      break;
  }
  // Generated events follow the fixed ones, with n counting from 0. Either an empty result or a
  // failed send clears `going` and ends the loop.
  for (std::size_t n = 0; going && scripted.generate; ++n) {
    auto made = scripted.generate(n);
    going = made && send(*made);
  }
  if (scripted.finish && !scripted.hold_open)
    responder.finish();
  {
    // Recorded before the wait below, so a held-open stream already counts as finished while the
    // client is still connected; so does one that broke off. The time includes the pauses. With
    // streams running side by side, the last to get here sets the time and the bytes.
    std::lock_guard lock(mutex_);
    last_send_ = std::chrono::steady_clock::now() - started;
    last_stream_bytes_ = sent;
    ++finished_streams_;
  }
  changed_.notify_all();
  // Counted as abandoned only if the client closes within 120 seconds; a wait that runs out leaves
  // the counter alone. The limit keeps a client that never closes from holding this handler for
  // ever.
  if (scripted.hold_open && responder.wait_until_peer_closes(std::chrono::seconds(120))) {
    {
      std::lock_guard lock(mutex_);
      ++abandoned_streams_;
    }
    changed_.notify_all();
  }
  // Returning without finish() closes the connection: the client sees the body cut off.
}

void ProviderStandIn::serve_models(bool gemini, const ScriptedRequest&, Responder& responder) {
  std::vector<std::pair<std::string, std::uint64_t>> models;
  {
    // The list is copied so that the JSON is built and sent without the lock. These requests are
    // counted but not captured, so requests() does not show them.
    std::lock_guard lock(mutex_);
    ++model_requests_;
    models = models_;
  }
  changed_.notify_all();
  ordered_json list = ordered_json::array();
  for (const auto& [id, context] : models) {
    // The same id and context size under each format's own names: an id "m" is listed as
    // "models/m" with inputTokenLimit here, and as plain "m" with context_length below.
    if (gemini) {
      list.push_back({{"name", "models/" + id},
                      {"version", "001"},
                      {"displayName", id},
                      {"inputTokenLimit", context},
                      {"outputTokenLimit", 65536},
                      {"supportedGenerationMethods", {"generateContent", "countTokens"}}});
    } else {
      list.push_back({{"id", id},
                      {"object", "model"},
                      {"created", kCreated},
                      {"owned_by", "standin"},
                      {"context_length", context}});
    }
  }
  const ordered_json body = gemini ? ordered_json{{"models", list}} : ordered_json{{"object", "list"}, {"data", list}};
  responder.respond(200, {{"Content-Type", "application/json"}}, body.dump());
}

// Returns copies in order of arrival, so the result stays valid while further requests come in.
std::vector<CapturedRequest> ProviderStandIn::requests(Endpoint endpoint) const {
  std::lock_guard lock(mutex_);
  std::vector<CapturedRequest> found;
  for (const auto& request : captured_) {
    if (request.endpoint == endpoint)
      found.push_back(request);
  }
  return found;
}

// Waits for a total, not for new requests: those captured before the call count too, so it may
// return at once. The result is false if the limit passes first.
bool ProviderStandIn::wait_for_requests(Endpoint endpoint, std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    return static_cast<std::size_t>(std::count_if(captured_.begin(), captured_.end(), [&](const auto& request) {
             return request.endpoint == endpoint;
           })) >= count;
  });
}

std::size_t ProviderStandIn::model_list_requests() const {
  std::lock_guard lock(mutex_);
  return model_requests_;
}

std::chrono::nanoseconds ProviderStandIn::last_send_time() const {
  std::lock_guard lock(mutex_);
  return last_send_;
}

std::size_t ProviderStandIn::finished_streams() const {
  std::lock_guard lock(mutex_);
  return finished_streams_;
}

// The counter is cumulative: to wait for one more stream, pass finished_streams() as read
// beforehand plus one.
bool ProviderStandIn::wait_for_finished_streams(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return finished_streams_ >= count; });
}

std::uint64_t ProviderStandIn::last_stream_bytes() const {
  std::lock_guard lock(mutex_);
  return last_stream_bytes_;
}

// Counts only streams held open by their script, as by stall_after(). A client that leaves an
// ordinary stream early adds nothing here.
bool ProviderStandIn::wait_for_abandoned_streams(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return abandoned_streams_ >= count; });
}

std::string ProviderStandIn::origin() const {
  return server_.url("");
}

std::vector<std::pair<std::string, std::string>> ProviderStandIn::environment() const {
  std::vector<std::pair<std::string, std::string>> variables;
  for (const auto& provider : providers::provider_list()) {
    // The base URL has to fit the routes set in the constructor. Gemini and providers without a
    // base URL of their own get the bare origin, so the version is left to the client's path; the
    // others get "/v1" as part of it.
    const bool bare_origin = provider.kind == providers::ProviderKind::Gemini || !provider.base_url;
    variables.emplace_back(providers::base_url_variable(provider.id), bare_origin ? origin() : origin() + "/v1");
  }
  return variables;
}

// Replaces the whole list. serve_models() reads it anew on each request, so the change shows from
// the next listing on, in the order given.
void ProviderStandIn::set_models(std::vector<std::pair<std::string, std::uint64_t>> models) {
  std::lock_guard lock(mutex_);
  models_ = std::move(models);
}

} // namespace morvane::testing
