/*
 * Sends one provider request and reads its answer into an outcome, whichever dialect it comes in.
 * The request is announced first; then the first event of the transfer decides between a network
 * failure, a refused status, a whole body and a stream. Streamed bytes are cut into lines, and
 * each line goes through the reader into the shared stream state, while a watchdog cancels a
 * transfer that falls silent. A last step gathers the tool calls and judges whether the answer is
 * usable, leaving an earlier failure as it is. Failures are stored in the outcome, but a cancelled
 * run leaves by exception.
 */
#include "agent/response_stream.hpp"
#include "agent/log_target.hpp"

#include <algorithm>
#include <mutex>
#include <string_view>
#include <utility>

#include <fmt/core.h>

#include "agent/provider_request.hpp"
#include "agent/request_diagnostics.hpp"
#include "core/output_backlog.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/utf8.hpp"
#include "http/client.hpp"
#include "http/line_splitter.hpp"
#include "llm/interactions_stream.hpp"
#include "llm/stream_parser.hpp"
#include "logging/log.hpp"
#include "json/parse.hpp"
#include "json/read.hpp"

namespace morvane::commands::agent::orchestrator {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The least time between two streaming status lines, so that a fast stream does not send one per
// chunk.
constexpr auto kStatusInterval = std::chrono::milliseconds(500);

// Gives null for a value that is not an object, so lookups can follow one another without a kind
// check. The pointer leads into `value` and is good only while that document lives unchanged.
const json* find_member(const json& value, std::string_view key) {
  if (!value.is_object())
    return nullptr;
  auto found = value.find(key);
  return found == value.end() ? nullptr : &*found;
}

const std::string* string_member(const json& value, std::string_view key) {
  const json* found = find_member(value, key);
  return found && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

// Accepts null, so it can take a lookup's result directly. Negative numbers, fractions and text
// give no value, not 0, which lets callers tell "not reported" from a real zero.
std::optional<std::uint64_t> non_negative(const json* value) {
  if (!value)
    return std::nullopt;
  if (value->is_number_unsigned())
    return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  return std::nullopt;
}

// A start that is not in the past gives 0, so the unsigned cast never sees a negative span.
std::uint64_t elapsed_ms(Clock::time_point since) {
  const auto elapsed = Clock::now() - since;
  return elapsed.count() <= 0
             ? 0
             : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// Rounds down: 1999 ms is 1 second.
std::uint64_t elapsed_seconds(Clock::time_point since) {
  return elapsed_ms(since) / 1000;
}

// A whole line decoded as UTF-8: invalid bytes become U+FFFD. Lines are cut before decoding, so a character split
// across two network chunks arrives here whole and is never replaced.
std::string_view decode_line(std::string_view raw, std::string& scratch) {
  // Nearly every line is valid (and mostly ASCII, which the check passes over eight bytes at a time).
  if (utf8_valid(raw))
    return raw;
  // Finds how long the valid beginning is, so that it can be copied in one piece; only the rest is
  // rebuilt character by character.
  std::size_t at = 0;
  while (at < raw.size()) {
    const std::size_t length = utf8_char_length(raw, at);
    if (length == 0)
      break;
    at += length;
  }
  scratch.assign(raw.substr(0, at));
  while (at < raw.size()) {
    const std::size_t length = utf8_char_length(raw, at);
    // Each invalid byte gets its own replacement. "a", 0xFF, 0xFE, "b" becomes "a", two U+FFFD and
    // "b", growing from 4 bytes to 8.
    if (length == 0) {
      scratch += "\xEF\xBF\xBD";
      ++at;
    } else {
      scratch.append(raw.substr(at, length));
      at += length;
    }
  }
  // The result is a view of `scratch` here and of `raw` on the early return, so it lasts only
  // until either of them changes.
  return scratch;
}

// Cancels a transfer that stays silent past its limit. One timer re-arms itself to the latest deadline, so a busy
// stream costs a clock read per chunk, not a timer.
class IdleWatchdog {
public:
  explicit IdleWatchdog(CancellationToken transfer) : shared_(std::make_shared<Shared>()) {
    shared_->transfer = std::move(transfer);
  }
  IdleWatchdog(const IdleWatchdog&) = delete;
  IdleWatchdog& operator=(const IdleWatchdog&) = delete;
  // Disarming under the lock matters as well as cancelling: a timer callback that is already
  // running and waits for the mutex then finds `armed` false and leaves the transfer alone.
  ~IdleWatchdog() {
    std::lock_guard lock(shared_->mutex);
    shared_->armed = false;
    if (shared_->timer)
      shared_->timer->cancel();
  }

  // Usually moves only the deadline. With a limit of 30 s, arming at 0 s sets a timer for 30 s; a
  // chunk at 20 s moves the deadline to 50 s, and the timer going off at 30 s finds 20 s left and
  // schedules itself for those.
  void arm(std::chrono::milliseconds limit) {
    std::lock_guard lock(shared_->mutex);
    shared_->deadline = Clock::now() + limit;
    shared_->limit = limit;
    shared_->armed = true;
    // At most one timer is pending; the one already running picks up the new deadline when it goes
    // off.
    if (!shared_->timer_pending)
      schedule(shared_, limit);
  }

  // Tells the watchdog's cancelling apart from the run's, since both reach the reader as the same
  // exception.
  bool fired() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->fired;
  }
  std::chrono::milliseconds limit() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->limit;
  }

private:
  // Lives apart from the watchdog so that a late timer callback can still take the mutex. After
  // construction the fields are read and written under it.
  struct Shared {
    std::mutex mutex;
    CancellationToken transfer;
    std::optional<CancellationToken> timer;
    Clock::time_point deadline;
    std::chrono::milliseconds limit{0};
    bool armed = false;
    bool timer_pending = false;
    // Stays set once the limit was passed; the callback does nothing from then on.
    bool fired = false;
  };

  // Called with the mutex held.
  static void schedule(const std::shared_ptr<Shared>& shared, Clock::duration delay) {
    shared->timer_pending = true;
    // The callback holds a weak pointer, so a pending timer does not keep the state alive and does
    // nothing once the watchdog is gone.
    shared->timer = Runtime::global().run_after(delay, [weak = std::weak_ptr<Shared>(shared)] {
      auto shared = weak.lock();
      if (!shared)
        return;
      std::lock_guard lock(shared->mutex);
      // Cleared before any return, otherwise a later arming would believe that a timer is still
      // running and start none.
      shared->timer_pending = false;
      if (!shared->armed || shared->fired)
        return;
      const auto now = Clock::now();
      // The deadline moved while the timer ran, so data has come in; wait only for what remains.
      if (now < shared->deadline) {
        schedule(shared, shared->deadline - now);
        return;
      }
      // Set before the transfer is cancelled, so that the thread woken by the cancelling finds the
      // reason already recorded.
      shared->fired = true;
      shared->transfer.cancel();
    });
  }

  std::shared_ptr<Shared> shared_;
};

// When a name comes more than once, the later value replaces the earlier one.
std::map<std::string, std::string> header_map(const http::Headers& headers) {
  std::map<std::string, std::string> map;
  for (const auto& header : headers) {
    const bool printable = std::all_of(header.value.begin(), header.value.end(), [](char c) {
      const auto byte = static_cast<unsigned char>(c);
      return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
    });
    // The name is kept even when the value cannot be shown, so a reader still sees that the header
    // came.
    map[header.name] = printable ? header.value : std::string();
  }
  return map;
}

// An optional "+" and then decimal digits only.
std::optional<std::uint64_t> retry_after(const http::Headers& headers) {
  auto value = http::find_header(headers, "retry-after");
  if (!value)
    return std::nullopt;
  std::string_view text = *value;
  if (text.starts_with('+'))
    text.remove_prefix(1);
  // Nineteen digits always fit in 64 bits, so the sum below cannot overflow. "+120" gives 120; a
  // date, a negative number or a lone "+" gives nothing.
  if (text.empty() || text.size() > 19 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t seconds = 0;
  for (const char c : text)
    seconds = seconds * 10 + static_cast<std::uint64_t>(c - '0');
  return seconds;
}

// The kind is judged from the text alone, so whoever builds an error text has to keep the
// provider's code in it for the rate limit to be recognised.
ResponseFailureKind stream_error_kind(std::string_view text) {
  return text.find("rate_limit_exceeded") != std::string_view::npos ? ResponseFailureKind::rate_limit
                                                                    : ResponseFailureKind::stream_error;
}

// The run's status line.
void emit_status(const response_handler::EventEmitter& emitter, std::string_view message_id, std::string message) {
  emitter.emit(response_handler::AgentEvent{
      response_handler::agent_event::Status{.message_id = std::string(message_id), .message = std::move(message)}});
}

// Ends the reading of an answer past one of its limits.
void stop_too_large(const ResponseStreamContext& context, ResponseOutcome& outcome, std::string text) {
  // The same text goes to the log, the status line, the stream error and the failure, and it
  // replaces any failure set before.
  logger::error(kOrchestratorLogTarget, "[Stream] {} ({} bytes received)", text, outcome.bytes_received);
  emit_status(context.emitter, context.message_id, text);
  outcome.stream_error = text;
  outcome.failure = ResponseFailure{ResponseFailureKind::too_large, std::move(text)};
}

std::string json_text(const json& value) {
  // Invalid UTF-8 inside a string is replaced; with the library's default handling the dump would
  // throw.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A call of a whole body: an id or a name of another kind than text is empty.
ToolCall body_tool_call(const json* id, const json* name, json arguments) {
  // The arguments keep the JSON kind they came in, text or object; nothing is converted here.
  const auto text = [](const json* value) {
    return value && value->is_string() ? value->get<std::string>() : std::string();
  };
  return ToolCall{text(id), text(name), std::move(arguments)};
}

// One attempt's reading, with everything the line handlers share.
class Reader {
public:
  // Keeps references to the dialect, the context and the outcome, so all three must outlive the
  // reader. The status clock starts at the request, so the first streaming status can be due as
  // soon as the first line.
  Reader(const ProviderDialect& dialect, const ResponseStreamContext& context, ResponseOutcome& outcome)
      : dialect_(dialect), context_(context),
        outcome_(outcome), parse_context_{context.emitter, context.message_id, context.turn, context.request_start},
        last_status_(context.request_start) {}

  // False when the reading ends at this line (the end, a stream error, or the answer's text past its limit).
  bool handle_raw_line(std::string_view raw) {
    // Trimming also takes off a carriage return, so the end marker can be compared exactly. The
    // blank lines that separate events are passed over here.
    const std::string_view line = trim_ascii_space(decode_line(raw, scratch_));
    if (line.empty())
      return true;
    bool keep_reading = true;
    {
      // Without a progress mutex the lock stays empty. With one, it covers the handling of this
      // one line, so another thread that takes it sees the state between lines and not in the
      // middle of a change.
      std::unique_lock<std::mutex> lock;
      if (context_.progress_mutex)
        lock = std::unique_lock(*context_.progress_mutex);
      // The line's events queue without waiting for the output's reader: the caller waited for room before the lock.
      const OutputBacklog::NoWait no_wait;
      keep_reading = handle_line(line);
    }
    // Runs after the lock and the no-wait scope have ended, and also when this line ended the
    // reading, so an id brought by the last line is still announced.
    announce_response_id();
    // The limits are checked only while the reading goes on: a line that ended or failed the
    // answer keeps its own result.
    if (keep_reading && text_size() > kAnswerTextLimit) {
      stop_too_large(context_, outcome_, answer_text_too_large_text());
      return false;
    }
    if (keep_reading && tool_call_count() > kAnswerToolCallLimit) {
      stop_too_large(context_, outcome_, too_many_tool_calls_text());
      return false;
    }
    return keep_reading;
  }

  void fail_stream(ResponseFailureKind kind, std::string text) {
    outcome_.stream_error = text;
    outcome_.failure = ResponseFailure{kind, std::move(text)};
  }

  // A failure event of the Interactions dialect, kept in case the stream then ends without completing.
  const std::optional<std::string>& interactions_error() const { return interactions_error_; }

private:
  // Returns false when the answer is over, well or badly; the outcome tells which. The common
  // parser sees the line first, and only what it leaves goes to the dialect's own handler.
  bool handle_line(std::string_view line) {
    StreamState& state = outcome_.state;
    const bool chat = dialect_.dialect == Dialect::chat_completions;
    // Responses accepts this marker too; Interactions does not and waits for its own completion
    // event.
    if (dialect_.dialect != Dialect::interactions && (line == "data: [DONE]" || line == "data:[DONE]")) {
      outcome_.end_seen = true;
      return false;
    }
    // The chat flag tells the parser whether to treat the line as a chat chunk.
    auto handled = stream_parser::UnifiedStreamParser::parse_line(line, parse_context_, chat, state, context_.billing);
    if (!handled) {
      const std::string& error = handled.error().message;
      logger::error(kOrchestratorLogTarget, "[Stream] SSE line parse error: {}", error);
      logger::error(kOrchestratorLogTarget, "[Stream] Raw line that failed to parse: \"{}\"", line);
      fail_stream(stream_error_kind(error), error);
      return false;
    }
    // The parser has dealt with the line completely; nothing is left for the dialect.
    if (*handled)
      return true;
    // Other fields of an event stream, such as "event:" lines, carry nothing that is read here.
    if (!line.starts_with("data: "))
      return true;
    // Drops the six characters of "data: ".
    const std::string_view data = line.substr(6);

    switch (dialect_.dialect) {
    case Dialect::chat_completions:
      // The parser has recorded and read the chunk; only the status remains, and only a JSON chunk earns it.
      if (status_due() && morvane::json::parse(data))
        emit_streaming_status();
      progress();
      return true;
    case Dialect::responses:
      return handle_responses(data);
    case Dialect::interactions:
      return handle_interactions(data);
    }
    return true;
  }

  // The parser updates the state first; the checks after it then decide from the state and the
  // event's type whether the answer is over.
  bool handle_responses(std::string_view data) {
    StreamState& state = outcome_.state;
    auto parsed = stream_parser::parse_responses_sse_line(data, parse_context_, state);
    if (!parsed) {
      const std::string& error = parsed.error().message;
      logger::error(kOrchestratorLogTarget, "[Stream] Responses API SSE error: {}", error);
      fail_stream(stream_error_kind(error), error);
      return false;
    }
    progress();
    if (status_due())
      emit_streaming_status();
    // An answer stopped at the output token limit ends here too, whole as far as it goes.
    if (state.cut_at_token_limit) {
      // Marking the end keeps the shortened answer from being judged as interrupted later.
      outcome_.end_seen = true;
      outcome_.usage_seen = state.usage.has_value();
      return false;
    }
    // The completion event ends the answer; it is read a second time only when its name appears in the line.
    if (data.find("response.completed") != std::string_view::npos) {
      // The search is only a cheap filter. Answer text that quotes "response.completed" passes it
      // too, but its event has another type, so the reading goes on.
      if (auto value = morvane::json::parse(data); value && value->is_object()) {
        if (const std::string* type = string_member(*value, "type"); type && *type == "response.completed") {
          outcome_.end_seen = true;
          if (const json* response = find_member(*value, "response")) {
            if (const json* usage = find_member(*response, "usage"); usage && usage->is_object())
              outcome_.usage_seen = true;
          }
          return false;
        }
      }
    }
    return true;
  }

  // Parses the line itself, records a slimmed copy for the diagnostics and then hands the event to
  // the state. A line that is not JSON is passed over without a failure.
  bool handle_interactions(std::string_view data) {
    StreamState& state = outcome_.state;
    auto value = morvane::json::parse(data);
    if (!value)
      return true;
    bool thought_signature = false;
    if (value->is_object()) {
      // Signatures are removed before the chunk is recorded, and a delta that is nothing but a
      // signature is not recorded at all. The event read further down comes from this same changed
      // value.
      if (auto delta = value->find("delta"); delta != value->end() && delta->is_object()) {
        delta->erase("signature");
        const std::string* type = string_member(*delta, "type");
        thought_signature = type && *type == "thought_signature";
      }
    }
    if (!thought_signature && state.raw_chunks)
      state.raw_chunks->push(stream_parser::slim_gemini_chunk(*value));
    if (status_due())
      emit_streaming_status();

    const std::string* event_type = string_member(*value, "event_type");
    // Does not end the reading. The text is used only if the stream stops without completing: code
    // "busy" with message "try later" is kept as "Stream Error (busy): try later", and a later
    // error event replaces it.
    if (event_type && *event_type == "error") {
      const json* error = find_member(*value, "error");
      const std::string* code = error ? string_member(*error, "code") : nullptr;
      const std::string* message = error ? string_member(*error, "message") : nullptr;
      interactions_error_ = fmt::format("Stream Error ({}): {}", code ? *code : "unknown", message ? *message : "");
    }
    // An event that does not fit the known shapes is skipped, yet its type is still checked below
    // for the end.
    if (auto event = morvane::json::read_value<response_handler::SseEvent>(*value)) {
      response_handler::handle_sse_event(*event, parse_context_, state);
      progress();
    }
    // Comes after the event was handled, so that whatever the completion event carries reaches the
    // state before the reading stops.
    if (event_type && *event_type == "interaction.completed") {
      outcome_.end_seen = true;
      if (const json* interaction = find_member(*value, "interaction")) {
        if (const json* usage = find_member(*interaction, "usage"); usage && usage->is_object())
          outcome_.usage_seen = true;
        // An interaction that ends "incomplete" stopped at its output token limit.
        if (const std::string* status = string_member(*interaction, "status"); status && *status == "incomplete")
          state.cut_at_token_limit = true;
      }
      return false;
    }
    return true;
  }

  bool status_due() const { return Clock::now() - last_status_ > kStatusInterval; }

  // The seconds shown count from the start of the iteration, not of the request. Sending the line
  // restarts the interval.
  void emit_streaming_status() {
    emit_status(context_.emitter, context_.message_id,
                fmt::format("Turn {}... (streaming, {}s)", context_.turn, elapsed_seconds(context_.iteration_start)));
    last_status_ = Clock::now();
  }

  // Runs inside the handling of a line, so the progress mutex, if there is one, is held: the
  // callback must not lock it again.
  void progress() {
    if (context_.on_progress)
      context_.on_progress(outcome_.state);
  }

  // The text the answer has brought so far: answer and reasoning text, and the arguments of the tool calls being
  // assembled.
  std::size_t text_size() const {
    // Counted in bytes and added up afresh after each line: 100 of text, 40 of reasoning and 25 of
    // arguments make 165.
    const StreamState& state = outcome_.state;
    std::size_t size = state.text.size() + state.thinking.size();
    for (const auto& [index, call] : state.tool_calls)
      size += call.arguments.size();
    for (const auto& [index, call] : state.pending_function_calls)
      size += call.arguments.size();
    return size;
  }

  // The tool calls the answer has asked for so far, whatever its dialect assembles them in.
  std::size_t tool_call_count() const {
    const StreamState& state = outcome_.state;
    return state.tool_calls.size() + state.pending_function_calls.size() + state.function_calls.size();
  }

  // Sends the provider's id at most once per attempt, and only for a stateful dialect.
  void announce_response_id() {
    if (announced_ || !dialect_.is_stateful)
      return;
    const auto& id = outcome_.state.response_id;
    // An id that is empty or made here with "local_" does not use up the one announcement; a real
    // id on a later line can still be sent.
    if (!id || id->empty() || id->starts_with("local_"))
      return;
    announced_ = true;
    context_.emitter.emit(response_handler::agent_event::InteractionAnnounced{context_.message_id, *id});
  }

  const ProviderDialect& dialect_;
  const ResponseStreamContext& context_;
  ResponseOutcome& outcome_;
  // Built once and handed to the parsers with each line.
  StreamContext parse_context_;
  Clock::time_point last_status_;
  // Holds a line that needed repair. The line being handled may be a view of it, so it must not
  // change until that line is done.
  std::string scratch_;
  bool announced_ = false;
  std::optional<std::string> interactions_error_;
};

// The tool calls assembled by index, in index order.
void collect_indexed_tool_calls(ResponseOutcome& outcome) {
  // Copies the entries, so the stream state keeps its own.
  for (auto& [index, entry] : outcome.state.tool_calls)
    outcome.tool_calls.push_back(ToolCall{entry.id, entry.name, entry.arguments});
}

// Fills the same state that a streamed answer would, from the first choice only. A missing or
// misshapen part adds nothing.
void read_chat_body(const json& body, ResponseOutcome& outcome) {
  StreamState& state = outcome.state;
  const json* choices = find_member(body, "choices");
  const json* message =
      choices && choices->is_array() && !choices->empty() ? find_member(choices->front(), "message") : nullptr;
  if (message) {
    if (const std::string* content = string_member(*message, "content"))
      state.text += *content;
    if (const std::string* refusal = string_member(*message, "refusal"); refusal && !refusal->empty()) {
      // A refusal is shown as ordinary answer text and marked, so later code can tell the two
      // apart.
      state.text += *refusal;
      state.refusal = true;
    }
    if (const std::string* reason = string_member(choices->front(), "finish_reason"); reason && *reason == "length")
      state.cut_at_token_limit = true;
    // Each of these keys that holds text is appended in this order; they are not alternatives.
    for (const std::string_view key : {"reasoning_content", "thinking", "reasoning"})
      if (const std::string* reasoning = string_member(*message, key); reasoning && !reasoning->empty())
        state.thinking += *reasoning;
    if (const json* calls = find_member(*message, "tool_calls"); calls && calls->is_array()) {
      for (const json& call : *calls) {
        const json* function = find_member(call, "function");
        const json* id = find_member(call, "id");
        const json* name = function ? find_member(*function, "name") : nullptr;
        const json* arguments = function ? find_member(*function, "arguments") : nullptr;
        // A call without arguments is kept, with null in their place.
        outcome.tool_calls.push_back(body_tool_call(id, name, arguments ? *arguments : json(nullptr)));
      }
    }
  }
  if (const json* usage = find_member(body, "usage")) {
    outcome.usage_seen = true;
    if (auto prompt = non_negative(find_member(*usage, "prompt_tokens")))
      state.last_prompt_tokens = static_cast<std::uint32_t>(*prompt);
  }
}

// Walks the output items in order: function calls become tool calls and message parts become text,
// while other item types are passed over.
void read_responses_body(const json& body, const ResponseStreamContext& context, ResponseOutcome& outcome) {
  StreamState& state = outcome.state;
  if (const std::string* id = string_member(body, "id"))
    state.response_id = *id;
  if (const json* output = find_member(body, "output"); output && output->is_array()) {
    for (const json& item : *output) {
      const std::string* type = string_member(item, "type");
      if (!type)
        continue;
      if (*type == "function_call") {
        const json* call_id = find_member(item, "call_id");
        const json* name = find_member(item, "name");
        const json* arguments = find_member(item, "arguments");
        outcome.tool_calls.push_back(body_tool_call(call_id, name, arguments ? *arguments : json("{}")));
      } else if (*type == "message") {
        if (const json* content = find_member(item, "content"); content && content->is_array()) {
          for (const json& part : *content) {
            // A part's text is taken first; its refusal is read only when it has no text.
            if (const std::string* text = string_member(part, "text")) {
              state.text += *text;
            } else if (const std::string* refusal = string_member(part, "refusal")) {
              state.text += *refusal;
              state.refusal = true;
            }
          }
        }
      }
    }
  }
  if (const json* details = find_member(body, "incomplete_details")) {
    if (const std::string* reason = string_member(*details, "reason"); reason && *reason == "max_output_tokens")
      state.cut_at_token_limit = true;
  }
  if (const json* usage = find_member(body, "usage"); usage && usage->is_object()) {
    outcome.usage_seen = true;
    // A missing count becomes 0 and a large one keeps its low 32 bits.
    const auto low = [](std::optional<std::uint64_t> value) { return static_cast<std::uint32_t>(value.value_or(0)); };
    const auto input = non_negative(find_member(*usage, "input_tokens"));
    const auto output = non_negative(find_member(*usage, "output_tokens"));
    const json* output_details = find_member(*usage, "output_tokens_details");
    const json* input_details = find_member(*usage, "input_tokens_details");
    const auto reasoning =
        output_details ? non_negative(find_member(*output_details, "reasoning_tokens")) : std::nullopt;
    const auto cached = input_details ? non_negative(find_member(*input_details, "cached_tokens")) : std::nullopt;
    // These two stay empty when the provider did not report them, so the event can tell "not
    // reported" from zero.
    std::optional<std::uint32_t> thought, cached_count;
    if (reasoning)
      thought = low(reasoning);
    if (cached)
      cached_count = low(cached);
    const std::uint32_t total = low(non_negative(find_member(*usage, "total_tokens")));
    response_handler::agent_event::Usage figures{
        .message_id = context.message_id,
        .prompt_tokens = low(input),
        .candidates_tokens = stream_parser::answer_tokens(low(input), low(output), total, thought),
        .total_tokens = total,
        .thought_tokens = thought,
        .cached_tokens = cached_count};
    // The state gets its copy first, because the next line moves the figures into the event. The
    // totals later use this copy instead of looking the usage up.
    state.usage = figures;
    context.emitter.emit(response_handler::AgentEvent{std::move(figures)});
    state.last_prompt_tokens = low(input);
  }
}

// Records the body for the diagnostics, reads it by dialect unless it reports an error, and leaves
// the tool calls in the outcome's list.
void read_whole_body(const std::string& text, const ProviderDialect& dialect, const ResponseStreamContext& context,
                     ResponseOutcome& outcome) {
  auto parsed = morvane::json::parse(text);
  // A body that does not parse is an answer without content.
  json body = parsed ? std::move(*parsed) : json(nullptr);
  bool failed = false;
  if (const json* error = find_member(body, "error")) {
    const json* code = find_member(*error, "code");
    const std::string* message = string_member(*error, "message");
    // A code that is not text is written as JSON: 429 with the message "busy" gives "Server error
    // in response [429]: busy".
    const std::string code_text = !code || code->is_null() ? "unknown"
                                  : code->is_string()      ? code->get<std::string>()
                                                           : json_text(*code);
    const std::string message_text = message ? *message : "Unknown error";
    logger::error(kOrchestratorLogTarget, "[Stream] Non-streaming response error: code={}, message={}", code_text,
                  message_text);
    std::string stream_error = fmt::format("Server error in response [{}]: {}", code_text, message_text);
    outcome.stream_error = stream_error;
    outcome.failure = ResponseFailure{stream_error_kind(stream_error), std::move(stream_error)};
    failed = true;
  }
  // Recorded after a failure as well, so the diagnostics show what the server sent.
  if (outcome.state.raw_chunks)
    outcome.state.raw_chunks->push(body);
  if (!failed) {
    if (dialect.dialect == Dialect::chat_completions)
      read_chat_body(body, outcome);
    else if (dialect.dialect == Dialect::responses)
      read_responses_body(body, context, outcome);
  }
  // This is how an Interactions body is read, since the branches above cover only the other two
  // dialects. The attempt is made for each body, and one of another shape is skipped.
  if (auto interaction = morvane::json::read_value<response_handler::InteractionDef>(body)) {
    const StreamContext parse_context{context.emitter, context.message_id, context.turn, context.request_start};
    if (interaction->usage)
      outcome.usage_seen = true;
    response_handler::handle_rest_interaction(*interaction, parse_context, outcome.state);
  }
  // The calls are moved out and the list is cleared, so none stays behind half-empty to be counted
  // or collected again.
  for (auto& call : outcome.state.function_calls)
    outcome.tool_calls.push_back(std::move(call));
  outcome.state.function_calls.clear();
}

// The end of an answer that did not fail on the way: empty, cut short, or usable.
void classify(const ProviderDialect& dialect, const ResponseStreamContext& context, const Reader* reader,
              ResponseOutcome& outcome) {
  // The first failure stands; no calls are gathered for an answer that has already failed.
  if (outcome.failure)
    return;
  if (!outcome.non_streamed) {
    // Interactions finishes its calls one by one in a list, while the other dialects build them up
    // by index. Either way they must be gathered before the emptiness check, which looks only at
    // the gathered calls.
    if (dialect.dialect == Dialect::interactions) {
      for (auto& call : outcome.state.function_calls)
        outcome.tool_calls.push_back(std::move(call));
      outcome.state.function_calls.clear();
    } else {
      collect_indexed_tool_calls(outcome);
    }
    // For chat completions a known prompt token count is the sign that usage was reported.
    if (dialect.dialect == Dialect::chat_completions && outcome.state.last_prompt_tokens)
      outcome.usage_seen = true;
    if (!outcome.end_seen) {
      // An answer whose end never came may be missing any part of itself: it is not used.
      std::string text =
          reader && reader->interactions_error()
              ? *reader->interactions_error()
              : fmt::format("Stream ended before completion ({} bytes received)", outcome.bytes_received);
      // A kept provider error explains the cut better than the byte count, and a rate-limit code
      // in its text still makes it a rate-limit failure.
      const auto kind =
          reader && reader->interactions_error() ? stream_error_kind(text) : ResponseFailureKind::interrupted;
      logger::error(kOrchestratorLogTarget, "[Stream] {}", text);
      outcome.stream_error = text;
      outcome.failure = ResponseFailure{kind, std::move(text)};
      return;
    }
    // Usage alone is enough to keep an answer from counting as empty.
    if (!outcome.has_content() && !outcome.usage_seen) {
      outcome.failure = ResponseFailure{ResponseFailureKind::empty, "Empty response"};
      return;
    }
  } else if (dialect.dialect == Dialect::chat_completions && outcome.state.last_prompt_tokens) {
    outcome.usage_seen = true;
  }
  // Without state on the provider's side its id is of no use, so a local one from the clock
  // replaces it, for example "local_1700000000000". The lower bound keeps a clock set before 1970
  // from giving a negative number.
  if (!dialect.is_stateful)
    outcome.state.response_id =
        fmt::format("local_{}", std::max<std::int64_t>(0, static_cast<std::int64_t>(morvane::time::unix_millis())));
  // The end mark is set only by the streamed reading, so a whole body sends no such status.
  if (outcome.end_seen)
    emit_status(context.emitter, context.message_id, fmt::format("Turn {}... Streaming complete", context.turn));
}

// Before the request goes out: its payload kept in the record, the pre-request diagnostics and the status.
void announce_request(const ProviderRequest& request, const ProviderDialect& dialect, RequestRecord& record,
                      const ResponseStreamContext& context) {
  // Stored before anything is sent, so that an attempt ending at any later point can be reported
  // with its payload.
  record.set_request_payload(request.body);
  // Turn 3 is step 2; turn 0 stays at 0 and does not wrap below it.
  const DiagnosticsContext diagnostics{.message_id = context.message_id,
                                       .step = context.turn == 0 ? 0 : context.turn - 1,
                                       .request_url = request.url,
                                       .merge_chunks = dialect.dialect == Dialect::chat_completions,
                                       .billing = context.billing};
  context.emitter.emit(pre_request_diagnostics(diagnostics, request.body, context.model, dialect));
  emit_status(context.emitter, context.message_id, fmt::format("Turn {}... Connecting to API", context.turn));
}

http::Request http_request_of(const ProviderRequest& request, const StreamTimeouts& timeouts) {
  http::Request http_request;
  http_request.method = "POST";
  http_request.url = request.url;
  http_request.headers = request.headers;
  // A body already written as text goes out exactly as it is; otherwise the JSON is written out
  // here.
  http_request.body = request.body_text ? *request.body_text : json_text(request.body);
  // A stream may run under a different whole-request limit than a single body, so the choice
  // follows the request's own stream flag.
  http_request.timeout = request.stream ? timeouts.streamed_request : timeouts.plain_request;
  // The body is read as lines, whatever the chunks it came in.
  http_request.join_chunks = true;
  // The transfer itself stops there, however slowly this thread reads what has come.
  http_request.body_limit = kAnswerByteLimit;
  return http_request;
}

// A status outside 2xx: its body and Retry-After are kept for the decision on the failure.
void read_refusal(const http::Head& head, http::Stream& stream, ResponseOutcome& outcome) {
  outcome.retry_after_seconds = retry_after(head.headers);
  auto body = stream.read_body();
  // A body that could not be read leaves the text empty, and the status alone then decides the
  // kind.
  outcome.error_body = body ? std::move(*body) : std::string();
  // Needs both a 4xx status and the code in the body: 400 with it is a context-length failure,
  // while 500 with the same body stays a plain status failure.
  const bool context_length = head.status >= 400 && head.status <= 499 &&
                              outcome.error_body.find("context_length_exceeded") != std::string::npos;
  outcome.failure =
      ResponseFailure{context_length ? ResponseFailureKind::context_length : ResponseFailureKind::http_status,
                      fmt::format("HTTP {}", head.status)};
}

// An answer asked for without streaming: one body, read whole.
void read_plain_answer(http::Stream& stream, const ProviderDialect& dialect, const ResponseStreamContext& context,
                       ResponseOutcome& outcome) {
  auto body = stream.read_body();
  // Checked before the body is parsed: a cut body would most likely not parse and would then pass
  // for an answer without content.
  if (body && stream.truncated()) {
    stop_too_large(context, outcome, answer_too_large_text());
  } else if (!body) {
    std::string text = fmt::format("Transport error during streaming: {}", body.error().message);
    logger::error(kOrchestratorLogTarget, "[Stream] {}", text);
    outcome.stream_error = text;
    outcome.failure = ResponseFailure{ResponseFailureKind::transport, std::move(text)};
  } else {
    read_whole_body(*body, dialect, context, outcome);
    // Comes before the final judgement, which leaves a failure set here in place.
    if (outcome.tool_calls.size() > kAnswerToolCallLimit)
      stop_too_large(context, outcome, too_many_tool_calls_text());
    classify(dialect, context, nullptr, outcome);
  }
}

// A streamed answer, read line by line as its chunks arrive until it ends, fails, grows past a limit or stays
// silent past the watchdog's limit.
class StreamedAnswer {
public:
  // Everything but the reader and the splitter is held by reference and must outlive this object.
  StreamedAnswer(http::Stream& stream, IdleWatchdog& watchdog, const CancellationToken& token,
                 const ProviderDialect& dialect, const ResponseStreamContext& context, ResponseOutcome& outcome)
      : stream_(stream), watchdog_(watchdog), token_(token), context_(context), outcome_(outcome),
        reader_(dialect, context, outcome) {}

  void read() {
    emit_status(context_.emitter, context_.message_id,
                fmt::format("Turn {}... Waiting for stream response", context_.turn));
    // The wait for the first bytes has its own limit; each chunk then switches to the limit
    // between chunks.
    watchdog_.arm(context_.timeouts.first_byte);
    // The chunks are read where they arrive, on the HTTP client's thread while this one waits: a paced answer then
    // wakes one thread per chunk instead of two.
    std::optional<http::End> end;
    // Two things can cancel the transfer: the run's token, its parent, and the watchdog. A stopped
    // run is passed on as an exception even if the watchdog fired as well; silence alone becomes a
    // failure in the outcome.
    try {
      end = stream_.consume([this](const http::BodyChunk& chunk) { return take_chunk(chunk); });
    } catch (const Cancelled&) {
      // Only the watchdog's own cancelling, for the answer's silence, ends the reading here.
      if (token_.cancelled() || !watchdog_.fired())
        throw;
      stop_idle();
      return;
    }
    if (end)
      take_end(*end);
  }

  const Reader& reader() const { return reader_; }

private:
  void stop_idle() {
    // Given in seconds with fractions, so 1500 ms is shown as 1.5.
    const auto limit = std::chrono::duration<double>(watchdog_.limit()).count();
    logger::error(kOrchestratorLogTarget,
                  "[Stream] Read timeout ({}s) — no data received for {} bytes. Aborting idle stream.", limit,
                  outcome_.bytes_received);
    std::string text = fmt::format(
        "Stream read timeout: server returned 200 but sent no data for {}s. The model may be overloaded on the "
        "flex tier.",
        limit);
    emit_status(context_.emitter, context_.message_id, text);
    reader_.fail_stream(ResponseFailureKind::idle_timeout, std::move(text));
  }

  // False when the reading ends with this chunk.
  bool take_chunk(const http::BodyChunk& chunk) {
    // Taken once, from the first chunk.
    if (!outcome_.first_byte_ms)
      outcome_.first_byte_ms = elapsed_ms(context_.request_start);
    outcome_.bytes_received += chunk.bytes.size();
    // Each chunk pushes the deadline back before its lines are handled.
    watchdog_.arm(context_.timeouts.between_chunks);
    bool event_too_large = false;
    // The callback runs once for each complete line; returning false stops the splitter, and the
    // transfer after it.
    const bool reading = splitter_.push_each(chunk.bytes, [&](std::string_view line) {
      // Room in the output is waited for before the live state's lock is taken (the ticker and the HTTP client's
      // I/O thread take it); the I/O thread itself never waits here.
      OutputBacklog::wait_for_room(token_);
      // A stopped run hands on nothing more: each piece is checked before it goes out, and whatever had arrived for
      // the run beyond it is dropped with the transfer.
      token_.check();
      // An oversized line is not handed to the reader; the flag carries the reason out of the
      // callback.
      event_too_large = line.size() > kEventByteLimit;
      return !event_too_large && reader_.handle_raw_line(line);
    });
    // The unfinished line is measured too, otherwise a line that never ends would grow in memory
    // without being checked.
    if (event_too_large || splitter_.pending_size() > kEventByteLimit) {
      stop_too_large(context_, outcome_, event_too_large_text());
      return false;
    }
    return reading;
  }

  // Reads the end in order of weight: cut at the byte limit, broken off, or finished. Only a
  // finished body has its last unterminated line handled.
  void take_end(const http::End& end) {
    if (end.truncated) {
      stop_too_large(context_, outcome_, answer_too_large_text());
    } else if (end.failure) {
      // After a broken transfer the leftover piece may be half an event, so it is only logged, at
      // most its first 2000 bytes.
      const std::string buffer = splitter_.finish().value_or(std::string());
      logger::error(kOrchestratorLogTarget, "[Stream] Transport error during streaming: {}", end.failure->message);
      logger::error(kOrchestratorLogTarget, "[Stream] Accumulated buffer at time of error ({} bytes): \"{}\"",
                    buffer.size(), std::string_view(buffer).substr(0, 2000));
      reader_.fail_stream(ResponseFailureKind::transport,
                          fmt::format("Transport error during streaming: {}", end.failure->message));
    } else if (auto tail = splitter_.finish()) {
      // A body that ends without a final line feed still ends with a line.
      OutputBacklog::wait_for_room(token_);
      token_.check();
      // The result can be ignored: no line follows, and the reader has already noted an end or a
      // failure in the outcome.
      reader_.handle_raw_line(*tail);
    }
  }

  http::Stream& stream_;
  IdleWatchdog& watchdog_;
  const CancellationToken& token_;
  const ResponseStreamContext& context_;
  ResponseOutcome& outcome_;
  Reader reader_;
  // Keeps the unfinished line between two chunks.
  http::LineSplitter splitter_;
};

} // namespace

// Throws when the run is cancelled while the body is being streamed; any other end comes back in
// the outcome.
ResponseOutcome stream_provider_response(http::Client& client, const ProviderRequest& request,
                                         const ProviderDialect& dialect, RequestRecord& record,
                                         const ResponseStreamContext& context, const CancellationToken& token) {
  ResponseOutcome outcome;
  outcome.request_start = context.request_start;
  outcome.non_streamed = !request.stream;
  // The state shares the record's list, so chunks become visible to the record's other holders as
  // they are parsed, not only at the end.
  outcome.state.raw_chunks = record.raw_chunks();
  announce_request(request, dialect, record, context);

  // The transfer runs under its own token so that an idle body can be dropped without cancelling the run.
  const CancellationToken transfer = token.child();
  IdleWatchdog watchdog(transfer);
  http::Stream stream = client.stream(http_request_of(request, context.timeouts), transfer);

  // The transfer opens with either a head or its end, so whatever is not an end is taken as a head
  // below.
  http::StreamEvent first = stream.receive();
  if (auto* end = std::get_if<http::End>(&first)) {
    // An end without a failure still means that no response came, so it gets a text of its own.
    const std::string text = end->failure ? end->failure->message : "the connection closed before a response";
    outcome.failure = ResponseFailure{ResponseFailureKind::network, text};
  } else {
    const auto& head = std::get<http::Head>(first);
    outcome.http_status = static_cast<std::uint16_t>(head.status);
    outcome.response_headers = header_map(head.headers);
    // Stored before the body is read, so that a report made during the reading already has the
    // headers.
    record.set_response_headers(outcome.response_headers);
    if (head.status < 200 || head.status > 299) {
      read_refusal(head, stream, outcome);
    } else if (!request.stream) {
      read_plain_answer(stream, dialect, context, outcome);
    } else {
      StreamedAnswer answer(stream, watchdog, token, dialect, context, outcome);
      answer.read();
      // Taken before the final judgement, so the time covers the reading alone.
      outcome.total_ms = elapsed_ms(context.request_start);
      // The judgement reads the error kept inside `answer`, so it has to happen before this block
      // ends; that is why this path returns by itself.
      classify(dialect, context, &answer.reader(), outcome);
      return outcome;
    }
  }
  outcome.total_ms = elapsed_ms(context.request_start);
  return outcome;
}

} // namespace morvane::commands::agent::orchestrator
