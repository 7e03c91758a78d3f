/*
 * Sends the summarizer's two kinds of model request, one for a batch of turns and one that merges
 * partial summaries, and repeats them until there is an answer, a refusal that ends the call, an
 * abort or no attempt left. Both calls build their body once and loop over run_attempt, which
 * sends one request, reads the event stream and answers one of three outcomes. The batch loop lets
 * retry_of judge the outcome and wait_to_retry do the waiting; the merge loop decides in place,
 * with its own fixed limit. The session supplies client, clock, cancellation token and abort flag,
 * and the flag is read at the top of each loop, before the next request.
 */
#include "llm/summarizer_request.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <thread>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "http/line_splitter.hpp"
#include "llm/answer_limits.hpp"
#include "llm/json_access.hpp"
#include "logging/log.hpp"
#include "providers/catalog.hpp"
#include "providers/wire.hpp"
#include "json/parse.hpp"

namespace morvane::commands::agent::context_window {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Ceiling in seconds for the growing backoff of both loops. In the batch loop it also caps a wait
// the server asked for: a hint of 120 becomes 15.
constexpr double kMaxWaitSeconds = 15.0;
// Shortest time between two progress reports of one attempt. Reports are made only when a body
// chunk arrives, so a silent stream reports nothing.
constexpr std::chrono::milliseconds kProgressInterval{500};
// These two limits are given to each single request, so a call with several attempts can last much
// longer than one of them.
constexpr std::chrono::seconds kBatchTimeout{600};
constexpr std::chrono::seconds kMergeTimeout{120};
// Counts the first request too: five attempts with at most four waits between them.
constexpr std::uint32_t kMergeAttempts = 5;

// Real time for sessions that bring no clock of their own. Sleeping goes through the token rather
// than the thread, so that a cancellation can reach a wait as well as a transfer.
class SteadyClock final : public SummarizerClock {
public:
  Clock::time_point now() override { return Clock::now(); }
  void sleep_for(std::chrono::milliseconds duration, const CancellationToken& token) override {
    token.sleep_for(duration);
  }
};

// Cuts to whole milliseconds. A clock that went backwards gives 0, since a negative count cast to
// unsigned would become a huge duration.
std::uint64_t millis_between(Clock::time_point from, Clock::time_point to) {
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
  return elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0;
}

// A header value in seconds: visible ASCII that parses whole as a decimal number. An HTTP date is not one.
std::optional<double> retry_after_header(const http::Headers& headers) {
  auto value = http::find_header(headers, "retry-after");
  if (!value)
    return std::nullopt;
  // A tab is let through because trimming follows; any other control or non-ASCII byte rejects the
  // whole value.
  for (unsigned char c : *value)
    if (c != '\t' && (c < 0x20 || c > 0x7e))
      return std::nullopt;
  std::string_view text = trim_ascii_space(*value);
  double seconds = 0.0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // The number must fill the whole text: "120" gives 120, "5 seconds" gives nothing. The finite
  // check is needed because from_chars also accepts "inf" and "nan". A negative number passes and
  // later becomes a wait of zero.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || !std::isfinite(seconds))
    return std::nullopt;
  return seconds;
}

// The request of one attempt: the body as sent, the key only when there is one, and the provider's own headers
// with "{chat_id}" standing for `label`.
http::Request summarizer_request(const SummarizerProvider& endpoint, const std::string& body, std::string_view label,
                                 std::chrono::seconds timeout) {
  http::Request request;
  request.method = "POST";
  request.url = endpoint.endpoint;
  request.body = body;
  request.timeout = timeout;
  request.body_limit = kAnswerByteLimit;
  request.headers.push_back({"Content-Type", "application/json"});
  if (!endpoint.api_key.empty())
    request.headers.push_back({"Authorization", "Bearer " + endpoint.api_key});
  if (const providers::ProviderDef* provider = providers::get_provider(endpoint.provider_id)) {
    for (const auto& [name, value] : provider->custom_headers) {
      std::string filled = value;
      constexpr std::string_view placeholder = "{chat_id}";
      // The search goes on behind the inserted label, so a label that itself contains the
      // placeholder is not filled again and the loop ends.
      for (auto at = filled.find(placeholder); at != std::string::npos; at = filled.find(placeholder, at)) {
        filled.replace(at, placeholder.size(), label);
        at += label.size();
      }
      request.headers.push_back({name, std::move(filled)});
    }
  }
  return request;
}

// What one attempt ended with.
struct TransportFailure {
  std::string text;
};
// An answer outside 200 to 299. The body is empty when it could not be read, so the status alone
// still decides about a retry.
struct StatusFailure {
  int status = 0;
  http::Headers headers;
  std::string body;
};
// A 2xx answer as far as it was read. When stream_error is set, the text may be a fragment and
// both loops discard it. Each attempt starts a new one, so text and usage of a failed attempt
// never mix into the next.
struct Streamed {
  http::Headers headers;
  std::string text;
  SummarizerUsage usage;
  std::vector<json> raw_chunks;
  std::optional<std::string> stream_error;
};
using AttemptOutcome = std::variant<TransportFailure, StatusFailure, Streamed>;

// Where and how often the attempt reports progress while the answer streams.
struct ProgressReport {
  std::string_view phase;
  std::uint64_t batch_index = 0;
  std::uint64_t batch_count = 1;
  // Elapsed times are measured from here.
  Clock::time_point since;
};

// Sends one request and, for a 2xx answer, reads the event stream line by line as it arrives.
AttemptOutcome run_attempt(http::Request request, const sse_utils::BillingInfo& billing, const ProgressReport& progress,
                           const SummarizerSession& session) {
  if (!session.client)
    return TransportFailure{"no HTTP client"};
  http::Stream stream = session.client->stream(std::move(request), session.token);
  // The first event must be the head or the end of the transfer; std::get below throws on anything
  // else.
  http::StreamEvent first = stream.receive();
  if (auto* end = std::get_if<http::End>(&first))
    return TransportFailure{end->failure ? end->failure->message : std::string("the transfer ended without a head")};
  auto& head = std::get<http::Head>(first);
  if (head.status < 200 || head.status > 299) {
    auto body = stream.read_body();
    return StatusFailure{head.status, std::move(head.headers), body ? std::move(*body) : std::string()};
  }

  Streamed streamed;
  streamed.headers = std::move(head.headers);
  http::LineSplitter splitter;
  auto feed = [&](std::string_view line) {
    // Bytes are turned into valid UTF-8 per complete line, not per chunk, so a character split
    // between two chunks is whole again before it is converted.
    process_sse_line(utf8_lossy(line), streamed.text, streamed.usage, streamed.raw_chunks, streamed.stream_error,
                     billing);
  };
  SummarizerClock& clock = session.time();
  // Starts at the attempt's own beginning, so the first report comes 500 ms into it at the
  // earliest, while the reported elapsed time counts from the start of the call and includes
  // earlier attempts.
  Clock::time_point last_progress = clock.now();
  for (;;) {
    http::StreamEvent event = stream.receive();
    if (auto* chunk = std::get_if<http::BodyChunk>(&event)) {
      bool event_too_large = false;
      splitter.push_each(chunk->bytes, [&](std::string_view line) {
        event_too_large = line.size() > kEventByteLimit;
        if (!event_too_large)
          feed(line);
        return !event_too_large;
      });
      // Two checks are needed: the flag catches an oversized line that is complete, the pending
      // size one whose end has not arrived yet. Without the second, a stream with no line break
      // would keep growing in the splitter.
      if (event_too_large || splitter.pending_size() > kEventByteLimit) {
        streamed.stream_error = event_too_large_text();
        return streamed;
      }
      const Clock::time_point now = clock.now();
      if (now - last_progress >= kProgressInterval) {
        last_progress = now;
        emit_summarization_progress(session.emitter, session.message_id, session.chat_id, progress.phase,
                                    progress.batch_index, progress.batch_count, streamed.text.size(),
                                    millis_between(progress.since, now));
      }
      continue;
    }
    // Truncation is tested before failure, so an answer cut at the byte limit is named as such
    // even if the end also carries a failure. An end with neither is the normal finish and leaves
    // stream_error as the lines set it.
    if (auto* end = std::get_if<http::End>(&event); end && end->truncated)
      streamed.stream_error = answer_too_large_text();
    else if (end && end->failure)
      streamed.stream_error = "Failed to read SSE stream: " + end->failure->message;
    break;
  }
  // The last line may arrive without a line break. It is fed here, or its event would be lost; a
  // rest of mere white space is skipped.
  if (auto rest = splitter.finish(); rest && !trim_ascii_space(*rest).empty())
    feed(*rest);
  return streamed;
}

// The wait is lengthened by retry_sleep when it has a fraction: 1.5 seconds becomes 1750 ms.
void sleep_seconds(const SummarizerSession& session, double seconds) {
  session.time().sleep_for(retry_sleep(seconds), session.token);
}

// Whole seconds of a wait, the fraction cut off.
void sleep_whole_seconds(const SummarizerSession& session, double seconds) {
  session.time().sleep_for(std::chrono::seconds(seconds > 0 ? static_cast<std::int64_t>(seconds) : 0), session.token);
}

// Why a batch request is sent again: how the log and the status line name what went wrong, and the wait and
// backoff factor a refusing server asked for.
struct BatchRetry {
  std::string logged;
  std::string shown;
  std::optional<std::string> detail; // what the log quotes after the attempt
  std::optional<double> wait;        // seconds; the current backoff when none
  double backoff_base = 2.0;
};

// The wait and backoff a retryable refusal asks for. Later hints override earlier ones: the Retry-After header,
// then the body's retry_after, then its retry strategy.
void take_server_hints(const StatusFailure& refused, BatchRetry& retry) {
  // Example: a header of 5, a body retry_after of 8 and a suggested delay of 12 give a wait of 12.
  // If the body is not JSON or has no error object, the header's 5 stays; with no header either,
  // the wait stays empty and the current backoff is used.
  retry.wait = retry_after_header(refused.headers);
  auto parsed = morvane::json::parse(refused.body);
  if (!parsed)
    return;
  const json* error = detail::member(*parsed, "error");
  if (!error || !error->is_object())
    return;
  if (const json* hint = detail::member(*error, "retry_after"); hint && hint->is_number())
    retry.wait = hint->get<double>();
  const json* strategy = detail::member(*error, "retry_strategy");
  if (!strategy || !strategy->is_object())
    return;
  if (const json* delay = detail::member(*strategy, "suggested_initial_delay_s"); delay && delay->is_number())
    retry.wait = delay->get<double>();
  // Acts only on the backoff after this retry: with a backoff of 2 and a factor of 3 the next one
  // is 6. Every retry record starts again at 2.0, so the factor does not carry over to later
  // failures.
  if (const json* factor = detail::member(*strategy, "backoff_base"); factor && factor->is_number())
    retry.backoff_base = factor->get<double>();
}

// What a batch request's attempt asks for next: none for an answer to use, a retry, or the end of the request for
// a refusal no retry mends.
Result<std::optional<BatchRetry>> retry_of(const AttemptOutcome& outcome) {
  if (const auto* failure = std::get_if<TransportFailure>(&outcome))
    return BatchRetry{.logged = "network error", .shown = "network error", .detail = failure->text};
  if (const auto* refused = std::get_if<StatusFailure>(&outcome)) {
    const int status = refused->status;
    // Only these five codes are worth another try. Others, such as 400 or 501, become an error
    // that call_summarizer passes straight to its caller, whatever is left of the budget.
    const bool retryable = status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
    if (!retryable)
      return fail("Summarizer API error {}: {}", providers::wire::status_line(status), refused->body);
    BatchRetry retry{.logged = std::to_string(status), .shown = std::to_string(status), .detail = refused->body};
    take_server_hints(*refused, retry);
    return retry;
  }
  const auto& streamed = std::get<Streamed>(outcome);
  // Tested before the text, because a stream that broke halfway may already have delivered some,
  // and half a summary must not pass as the answer.
  if (streamed.stream_error)
    return BatchRetry{.logged = "SSE stream error", .shown = "stream error", .detail = *streamed.stream_error};
  if (streamed.text.empty())
    return BatchRetry{.logged = "returned empty response", .shown = "empty response"};
  // Reached only with a non-empty text and no stream error, which is what lets the caller take the
  // Streamed alternative without checking.
  return std::nullopt;
}

// Announces the retry of attempt `attempt` and waits for it. Answers the backoff of the retry after it.
double wait_to_retry(const BatchRetry& retry, std::uint32_t attempt, double backoff, const SummarizerSession& session) {
  // A server's hint replaces the backoff for this one wait. Without hints the waits run 1, 2, 4, 8
  // and then 15 seconds, as 16 is cut to the ceiling.
  const double seconds = std::min(retry.wait.value_or(backoff), kMaxWaitSeconds);
  logger::warn(kSummarizerLogTarget, "[SlidingWindow] Summarizer {} (attempt {}){}. Retrying in {:.1f}s...",
               retry.logged, attempt, retry.detail ? ": " + *retry.detail : std::string(), seconds);
  emit_summarizer_status(
      session.emitter, session.message_id,
      fmt::format("Summarizer {} (retry {}). Retrying in {:.0f}s...", retry.shown, attempt, seconds));
  sleep_seconds(session, seconds);
  // Grows from the backoff passed in, not from the time actually waited, so one long or short hint
  // does not shift the later waits.
  return std::min(backoff * retry.backoff_base, kMaxWaitSeconds);
}

// Ends a batch request whose budget is used up. The failure does not carry the cancelled kind that
// an abort gets, so a caller can tell the two apart.
Result<SummarizerCallOutput> give_up(std::uint32_t attempts, std::uint32_t budget, const SummarizerSession& session) {
  logger::error(kSummarizerLogTarget,
                "[SlidingWindow] Summarizer exhausted {} retries (max={}). Giving up to prevent infinite loop.",
                attempts, budget);
  emit_summarizer_status(
      session.emitter, session.message_id,
      fmt::format("Summarizer failed after {} retries. Context compression skipped — the API may be down.", attempts));
  return fail("Summarizer exhausted {} retries (max={}) — the summarization API may be down or permanently "
              "rate-limited.",
              attempts, budget);
}

// The answer of the successful attempt; `retries` attempts failed before it.
SummarizerCallOutput answer_of(Streamed streamed, const json& payload, std::uint64_t duration_ms,
                               std::uint32_t retries) {
  // The duration spans the whole call, with failed attempts and the waits between them, whereas
  // the token counts and headers come from the successful attempt alone.
  SummarizerCallOutput output;
  output.summary = std::move(streamed.text);
  output.raw_chunks = std::move(streamed.raw_chunks);
  output.usage = streamed.usage;
  output.usage.duration_ms = duration_ms;
  output.usage.retry_count = retries;
  output.request_payload = payload;
  output.response_headers = response_header_map(streamed.headers);
  return output;
}

constexpr std::string_view kDefaultSystemText =
    "You are a conversation summarizer for a coding agent.\n"
    "Compress the following conversation turns into a dense, structured summary.\n"
    "\n"
    "Rules:\n"
    "- Preserve: file paths, function names, error messages, code decisions, architectural choices\n"
    "- Preserve: exact code snippets that are still relevant (but trim verbose outputs)\n"
    "- Preserve: the user's most recent request/instruction verbatim\n"
    "- Discard: exploratory dead-ends, redundant tool outputs, verbose logs, greetings\n"
    "- Format as bullet points grouped by topic\n"
    "- Target: ~1,500-2,000 tokens maximum\n"
    "- Include a \"Current State\" section at the end with: active files, pending tasks, known issues\n"
    "- Be extremely concise — every token costs energy\n"
    "\n"
    "CRITICAL TOOL-CALLING REMINDER:\n"
    "The agent has access to tools (read_file, write_file, execute_command, semantic_search, etc.).\n"
    "After reading this summary, the agent MUST continue using tools by emitting structured function_call\n"
    "responses (with \"name\" and \"arguments\" fields), NOT by writing tool names as text. Tool calls must\n"
    "be structured JSON function_call objects.\n"
    "\n"
    "Output ONLY the summary, no preamble or explanations.\n";

// Ends with an opening quotation mark that the first character of kMidTaskTail closes; the task
// text goes between them unchanged. Edit the two together.
constexpr std::string_view kMidTaskHead = "You are a conversation summarizer for a coding agent mid-task.\n"
                                          "\n"
                                          "CURRENT TASK (CRITICAL — the agent MUST know this after reading the "
                                          "summary):\n"
                                          "\"";

constexpr std::string_view kMidTaskTail =
    "\"\n"
    "\n"
    "The agent is in the middle of an agentic loop working on the task above.\n"
    "Your summary MUST preserve:\n"
    "1. The CURRENT TASK verbatim — the agent must know EXACTLY what it was asked to do\n"
    "2. Any explicit constraints or limitations the user gave (e.g., \"only implement Phase X\", \"do NOT do Y\")\n"
    "3. What has been DONE so far (files modified, commands run, decisions made, phases completed)\n"
    "4. What REMAINS to be done (pending steps, incomplete work, next actions)\n"
    "\n"
    "Rules:\n"
    "- PRESERVE the current task and user constraints at the TOP of the summary\n"
    "- Preserve: file paths, function names, error messages, code decisions, architectural choices\n"
    "- Preserve: exact code snippets that are still relevant (but trim verbose outputs)\n"
    "- Discard: exploratory dead-ends, redundant tool outputs, verbose logs, greetings\n"
    "- Format as bullet points grouped by topic\n"
    "- Target: ~1,500-2,000 tokens maximum\n"
    "- Include a \"Current State\" section at the end with: active files, pending tasks, known issues\n"
    "- Be extremely concise — every token costs energy\n"
    "\n"
    "CRITICAL TOOL-CALLING REMINDER:\n"
    "The agent has access to tools (read_file, write_file, execute_command, semantic_search, etc.).\n"
    "After reading this summary, the agent MUST continue using tools by emitting structured function_call\n"
    "responses (with \"name\" and \"arguments\" fields), NOT by writing tool names as text (e.g., NOT\n"
    "\"[Using tools: read_file...]\"). Tool calls must be structured JSON function_call objects.\n"
    "\n"
    "Output ONLY the summary, no preamble or explanations.\n";

constexpr std::string_view kMergeHead = "You are a conversation summarizer. Multiple partial summaries have been "
                                        "generated from different segments of a conversation. Your job is to merge "
                                        "them into a SINGLE coherent summary.\n";

// The rule on chronological flow relies on the segment numbers that merge_user_text writes, so the
// partial summaries must be passed oldest first.
constexpr std::string_view kMergeRules =
    "Rules:\n"
    "- Merge the partial summaries into one unified summary\n"
    "- Remove duplicate information (same file paths, decisions, or actions mentioned in multiple segments)\n"
    "- Maintain chronological flow: earlier segments' content comes first\n"
    "- Preserve: file paths, function names, error messages, code decisions, architectural choices\n"
    "- Preserve: exact code snippets that are still relevant (but trim verbose outputs)\n"
    "- Preserve: the user's most recent request/instruction verbatim\n"
    "- Discard: exploratory dead-ends, redundant tool outputs, verbose logs, greetings\n"
    "- Format as bullet points grouped by topic\n"
    "- Target: ~1,500-2,000 tokens maximum\n"
    "- Include a \"Current State\" section at the end with: active files, pending tasks, known issues\n"
    "- Be extremely concise — every token costs energy\n"
    "\n"
    "CRITICAL TOOL-CALLING REMINDER:\n"
    "The agent has access to tools (read_file, write_file, execute_command, semantic_search, etc.).\n"
    "After reading this summary, the agent MUST continue using tools by emitting structured function_call\n"
    "responses (with \"name\" and \"arguments\" fields), NOT by writing tool names as text. Tool calls must\n"
    "be structured JSON function_call objects.\n"
    "\n"
    "Output ONLY the merged summary, no preamble or explanations.\n";

constexpr std::string_view kTaskNotAvailable = "(task not available)";

} // namespace

std::shared_ptr<SummarizerClock> steady_summarizer_clock() {
  // A function-local static is built once even when several threads call at the same time, which
  // matters because batches are requested in parallel.
  static const std::shared_ptr<SummarizerClock> clock = std::make_shared<SteadyClock>();
  return clock;
}

bool SummarizerSession::abort_requested() const {
  return abort_flag && abort_flag->load();
}

SummarizerClock& SummarizerSession::time() const {
  // The reference to the default clock outlives the temporary pointer because the static in
  // steady_summarizer_clock keeps the object alive. A clock of the session's own must last as long
  // as the reference is used.
  return clock ? *clock : *steady_summarizer_clock();
}

std::chrono::milliseconds retry_sleep(double seconds) {
  // Written as a negated comparison so that NaN, which compares false with everything, gives no
  // wait, just like zero and negative values.
  if (!(seconds > 0.0))
    return std::chrono::milliseconds(0);
  const auto whole = static_cast<std::int64_t>(std::floor(1000.0 * seconds));
  const auto half = static_cast<std::int64_t>(std::floor(500.0 * seconds));
  // Adds up to 499 ms that depend only on the input: 1.5 seconds gives 1500 + 750 % 500 = 1750 ms,
  // 0.5 gives 500 + 250 = 750 ms. Whole seconds get nothing extra, since their half is a multiple
  // of 500.
  return std::chrono::milliseconds(whole + half % 500);
}

std::string transcript_line(std::string_view role, std::string_view content) {
  std::string line = "[";
  line += ascii_uppercase(role);
  line += "]: ";
  line += content;
  return line;
}

std::string summarizer_system_text(const std::optional<std::string>& current_task, bool include_task) {
  if (!include_task)
    return std::string(kDefaultSystemText);
  std::string text(kMidTaskHead);
  // A missing task still yields the mid-task prompt, with a fixed note in the place of the task.
  text += current_task ? std::string_view(*current_task) : kTaskNotAvailable;
  text += kMidTaskTail;
  return text;
}

std::string summarizer_user_text(const std::vector<TranscriptTurn>& turns,
                                 const std::optional<std::string>& prior_summary) {
  std::string transcript;
  for (std::size_t i = 0; i < turns.size(); ++i) {
    if (i > 0)
      transcript += "\n\n";
    transcript += transcript_line(turns[i].role, turns[i].content);
  }
  // An empty prior summary counts as none; otherwise the model would be told to merge with a blank
  // text.
  if (prior_summary && !prior_summary->empty())
    return fmt::format("Here is the prior summary of earlier conversation turns:\n\n{}\n\n---\n\nNow summarize the "
                       "following NEW conversation turns, incorporating them into a SINGLE coherent updated "
                       "summary. Preserve all key information from the prior summary and merge with the new "
                       "turns:\n\n{}",
                       *prior_summary, transcript);
  return "Summarize the following conversation turns:\n\n" + transcript;
}

Result<SummarizerCallOutput> call_summarizer(const SummarizerCall& call, const SummarizerProvider& endpoint,
                                             const SummarizerSession& session) {
  const json payload =
      build_summarizer_payload(endpoint.model, summarizer_system_text(call.current_task, call.include_task),
                               summarizer_user_text(call.turns, call.prior_summary));
  // Serialised once, so all attempts send the same bytes. With its default settings dump() throws
  // on a string that is not valid UTF-8.
  const std::string body = payload.dump();
  const std::string label = "velvet-summarize-" + session.chat_id;
  SummarizerClock& clock = session.time();
  const Clock::time_point started = clock.now();
  const ProgressReport progress{"", call.batch_index, call.batch_count, started};

  std::uint32_t attempts = 0;
  double backoff = 1.0;
  for (;;) {
    // The abort comes before the budget, so a flag set during the last wait is reported as
    // cancelled and not as exhausted. A budget of 0 sends nothing and fails at once.
    if (session.abort_requested())
      return fail_text("Summarizer aborted by user", ErrorKind::cancelled);
    if (attempts >= call.retry_budget)
      return give_up(attempts, call.retry_budget, session);
    // Looked up per attempt, so the billing tag matches the provider the answer came from.
    const sse_utils::BillingInfo billing = summarizer_billing(endpoint.provider_id);
    AttemptOutcome outcome =
        run_attempt(summarizer_request(endpoint, body, label, kBatchTimeout), billing, progress, session);
    auto retry = MORVANE_TRY(retry_of(outcome));
    // The retry record holds copies of its texts, so the outcome can be moved from here. The count
    // of failed attempts becomes the answer's retry count: success at the third try reports 2.
    if (!retry)
      return answer_of(std::get<Streamed>(std::move(outcome)), payload, millis_between(started, clock.now()), attempts);
    ++attempts;
    backoff = wait_to_retry(*retry, attempts, backoff, session);
  }
}

std::string merge_system_text(const std::optional<std::string>& current_task, bool include_task) {
  std::string text(kMergeHead);
  if (include_task) {
    text += "\n\nCURRENT TASK (CRITICAL — preserve in the merged summary):\n\"";
    text += current_task ? std::string_view(*current_task) : kTaskNotAvailable;
    text += "\"\n";
  }
  text += "\n";
  text += kMergeRules;
  return text;
}

std::string merge_user_text(const std::vector<std::string>& partial_summaries, std::string_view prior_summary) {
  std::string text;
  if (!prior_summary.empty())
    text += fmt::format("Here is the prior checkpoint summary from earlier conversation turns:\n\n{}\n\n---\n\n",
                        prior_summary);
  text += "Here are partial summaries from consecutive conversation segments. Merge them into a SINGLE coherent "
          "summary:\n\n";
  // Numbered from 1 in the order given, after the prior checkpoint summary, so that the text reads
  // from oldest to newest.
  for (std::size_t i = 0; i < partial_summaries.size(); ++i)
    text += fmt::format("--- Segment {} ---\n{}\n\n", i + 1, partial_summaries[i]);
  text += "Merge all segments above into one coherent summary, preserving all key information and removing "
          "duplicates.";
  return text;
}

Result<SummarizerCallOutput> merge_partial_summaries(const std::vector<std::string>& partial_summaries,
                                                     std::string_view prior_summary,
                                                     const std::optional<std::string>& current_task, bool include_task,
                                                     const SummarizerProvider& endpoint,
                                                     const SummarizerSession& session) {
  const json payload = build_summarizer_payload(endpoint.model, merge_system_text(current_task, include_task),
                                                merge_user_text(partial_summaries, prior_summary));
  const std::string body = payload.dump();
  const std::string label = "velvet-merge-" + session.chat_id;
  SummarizerClock& clock = session.time();
  const Clock::time_point started = clock.now();
  const ProgressReport progress{"reduce", 0, 1, started};

  std::uint32_t failed = 0;
  double wait = 1.0;
  // Called after each sleep, so it sets the following wait: 1, 2, 4 and 8 seconds before attempts
  // two to five.
  auto waited = [&] { wait = std::min(wait * 2.0, kMaxWaitSeconds); };

  for (;;) {
    if (session.abort_requested())
      return fail_text("Summarizer aborted by user", ErrorKind::cancelled);
    const sse_utils::BillingInfo billing = summarizer_billing(endpoint.provider_id);
    AttemptOutcome outcome =
        run_attempt(summarizer_request(endpoint, body, label, kMergeTimeout), billing, progress, session);
    // Taken before the failure is counted: with four failures behind it, 4 + 1 reaches the limit
    // of 5. A last attempt that fails returns its own error without another wait.
    const bool last = failed + 1 >= kMergeAttempts;

    if (auto* failure = std::get_if<TransportFailure>(&outcome)) {
      ++failed;
      if (last)
        return fail("Merge call network error: {}", failure->text);
      logger::warn(kSummarizerLogTarget, "[SlidingWindow] Merge call network error (attempt {}): {}. Retrying...",
                   failed, failure->text);
      sleep_whole_seconds(session, wait);
      waited();
      continue;
    }

    if (auto* refused = std::get_if<StatusFailure>(&outcome)) {
      const int status = refused->status;
      // Wider than the batch rule: every status from 500 up is retried here, 501 included. On the
      // last attempt even a retryable status falls through to the error below.
      if ((status == 429 || status >= 500) && !last) {
        ++failed;
        // The header takes the place of this wait only; the doubling goes on from the loop's own
        // value. Hints in the body are not read for a merge.
        const double delay = retry_after_header(refused->headers).value_or(wait);
        logger::warn(kSummarizerLogTarget,
                     "[SlidingWindow] Merge call retryable error {} (attempt {}). Retrying in {:.1f}s...", status,
                     failed, delay);
        sleep_seconds(session, delay);
        waited();
        continue;
      }
      return fail("Merge call HTTP {}: {}", status, refused->body);
    }

    auto& streamed = std::get<Streamed>(outcome);
    if (streamed.stream_error) {
      ++failed;
      if (last)
        return fail("Merge SSE stream error: {}", *streamed.stream_error);
      logger::warn(kSummarizerLogTarget, "[SlidingWindow] Merge SSE error (attempt {}): {}", failed,
                   *streamed.stream_error);
      sleep_seconds(session, wait);
      waited();
      continue;
    }
    if (streamed.text.empty()) {
      ++failed;
      if (last)
        return fail_text("Merge call returned empty summary");
      logger::warn(kSummarizerLogTarget, "[SlidingWindow] Merge returned empty (attempt {})", failed);
      sleep_whole_seconds(session, wait);
      waited();
      continue;
    }

    return answer_of(std::move(streamed), payload, millis_between(started, clock.now()), failed);
  }
}

} // namespace morvane::commands::agent::context_window
