// What the diagnostics keep of an Interactions stream event.

#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "llm/json_access.hpp"
#include "llm/stream_parser.hpp"

namespace morvane::commands::agent::stream_parser {

namespace {

using detail::member;
using detail::string_member;
using nlohmann::json;

// A key that the source lacks is left out of the target rather than written as null, so the kept
// record still shows which members the event really had.
void copy_member(json& to, const json& from, std::string_view key) {
  if (const json* value = member(from, key))
    to[std::string(key)] = *value;
}

// A new object with those of the named members that exist; an empty object when the value is not one.
json reduce(const json& value, std::initializer_list<std::string_view> keys) {
  json reduced = json::object();
  for (std::string_view key : keys)
    copy_member(reduced, value, key);
  return reduced;
}

// Keeps the streamed text and arguments and cuts the content down to its text. The content's type
// survives only when it is something other than "text": {"type":"image","data":"..."} becomes
// {"type":"image"}, while {"type":"text","text":"hi"} becomes {"text":"hi"}.
json reduce_delta(const json& delta) {
  json reduced = reduce(delta, {"type", "text", "arguments"});
  if (const json* content = member(delta, "content")) {
    json kept = reduce(*content, {"text"});
    if (const std::string* type = string_member(*content, "type"); type && *type != "text")
      kept["type"] = *type;
    reduced["content"] = std::move(kept);
  }
  return reduced;
}

} // namespace

// Picks the members to keep by event type. A value that is not an object, or an event whose type
// is missing or not listed here, comes back whole, so a new kind of event stays fully visible
// until a branch is added for it.
json slim_gemini_chunk(const json& chunk) {
  if (!chunk.is_object())
    return chunk;
  const std::string* event_type = string_member(chunk, "event_type");
  // This view borrows the string inside chunk, so it must not outlive it; the slim objects take
  // their own copy.
  const std::string_view type = event_type ? std::string_view(*event_type) : std::string_view();

  if (type == "step.delta") {
    json slim = {{"event_type", type}};
    copy_member(slim, chunk, "index");
    if (const json* delta = member(chunk, "delta"))
      slim["delta"] = reduce_delta(*delta);
    return slim;
  }
  if (type == "interaction.created" || type == "interaction.status_update") {
    json slim = {{"event_type", type}};
    // The nested interaction object is preferred; the bare interaction_id is copied only when that
    // object is absent.
    if (const json* interaction = member(chunk, "interaction"))
      slim["interaction"] = reduce(*interaction, {"id", "model", "status", "service_tier"});
    else
      copy_member(slim, chunk, "interaction_id");
    copy_member(slim, chunk, "status");
    return slim;
  }
  if (type == "interaction.completed") {
    json slim = {{"event_type", type}};
    if (const json* interaction = member(chunk, "interaction")) {
      // Members outside this list, such as any output the finished interaction carries, are
      // dropped, and usage is cut to its totals.
      json kept = reduce(*interaction, {"id", "model", "status", "service_tier", "previous_interaction_id"});
      if (const json* usage = member(*interaction, "usage"))
        kept["usage"] = reduce(*usage, {"total_input_tokens", "total_output_tokens", "total_tokens",
                                        "total_cached_tokens", "total_thought_tokens", "total_tool_use_tokens"});
      slim["interaction"] = std::move(kept);
    }
    return slim;
  }
  return chunk;
}

} // namespace morvane::commands::agent::stream_parser
