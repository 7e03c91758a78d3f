// Responses API streams: every data line is an object whose "type" names the event.

#include <array>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/utf8.hpp"
#include "llm/json_access.hpp"
#include "llm/stream_events.hpp"
#include "llm/stream_parser.hpp"
#include "json/parse.hpp"

namespace morvane::commands::agent::stream_parser {

namespace {

using nlohmann::json;
using namespace detail;

constexpr std::size_t kArgumentsKept = 500;

// A missing, negative or fractional index reads as 0, so such events share the slot of output 0.
// The cast keeps only the low 32 bits of a larger number.
std::uint32_t output_index(const json& event) {
  return static_cast<std::uint32_t>(non_negative(member(event, "output_index")).value_or(0));
}

std::string text_or_empty(const json& object, std::string_view key) {
  const std::string* text = string_member(object, key);
  return text ? *text : std::string();
}

// The first 500 bytes, cut back to a character boundary, and a marker; shorter texts unchanged.
std::string shorten(const std::string& text) {
  // The limit counts bytes, not characters. If a two-byte character starts at byte 499 of a
  // 600-byte text, the cut falls back to 499, and the marker comes on top of that length.
  if (text.size() <= kArgumentsKept)
    return text;
  return fmt::format("{}...(truncated)", std::string_view(text).substr(0, utf8_floor(text, kArgumentsKept)));
}

// A member that is present but null is copied as null; only a missing one, or a `from` that is not
// an object, leaves `to` without the key.
void copy_present_member(json& to, const json& from, std::string_view key) {
  if (const json* value = member(from, key))
    to[std::string(key)] = *value;
}

// The result is an object even when `value` is not one: it is then simply empty.
json reduced_to(const json& value, std::initializer_list<std::string_view> keys) {
  json reduced = json::object();
  for (std::string_view key : keys)
    copy_present_member(reduced, value, key);
  return reduced;
}

// "type" is written for every item, as "" when the item has none. A kind without a branch below
// keeps just its type, id, call_id and name, so a large body of an unfamiliar item does not reach
// the diagnostics.
json reduce_item(const json& item) {
  json reduced = json::object();
  const std::string type = text_or_empty(item, "type");
  reduced["type"] = type;
  for (std::string_view key : {"id", "call_id", "name"})
    copy_present_member(reduced, item, key);
  if (type == "reasoning") {
    copy_present_member(reduced, item, "summary");
  } else if (type == "function_call") {
    // Arguments that are not a string are left out here, whereas shortened_record keeps those of
    // an arguments.done event whole.
    if (const std::string* arguments = string_member(item, "arguments"))
      reduced["arguments"] = shorten(*arguments);
  } else if (type == "message") {
    copy_present_member(reduced, item, "role");
    copy_present_member(reduced, item, "status");
    if (const json* content = member(item, "content"); content && content->is_array()) {
      json parts = json::array();
      for (const json& part : *content) {
        json kept = json::object();
        copy_present_member(kept, part, "text");
        // "output_text" is the usual kind and goes unsaid. A kept part without a type was
        // therefore either output_text or had no type string at all.
        if (const std::string* part_type = string_member(part, "type"); part_type && *part_type != "output_text")
          kept["type"] = *part_type;
        parts.push_back(std::move(kept));
      }
      reduced["content"] = std::move(parts);
    }
  }
  return reduced;
}

// What the diagnostics keep of an event: its type and the members that carry its increments.
json shortened_record(const std::string& type, const json& event) {
  // An event type without a branch below is recorded by its type alone, which still shows that it
  // came and in what order.
  json kept = {{"type", type}};
  if (type == "response.created" || type == "response.in_progress" || type == "response.completed" ||
      type == "response.incomplete") {
    if (const json* response = member(event, "response"))
      kept["response"] = reduced_to(*response, {"id", "usage", "status", "error", "incomplete_details"});
  } else if (type == "response.output_text.delta" || type == "response.reasoning_summary_text.delta" ||
             type == "response.refusal.delta") {
    copy_present_member(kept, event, "delta");
  } else if (type == "response.function_call_arguments.delta") {
    for (std::string_view key : {"delta", "output_index", "item_id"})
      copy_present_member(kept, event, key);
  } else if (type == "response.function_call_arguments.done") {
    copy_present_member(kept, event, "output_index");
    if (const json* arguments = member(event, "arguments"))
      kept["arguments"] = arguments->is_string() ? json(shorten(arguments->get_ref<const std::string&>())) : *arguments;
  } else if (type == "response.output_item.added" || type == "response.output_item.done") {
    copy_present_member(kept, event, "output_index");
    if (const json* item = member(event, "item"))
      kept["item"] = item->is_object() ? reduce_item(*item) : json::object();
  }
  return kept;
}

// Done events of text and parts repeat what the deltas brought; they are not kept.
bool kept_for_diagnostics(std::string_view type) {
  // The names are compared whole. The done events of function call arguments and of output items
  // are not on the list, so they are recorded.
  static constexpr std::array<std::string_view, 6> skipped{"response.output_text.done",
                                                           "response.content_part.added",
                                                           "response.content_part.done",
                                                           "response.reasoning_summary_part.added",
                                                           "response.reasoning_summary_part.done",
                                                           "response.reasoning_summary_text.done"};
  for (std::string_view name : skipped)
    if (type == name)
      return false;
  return true;
}

// The three main counts fall back to 0, but the reasoning and cached counts stay absent when not
// reported, so "none given" remains apart from a reported 0. A usage that is null or no object
// still reaches emit_usage, with three zeros.
void read_usage(const StreamContext& context, StreamState& state, const json& usage) {
  std::uint32_t prompt = 0, completion = 0, total = 0;
  std::optional<std::uint32_t> reasoning, cached;
  if (usage.is_object()) {
    prompt = low_32(non_negative(member(usage, "input_tokens"))).value_or(0);
    completion = low_32(non_negative(member(usage, "output_tokens"))).value_or(0);
    total = low_32(non_negative(member(usage, "total_tokens"))).value_or(0);
    if (const json* details = member(usage, "output_tokens_details"))
      reasoning = low_32(non_negative(member(*details, "reasoning_tokens")));
    if (const json* details = member(usage, "input_tokens_details"))
      cached = low_32(non_negative(member(*details, "cached_tokens")));
  }
  emit_usage(context, state, prompt, completion, total, reasoning, cached);
}

tl::unexpected<Error> error_event(const json& event) {
  // Once the nested error is an object, only its own members count: without a code there the
  // failure reads [unknown], even if the top level has one.
  const json* error = member(event, "error");
  const std::string* code = error ? string_member(*error, "code") : nullptr;
  const std::string* message = error ? string_member(*error, "message") : nullptr;
  // The published event carries its code and message at the top level; a nested error object, where a provider
  // sends one, is read first.
  if (!error || !error->is_object()) {
    code = string_member(event, "code");
    message = string_member(event, "message");
  }
  return fail("Responses API error [{}]: {}", code ? *code : "unknown", message ? *message : "Unknown error");
}

// Where error_fields_or_unknown yields nothing, the failure is still worded with a code in
// brackets, "server_error", so both forms of the text have the same shape.
tl::unexpected<Error> failed_event(const json& event) {
  const json* response = member(event, "response");
  const json* error = response ? member(*response, "error") : nullptr;
  if (auto fields = error_fields_or_unknown(error))
    return fail("Responses API response.failed [{}]: {}", fields->first, fields->second);
  return fail("Responses API response.failed [{}]: {}", "server_error",
              "Response failed (no error details provided — may be capacity/overload for the selected service "
              "tier).");
}

// Null when any step on the way, response, incomplete_details or a string reason, is missing. The
// parser treats that null like a reason other than the token limit, as a failure.
const std::string* incomplete_reason(const json& event) {
  const json* response = member(event, "response");
  const json* details = response ? member(*response, "incomplete_details") : nullptr;
  return details ? string_member(*details, "reason") : nullptr;
}

// With the reason "content_filter" and no message the text ends in "response.incomplete:
// content_filter"; with a message the reason moves into brackets and the message follows. A
// missing reason reads "unknown".
tl::unexpected<Error> incomplete_event(const json& event) {
  const json* response = member(event, "response");
  const json* details = response ? member(*response, "incomplete_details") : nullptr;
  const std::string* reason = incomplete_reason(event);
  const std::string* message = details ? string_member(*details, "message") : nullptr;
  const std::string_view reason_text = reason ? std::string_view(*reason) : "unknown";
  if (message && !message->empty())
    return fail("Responses API response.incomplete [{}]: {}", reason_text, *message);
  return fail("Responses API response.incomplete: {}", reason_text);
}

// Takes null so that the result of member() can be passed on unchecked. True means the item
// exists, which is what lets the callers dereference it afterwards.
bool is_function_call(const json* item) {
  const std::string* type = item ? string_member(*item, "type") : nullptr;
  return type && *type == "function_call";
}

} // namespace

// Applies one data line to the state. False means only that the line is not JSON; every event that
// parses gives true, also one of an unknown type, and completion is not told apart by the result.
// An error comes back for "error", "response.failed" and an incomplete answer not caused by the
// output token limit.
Result<bool> parse_responses_sse_line(std::string_view data, const StreamContext& context, StreamState& state) {
  auto parsed = morvane::json::parse(data);
  if (!parsed)
    return false;
  const json& event = *parsed;
  // JSON that is no object, or has no type string, gets an empty type: it matches no branch and
  // changes nothing in the answer.
  const std::string type = text_or_empty(event, "type");

  // The id is taken from the first events already, so it is known even if the stream breaks off
  // before "response.completed", which sets it again.
  if (type == "response.created" || type == "response.in_progress") {
    if (const json* response = member(event, "response"))
      if (const std::string* id = string_member(*response, "id"))
        state.response_id = *id;
  } else if (type == "response.output_text.delta") {
    // An empty delta is passed over entirely, so it neither counts as the first content nor emits
    // an event.
    if (const std::string* delta = string_member(event, "delta"); delta && !delta->empty()) {
      mark_first_content(context, state);
      state.text += *delta;
      emit_text(context, *delta);
    }
  } else if (type == "response.refusal.delta") {
    // A refusal is the answer the model gives in place of one: shown and kept as the answer's text.
    if (const std::string* delta = string_member(event, "delta"); delta && !delta->empty()) {
      mark_first_content(context, state);
      state.refusal = true;
      state.text += *delta;
      emit_text(context, *delta);
    }
  } else if (type == "response.reasoning_summary_text.delta") {
    if (const std::string* delta = string_member(event, "delta"); delta && !delta->empty()) {
      // Reasoning starts the clock but is not announced as streaming.
      if (!state.first_token_ms)
        state.first_token_ms = elapsed_ms(context.request_start);
      state.thinking += *delta;
      emit_thought(context, *delta);
    }
  } else if (type == "response.output_item.added") {
    // The argument deltas are matched to their call by output_index alone, so the call's id and
    // name are stored under that index before they come. Assigning replaces whatever the slot
    // held, its arguments included.
    if (const json* item = member(event, "item"); is_function_call(item))
      state.tool_calls[output_index(event)] = ToolCallEntry{.id = text_or_empty(*item, "call_id"),
                                                            .name = text_or_empty(*item, "name"),
                                                            .arguments = {},
                                                            .item_id = text_or_empty(*item, "id")};
  } else if (type == "response.function_call_arguments.delta") {
    // Marked before the delta is looked at, unlike in the text branches: the model has begun a
    // call, and that counts as answer content.
    mark_first_content(context, state);
    if (const std::string* delta = string_member(event, "delta")) {
      // Creates the entry if no "output_item.added" came for this index. Its id is then empty, and
      // the item's id stands in until "output_item.done" brings the call_id.
      ToolCallEntry& entry = state.tool_calls[output_index(event)];
      if (const std::string* item_id = string_member(event, "item_id"); item_id && entry.id.empty())
        entry.id = *item_id;
      entry.arguments += *delta;
    }
  } else if (type == "response.function_call_arguments.done") {
    // The event carries the complete arguments, so they replace the collected deltas; appending
    // would double them. The lookup uses find so that an index without a call does not gain a
    // nameless entry.
    if (const std::string* arguments = string_member(event, "arguments")) {
      if (auto entry = state.tool_calls.find(output_index(event)); entry != state.tool_calls.end())
        entry->second.arguments = *arguments;
    }
  } else if (type == "response.output_item.done") {
    // The finished item has the last word: the whole entry is rebuilt from it, whatever the deltas
    // left there. A member missing from the item becomes empty text, and item_id is cleared.
    if (const json* item = member(event, "item"); is_function_call(item))
      state.tool_calls[output_index(event)] = ToolCallEntry{.id = text_or_empty(*item, "call_id"),
                                                            .name = text_or_empty(*item, "name"),
                                                            .arguments = text_or_empty(*item, "arguments"),
                                                            .item_id = std::nullopt};
  } else if (type == "response.completed") {
    // The usage is read from this closing event, not from "response.created" or
    // "response.in_progress", though their records keep it for the diagnostics.
    if (const json* response = member(event, "response"); response && response->is_object()) {
      if (const std::string* id = string_member(*response, "id"))
        state.response_id = *id;
      if (const json* usage = member(*response, "usage"))
        read_usage(context, state, *usage);
    }
  } else if (type == "error") {
    return error_event(event);
  } else if (type == "response.failed") {
    return failed_event(event);
  } else if (type == "response.incomplete") {
    // Stopped at the output token limit, the answer so far is whole as far as it goes: it ends the stream like
    // "response.completed", marked as cut. Any other reason fails the answer.
    const std::string* reason = incomplete_reason(event);
    // A missing reason fails too. "max_output_tokens" goes on below and returns true, while
    // "content_filter" returns the error.
    if (!reason || *reason != "max_output_tokens")
      return incomplete_event(event);
    // From here on the event is handled as a completed one, so a cut answer still reports its id
    // and the tokens it used.
    state.cut_at_token_limit = true;
    if (const json* response = member(event, "response"); response && response->is_object()) {
      if (const std::string* id = string_member(*response, "id"))
        state.response_id = *id;
      if (const json* usage = member(*response, "usage"))
        read_usage(context, state, *usage);
    }
  }

  // Reached only by events that did not end in an error: the failing branches have returned before
  // this, so their events are not in the chunks.
  if (state.raw_chunks && kept_for_diagnostics(type))
    state.raw_chunks->push(shortened_record(type, event));
  return true;
}

} // namespace morvane::commands::agent::stream_parser
