#pragma once

// AgentEvent: how a run reports to the interface while it works. Each kind is a record whose fields are the
// event's payload; the event's JSON form is {"type": <kind name>, "payload": {<fields in declaration order>}}.
//
// Presence in the payload: a field declared skip_if_absent() is left out when it has no value; every other optional
// field is written as null. The interface is the only reader, so these records are written, never read.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "llm/summarizer_records.hpp"
#include "shell/event_record.hpp"
#include "json/record.hpp"

namespace morvane {
class EventGate;
}
namespace morvane::shell {
class AppHandle;
}

namespace morvane::commands::response_handler {

// One turn's reasoning text inside a streaming snapshot.
struct ThoughtSegment {
  std::uint32_t turn = 0;
  std::string text;

  static constexpr std::string_view json_name = "ThoughtSegment";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("turn", &ThoughtSegment::turn), field("text", &ThoughtSegment::text)};
  }
};

// The context window's state as attached to a diagnostics event and stored with messages. Its keys are camelCase,
// unlike the event payloads around it.
struct ContextWindowSummaryInfo {
  std::string trigger_reason;
  std::uint64_t evicted_turn_count = 0;
  std::string summary_preview;
  std::uint64_t active_turn_count = 0;
  std::uint64_t total_un_cached_tokens = 0;
  std::uint64_t total_tokens = 0;
  std::string model_name;
  std::uint64_t safety_net_threshold = 0;
  std::uint64_t hard_limit_threshold = 0;
  std::uint64_t payload_cap = 0;
  std::optional<std::string> full_summary;
  std::optional<std::vector<agent::context_window::BatchResult>> batch_results;
  std::optional<agent::context_window::MergeResult> merge_result;

  static constexpr std::string_view json_name = "ContextWindowSummaryInfo";
  static auto json_fields() {
    using morvane::json::field;
    using S = ContextWindowSummaryInfo;
    return std::tuple{
        field("triggerReason", &S::trigger_reason),
        field("evictedTurnCount", &S::evicted_turn_count),
        field("summaryPreview", &S::summary_preview),
        field("activeTurnCount", &S::active_turn_count),
        field("totalUnCachedTokens", &S::total_un_cached_tokens),
        field("totalTokens", &S::total_tokens),
        field("modelName", &S::model_name),
        field("safetyNetThreshold", &S::safety_net_threshold),
        field("hardLimitThreshold", &S::hard_limit_threshold),
        field("payloadCap", &S::payload_cap),
        field("fullSummary", &S::full_summary).skip_if_absent(),
        field("batchResults", &S::batch_results).skip_if_absent(),
        field("mergeResult", &S::merge_result).skip_if_absent(),
    };
  }
};

namespace agent_event {

// A piece of the model's reasoning text (the new piece only).
struct Thought {
  std::string message_id;
  std::string text;

  static constexpr std::string_view json_name = "AgentEvent::Thought";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("message_id", &Thought::message_id), field("text", &Thought::text)};
  }
};

// A piece of the answer text (the new piece only).
struct Text {
  std::string message_id;
  std::string text;

  static constexpr std::string_view json_name = "AgentEvent::Text";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("message_id", &Text::message_id), field("text", &Text::text)};
  }
};

struct ToolCall {
  std::string message_id;
  std::string id;
  std::string name;
  nlohmann::json args;

  static constexpr std::string_view json_name = "AgentEvent::ToolCall";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("message_id", &ToolCall::message_id), field("id", &ToolCall::id),
                      field("name", &ToolCall::name), field("args", &ToolCall::args)};
  }
};

struct ToolResult {
  std::string message_id;
  std::string id;
  std::string name;
  nlohmann::json args;
  nlohmann::json result;
  std::optional<std::string> result_display;

  static constexpr std::string_view json_name = "AgentEvent::ToolResult";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("message_id", &ToolResult::message_id),
                      field("id", &ToolResult::id),
                      field("name", &ToolResult::name),
                      field("args", &ToolResult::args),
                      field("result", &ToolResult::result),
                      field("result_display", &ToolResult::result_display).skip_if_absent()};
  }
};

struct Status {
  std::string message_id;
  std::string message;

  static constexpr std::string_view json_name = "AgentEvent::Status";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("message_id", &Status::message_id), field("message", &Status::message)};
  }
};

struct Phase {
  std::string message_id;
  std::string name;

  static constexpr std::string_view json_name = "AgentEvent::Phase";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("message_id", &Phase::message_id), field("name", &Phase::name)};
  }
};

struct Usage {
  std::string message_id;
  std::uint32_t prompt_tokens = 0;
  std::uint32_t candidates_tokens = 0;
  std::uint32_t total_tokens = 0;
  std::optional<std::uint32_t> thought_tokens;
  std::optional<std::uint32_t> cached_tokens;

  static constexpr std::string_view json_name = "AgentEvent::Usage";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("message_id", &Usage::message_id),
                      field("prompt_tokens", &Usage::prompt_tokens),
                      field("candidates_tokens", &Usage::candidates_tokens),
                      field("total_tokens", &Usage::total_tokens),
                      field("thought_tokens", &Usage::thought_tokens),
                      field("cached_tokens", &Usage::cached_tokens)};
  }
};

// The diagnostics of one request step. `response_headers` is a header map whose order carries no meaning.
struct Diagnostics {
  std::string message_id;
  std::uint32_t step = 0;
  nlohmann::json request_payload;
  std::map<std::string, std::string> response_headers;
  std::vector<nlohmann::json> raw_chunks;
  nlohmann::json timing;
  std::optional<ContextWindowSummaryInfo> context_window_summary;

  static constexpr std::string_view json_name = "AgentEvent::Diagnostics";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("message_id", &Diagnostics::message_id),
                      field("step", &Diagnostics::step),
                      field("request_payload", &Diagnostics::request_payload),
                      field("response_headers", &Diagnostics::response_headers),
                      field("raw_chunks", &Diagnostics::raw_chunks),
                      field("timing", &Diagnostics::timing),
                      field("context_window_summary", &Diagnostics::context_window_summary).skip_if_absent()};
  }
};

// The end of a run that finished normally. Only `interaction_id` is written as null; the totals are left out.
struct Complete {
  std::string message_id;
  std::optional<std::string> interaction_id;
  std::optional<std::uint32_t> total_loops;
  std::optional<double> request_cost_usd;
  std::optional<double> cache_savings_usd;
  std::optional<std::uint32_t> total_prompt_tokens;
  std::optional<std::uint32_t> total_candidates_tokens;
  std::optional<std::uint32_t> total_tokens;
  std::optional<std::uint32_t> total_thought_tokens;
  std::optional<std::uint32_t> total_cached_tokens;
  // The answer is the model's refusal.
  std::optional<bool> refusal;
  // The provider stopped the answer at the output token limit.
  std::optional<bool> cut_at_token_limit;

  static constexpr std::string_view json_name = "AgentEvent::Complete";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("message_id", &Complete::message_id),
                      field("interaction_id", &Complete::interaction_id),
                      field("total_loops", &Complete::total_loops).skip_if_absent(),
                      field("request_cost_usd", &Complete::request_cost_usd).skip_if_absent(),
                      field("cache_savings_usd", &Complete::cache_savings_usd).skip_if_absent(),
                      field("total_prompt_tokens", &Complete::total_prompt_tokens).skip_if_absent(),
                      field("total_candidates_tokens", &Complete::total_candidates_tokens).skip_if_absent(),
                      field("total_tokens", &Complete::total_tokens).skip_if_absent(),
                      field("total_thought_tokens", &Complete::total_thought_tokens).skip_if_absent(),
                      field("total_cached_tokens", &Complete::total_cached_tokens).skip_if_absent(),
                      field("refusal", &Complete::refusal).skip_if_absent(),
                      field("cut_at_token_limit", &Complete::cut_at_token_limit).skip_if_absent()};
  }
};

struct LimitReached {
  std::string message_id;
  std::uint32_t current_loop = 0;
  std::uint32_t max_loops = 0;

  static constexpr std::string_view json_name = "AgentEvent::LimitReached";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("message_id", &LimitReached::message_id),
                      field("current_loop", &LimitReached::current_loop), field("max_loops", &LimitReached::max_loops)};
  }
};

struct Error {
  std::string message_id;
  std::string message;

  static constexpr std::string_view json_name = "AgentEvent::Error";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("message_id", &Error::message_id), field("message", &Error::message)};
  }
};

struct Aborted {
  std::string message_id;

  static constexpr std::string_view json_name = "AgentEvent::Aborted";
  static auto json_fields() { return std::tuple{morvane::json::field("message_id", &Aborted::message_id)}; }
};

// The context window's figures. The calibration pair is left out when there is none; the other optional figures
// are written as null.
struct ContextWindowUpdate {
  std::string message_id;
  std::string chat_id;
  std::string summary_preview;
  std::uint64_t active_turn_count = 0;
  std::uint64_t total_un_cached_tokens = 0;
  std::optional<std::uint64_t> total_tokens;
  std::optional<std::uint64_t> calibrated_total_tokens;
  std::optional<double> calibration_ratio;
  std::optional<std::string> trigger_reason;
  std::uint64_t evicted_turn_count = 0;
  std::optional<std::string> model_name;
  std::optional<std::uint64_t> safety_net_threshold;
  std::optional<std::uint64_t> hard_limit_threshold;
  std::optional<std::uint64_t> payload_cap;

  static constexpr std::string_view json_name = "AgentEvent::ContextWindowUpdate";
  static auto json_fields() {
    using morvane::json::field;
    using E = ContextWindowUpdate;
    return std::tuple{field("message_id", &E::message_id),
                      field("chat_id", &E::chat_id),
                      field("summary_preview", &E::summary_preview),
                      field("active_turn_count", &E::active_turn_count),
                      field("total_un_cached_tokens", &E::total_un_cached_tokens),
                      field("total_tokens", &E::total_tokens),
                      field("calibrated_total_tokens", &E::calibrated_total_tokens).skip_if_absent(),
                      field("calibration_ratio", &E::calibration_ratio).skip_if_absent(),
                      field("trigger_reason", &E::trigger_reason),
                      field("evicted_turn_count", &E::evicted_turn_count),
                      field("model_name", &E::model_name),
                      field("safety_net_threshold", &E::safety_net_threshold),
                      field("hard_limit_threshold", &E::hard_limit_threshold),
                      field("payload_cap", &E::payload_cap)};
  }
};

// A summarization of old turns was done.
struct SummarizationMessage {
  std::string message_id;
  std::string chat_id;
  std::uint32_t turn = 0;
  std::string trigger_reason;
  std::uint64_t evicted_turn_count = 0;
  std::uint64_t evicted_tokens = 0;
  std::uint64_t summary_tokens_added = 0;
  std::uint64_t tokens_before = 0;
  std::uint64_t tokens_after = 0;
  std::uint64_t batch_count = 0;
  std::uint64_t dropped_batch_count = 0;
  std::uint64_t failed_batch_count = 0;
  agent::context_window::SummarizerUsage summarizer_usage;
  std::string summary_preview;
  std::string full_summary;
  std::string model_name;
  std::vector<agent::context_window::SummarizerDebugInfo> summarizer_debug;
  std::vector<agent::context_window::BatchResult> batch_results;
  std::optional<agent::context_window::MergeResult> merge_result;

  static constexpr std::string_view json_name = "AgentEvent::SummarizationMessage";
  static auto json_fields() {
    using morvane::json::field;
    using E = SummarizationMessage;
    return std::tuple{field("message_id", &E::message_id),
                      field("chat_id", &E::chat_id),
                      field("turn", &E::turn),
                      field("trigger_reason", &E::trigger_reason),
                      field("evicted_turn_count", &E::evicted_turn_count),
                      field("evicted_tokens", &E::evicted_tokens),
                      field("summary_tokens_added", &E::summary_tokens_added),
                      field("tokens_before", &E::tokens_before),
                      field("tokens_after", &E::tokens_after),
                      field("batch_count", &E::batch_count),
                      field("dropped_batch_count", &E::dropped_batch_count),
                      field("failed_batch_count", &E::failed_batch_count),
                      field("summarizer_usage", &E::summarizer_usage),
                      field("summary_preview", &E::summary_preview),
                      field("full_summary", &E::full_summary),
                      field("model_name", &E::model_name),
                      field("summarizer_debug", &E::summarizer_debug),
                      field("batch_results", &E::batch_results),
                      field("merge_result", &E::merge_result)};
  }
};

// A task of the chat's task list changed; the only kind without a message id. `task` is the task record in its own
// JSON form (json::to_json of the task), kept as a value because the task records live above this folder.
struct TaskUpdate {
  std::string chat_id;
  std::string action;
  std::optional<nlohmann::ordered_json> task;

  static constexpr std::string_view json_name = "AgentEvent::TaskUpdate";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("chat_id", &TaskUpdate::chat_id), field("action", &TaskUpdate::action),
                      field("task", &TaskUpdate::task)};
  }
};

struct TaskNag {
  std::string message_id;
  std::string chat_id;
  std::string nag_text;
  std::uint32_t incomplete_count = 0;
  std::optional<std::string> interaction_id;

  static constexpr std::string_view json_name = "AgentEvent::TaskNag";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("message_id", &TaskNag::message_id), field("chat_id", &TaskNag::chat_id),
                      field("nag_text", &TaskNag::nag_text), field("incomplete_count", &TaskNag::incomplete_count),
                      field("interaction_id", &TaskNag::interaction_id)};
  }
};

struct UserInterjection {
  std::string message_id;
  std::string chat_id;
  std::string text;
  std::uint32_t turn = 0;

  static constexpr std::string_view json_name = "AgentEvent::UserInterjection";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("message_id", &UserInterjection::message_id), field("chat_id", &UserInterjection::chat_id),
                      field("text", &UserInterjection::text), field("turn", &UserInterjection::turn)};
  }
};

struct StreamingUpdate {
  std::string message_id;
  std::string chat_id;
  std::string text;
  std::vector<ThoughtSegment> thoughts;
  std::string pipeline_status;
  std::string prior_text;

  static constexpr std::string_view json_name = "AgentEvent::StreamingUpdate";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("message_id", &StreamingUpdate::message_id),
                      field("chat_id", &StreamingUpdate::chat_id),
                      field("text", &StreamingUpdate::text),
                      field("thoughts", &StreamingUpdate::thoughts),
                      field("pipeline_status", &StreamingUpdate::pipeline_status),
                      field("prior_text", &StreamingUpdate::prior_text)};
  }
};

// A parent's sub-agent tool stopping a child chat: the interface stops the run of `chat_id`.
struct AbortRequest {
  std::string chat_id;

  static constexpr std::string_view json_name = "AbortRequest";
  static auto json_fields() { return std::tuple{morvane::json::field("chat_id", &AbortRequest::chat_id)}; }
};

// A stateful provider's id of the answer it keeps, sent once when the answer's stream names it.
struct InteractionAnnounced {
  std::string message_id;
  std::string interaction_id;

  static constexpr std::string_view json_name = "InteractionAnnounced";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("message_id", &InteractionAnnounced::message_id),
                      field("interaction_id", &InteractionAnnounced::interaction_id)};
  }
};

// Where a batched summarisation is, for the window's progress line.
struct SummarizationProgress {
  std::string message_id;
  std::string chat_id;
  std::string phase;
  std::uint64_t batch_index = 0;
  std::uint64_t batch_count = 0;
  std::uint64_t chars_received = 0;
  std::uint64_t elapsed_ms = 0;

  static constexpr std::string_view json_name = "SummarizationProgress";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("message_id", &SummarizationProgress::message_id),
                      field("chat_id", &SummarizationProgress::chat_id),
                      field("phase", &SummarizationProgress::phase),
                      field("batch_index", &SummarizationProgress::batch_index),
                      field("batch_count", &SummarizationProgress::batch_count),
                      field("chars_received", &SummarizationProgress::chars_received),
                      field("elapsed_ms", &SummarizationProgress::elapsed_ms)};
  }
};

} // namespace agent_event

struct AgentEvent
    : std::variant<agent_event::Thought, agent_event::Text, agent_event::ToolCall, agent_event::ToolResult,
                   agent_event::Status, agent_event::Phase, agent_event::Usage, agent_event::Diagnostics,
                   agent_event::Complete, agent_event::LimitReached, agent_event::Error, agent_event::Aborted,
                   agent_event::ContextWindowUpdate, agent_event::SummarizationMessage, agent_event::TaskUpdate,
                   agent_event::TaskNag, agent_event::UserInterjection, agent_event::StreamingUpdate,
                   agent_event::AbortRequest, agent_event::InteractionAnnounced, agent_event::SummarizationProgress> {
  using variant::variant;

  // The event every kind is sent as.
  static constexpr std::string_view event_name = "agent-event";

  // The "type" of each kind, in the order of the alternatives.
  static constexpr std::array<std::string_view, 21> type_names{"thought",
                                                               "text",
                                                               "toolCall",
                                                               "toolResult",
                                                               "status",
                                                               "phase",
                                                               "usage",
                                                               "diagnostics",
                                                               "complete",
                                                               "limitReached",
                                                               "error",
                                                               "aborted",
                                                               "contextWindowUpdate",
                                                               "summarizationMessage",
                                                               "taskUpdate",
                                                               "taskNag",
                                                               "userInterjection",
                                                               "streamingUpdate",
                                                               "abort_request",
                                                               "interaction_id",
                                                               "summarizationProgress"};

  std::string_view type() const { return type_names[index()]; }

  // The JSON text {"type":...,"payload":{...}} with the payload's members in declaration order.
  std::string to_json_text() const;
  // The same as a value tree; its objects order their keys, so only the members, not their order, carry over.
  nlohmann::json to_value() const;
};

} // namespace morvane::commands::response_handler

// An agent event sent through `AppHandle::emit` (outside a run's emitter) is written as its emitter writes it.
namespace morvane::shell::detail {
template <> struct EventText<commands::response_handler::AgentEvent> {
  static std::string write(const commands::response_handler::AgentEvent& event) { return event.to_json_text(); }
};
} // namespace morvane::shell::detail

namespace morvane::commands::response_handler {

// The two kinds of streamed piece, numbered as their records are among AgentEvent's alternatives.
enum class PieceKind : std::size_t { thought = 0, text = 1 };

// The JSON text of a Thought or Text event written straight from its two texts: the same bytes as that record's
// to_json_text(), without building the record, since it runs for every streamed piece.
std::string piece_event_text(PieceKind kind, std::string_view message_id, std::string_view text);
// The same text written over `line`, keeping its room.
void write_piece_event(std::string& line, PieceKind kind, std::string_view message_id, std::string_view text);

// Where the events of a run go: every window of the application, or one window when a label is given. An emitter
// without an application drops every event. Emission only queues work and never fails the caller: a window that is
// gone simply misses the event. Cheap to copy.
class EventEmitter {
public:
  EventEmitter() = default;
  explicit EventEmitter(const shell::AppHandle& app);
  EventEmitter(const shell::AppHandle& app, std::string window);

  // "agent-event" with the event's JSON form.
  void emit(const AgentEvent& event) const;
  // "agent-event" with a Thought or Text event (see piece_event_text).
  void emit_piece(PieceKind kind, std::string_view message_id, std::string_view text) const;
  // Any other event record (a toast, the pending queue's count), as `AppHandle::emit` sends it; the gate never
  // holds it. The sending source includes "shell/event_text.hpp".
  template <shell::EventRecord E> void emit(const E& event) const {
    emit_text(E::event_name, shell::detail::EventText<E>::write(event));
  }
  // "toast-event" {"message", "type"} where the type is "error", "warning", ...
  void toast(std::string_view message, std::string_view type) const;

  explicit operator bool() const { return static_cast<bool>(target_); }

  // The same emitter with its "agent-event"s going through `gate`: a "complete", "error" or "aborted" event ends the
  // run's events, and the copies of the emitter share the gate.
  EventEmitter gated(std::shared_ptr<EventGate> gate) const;

private:
  void emit_text(std::string_view name, std::string text) const;

  struct Target;
  std::shared_ptr<const Target> target_;
  std::shared_ptr<EventGate> gate_;
};

// "toast-event": a passing note for the window's corner; `type` is "error", "warning", ...
struct Toast {
  static constexpr std::string_view event_name = "toast-event";
  std::string message;
  std::string type;

  static constexpr std::string_view json_name = "Toast";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("message", &Toast::message), field("type", &Toast::type)};
  }
};

} // namespace morvane::commands::response_handler
