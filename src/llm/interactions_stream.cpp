/*
 * Turns Interactions API records into accumulated StreamState and the events sent out through the
 * context. A stream goes through handle_sse_event one event at a time, while a whole answer goes
 * through handle_rest_interaction; both share the helpers for text, thoughts and usage. A streamed
 * function call is built in three stages keyed by step index: the start opens a pending entry,
 * argument deltas extend it, and the stop turns it into a finished call. The same state must
 * therefore serve every event of one stream, in arrival order.
 */
#include "llm/interactions_stream.hpp"

#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "llm/stream_events.hpp"
#include "json/parse.hpp"

namespace morvane::commands::response_handler {

namespace {

using agent::StreamContext;
using agent::StreamState;
using nlohmann::json;

// Merges several lambdas into one visitor for std::visit. Where no lambda takes a generic
// argument, as here, an alternative added to a variant without its own lambda stops the build
// instead of being silently ignored.
template <class... F> struct overloaded : F... { using F::operator()...; };
template <class... F> overloaded(F...) -> overloaded<F...>;

// Unlike the OpenAI-style parsers, the Interactions status does not name the turn.
void first_content(const StreamContext& context, StreamState& state) {
  // The stored time doubles as the "already announced" flag, so the status goes out once per state
  // however many pieces follow.
  if (state.first_token_ms)
    return;
  state.first_token_ms = agent::detail::elapsed_ms(context.request_start);
  agent::detail::emit_status(context, "Streaming active");
}

// The pointer refers into the part itself, so it is good only while the event or interaction being
// handled lives. Null means a non-text part or an absent text; an empty text still gives a
// pointer.
const std::string* part_text(const ContentDef& part) {
  const auto* text = std::get_if<content_def::Text>(&part);
  return text && text->text ? &*text->text : nullptr;
}

void answer_parts(const StreamContext& context, StreamState& state,
                  const std::optional<std::vector<ContentDef>>& parts) {
  if (!parts)
    return;
  for (const ContentDef& part : *parts) {
    if (const std::string* text = part_text(part)) {
      // Runs before the text is emitted, so the status precedes the first piece of the answer.
      first_content(context, state);
      state.text += *text;
      agent::detail::emit_text(context, *text);
    }
  }
}

// Works like answer_parts but fills `thinking` and does not touch the first-token time; for
// streamed thoughts on_step_delta does that.
void thought_parts(const StreamContext& context, StreamState& state,
                   const std::optional<std::vector<ContentDef>>& parts) {
  if (!parts)
    return;
  for (const ContentDef& part : *parts) {
    if (const std::string* text = part_text(part)) {
      state.thinking += *text;
      agent::detail::emit_thought(context, *text);
    }
  }
}

// The delta's own text, else the text of its content part.
template <class Delta> const std::string* delta_piece(const Delta& delta) {
  // A present text wins even when empty, and the content part is then ignored, so a delta carrying
  // both is not appended twice.
  if (delta.text)
    return &*delta.text;
  return delta.content ? part_text(*delta.content) : nullptr;
}

// The interaction counts its thought tokens beside its output tokens, never inside them.
void emit_usage(const StreamContext& context, StreamState& state, const UsageDef& usage) {
  // Absent input, output and total counts become 0, while absent thought and cached counts stay
  // absent. With 50 output and 20 thought tokens, candidates_tokens is 50 and thought_tokens 20;
  // nothing is added up here.
  agent_event::Usage figures{
      .message_id = context.message_id,
      .prompt_tokens = usage.total_input_tokens.value_or(0),
      .candidates_tokens = usage.total_output_tokens.value_or(0),
      .total_tokens = usage.total_tokens.value_or(0),
      .thought_tokens = usage.total_thought_tokens,
      .cached_tokens = usage.total_cached_tokens,
  };
  // Copied into the state first, because the next line moves `figures` away.
  state.usage = figures;
  context.emitter.emit(AgentEvent{std::move(figures)});
}

// A call only opens its pending entry here, and a second start with the same index replaces that
// entry along with any arguments gathered so far. Output and thought steps may already carry
// content, which is handled at once.
void on_step_start(const StreamContext& context, StreamState& state, const sse_event::StepStart& start) {
  std::visit(overloaded{
                 [&](const step_def::FunctionCall& call) {
                   // The arguments arrive as deltas; the step's own copy is not used.
                   state.pending_function_calls[start.index] = agent::ToolCallEntry{.id = call.id.value_or(""),
                                                                                    .name = call.name.value_or(""),
                                                                                    .arguments = {},
                                                                                    .item_id = std::nullopt};
                 },
                 [&](const step_def::ModelOutput& output) { answer_parts(context, state, output.content); },
                 [&](const step_def::Thought& thought) { thought_parts(context, state, thought.content); },
                 [](const step_def::Other&) {},
             },
             static_cast<const StepDef::variant&>(start.step));
}

void on_step_delta(const StreamContext& context, StreamState& state, const sse_event::StepDelta& step) {
  // Comes before the kind of delta is looked at, so a thought, an argument piece or an unknown
  // delta also sets the first-token time.
  first_content(context, state);
  std::visit(overloaded{
                 [&](const delta_def::Text& delta) {
                   if (const std::string* piece = delta_piece(delta)) {
                     state.text += *piece;
                     agent::detail::emit_text(context, *piece);
                   }
                 },
                 [&](const delta_def::Thought& delta) {
                   if (const std::string* piece = delta_piece(delta)) {
                     state.thinking += *piece;
                     agent::detail::emit_thought(context, *piece);
                   }
                 },
                 [&](const delta_def::ThoughtSummary& delta) {
                   if (const std::string* piece = delta_piece(delta)) {
                     state.thinking += *piece;
                     agent::detail::emit_thought(context, *piece);
                   }
                 },
                 [&](const delta_def::ArgumentsDelta& delta) {
                   // Looked up with find rather than [], so an argument piece whose index has no
                   // open call is dropped instead of creating a call without id or name.
                   auto pending = state.pending_function_calls.find(step.index);
                   if (delta.arguments && pending != state.pending_function_calls.end())
                     pending->second.arguments += *delta.arguments;
                 },
                 [](const delta_def::Other&) {},
             },
             static_cast<const DeltaDef::variant&>(step.delta));
}

// Finished calls are listed in the order their stops arrive, not by index. Stops for text or
// thought steps, and repeated stops, find no entry and change nothing.
void on_step_stop(StreamState& state, const sse_event::StepStop& stop) {
  auto pending = state.pending_function_calls.find(stop.index);
  if (pending == state.pending_function_calls.end())
    return;
  // The entry is moved out before the erase destroys it.
  agent::ToolCallEntry call = std::move(pending->second);
  state.pending_function_calls.erase(pending);
  // Argument text that is not a JSON value still reports the call, with no arguments.
  auto arguments = morvane::json::parse(call.arguments);
  // Parsing waits for the stop because single pieces need not be JSON: `{"a":` and `1}` only parse
  // once joined as `{"a":1}`. A valid value that is not an object is passed on as it is.
  state.function_calls.push_back(
      agent::ToolCall{std::move(call.id), std::move(call.name), arguments ? std::move(*arguments) : json::object()});
}

} // namespace

void handle_sse_event(const SseEvent& event, const StreamContext& context, StreamState& state) {
  std::visit(overloaded{
                 [&](const sse_event::InteractionCreated& created) {
                   if (created.interaction.id)
                     state.response_id = *created.interaction.id;
                 },
                 [&](const sse_event::InteractionStatusUpdate& update) { state.response_id = update.interaction_id; },
                 [&](const sse_event::StepStart& start) { on_step_start(context, state, start); },
                 [&](const sse_event::StepDelta& delta) { on_step_delta(context, state, delta); },
                 [&](const sse_event::StepStop& stop) { on_step_stop(state, stop); },
                 [&](const sse_event::InteractionCompleted& completed) {
                   if (completed.interaction.id)
                     state.response_id = *completed.interaction.id;
                   // Only the id and usage are taken from the completed record. Its steps are left
                   // unread, since appending them would repeat text already gathered from the
                   // deltas.
                   if (completed.interaction.usage)
                     emit_usage(context, state, *completed.interaction.usage);
                 },
                 // An error event fails the attempt; the loop that reads the stream decides whether it is retried
                 // (a status) or ends the run (its one error), so nothing is said here.
                 [](const sse_event::Error&) {},
                 [](const sse_event::Other&) {},
             },
             static_cast<const SseEvent::variant&>(event));
}

// Needs no pending entries, as each call arrives whole; calls keep the order of the steps array,
// and usage is emitted after the content.
void handle_rest_interaction(const InteractionDef& interaction, const StreamContext& context, StreamState& state) {
  if (interaction.id)
    state.response_id = *interaction.id;
  if (interaction.steps) {
    for (const StepDef& step : *interaction.steps) {
      std::visit(overloaded{
                     [&](const step_def::FunctionCall& call) {
                       // The arguments keep the JSON type they were sent with, so a string stays a
                       // string and is not parsed as on_step_stop does; absent ones become an
                       // empty object.
                       state.function_calls.push_back(agent::ToolCall{call.id.value_or(""), call.name.value_or(""),
                                                                      call.arguments.value_or(json::object())});
                     },
                     [&](const step_def::ModelOutput& output) { answer_parts(context, state, output.content); },
                     [&](const step_def::Thought& thought) { thought_parts(context, state, thought.content); },
                     [](const step_def::Other&) {},
                 },
                 static_cast<const StepDef::variant&>(step));
    }
  }
  if (interaction.usage)
    emit_usage(context, state, *interaction.usage);
}

} // namespace morvane::commands::response_handler
