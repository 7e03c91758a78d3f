/*
 * Applies the empty-value rules to a request's optional fields and turns the finished record into
 * the JSON tree for the wire. Each with_* step works on an expiring payload and hands it back by
 * move, so the steps chain on a temporary; to_value then builds a separate tree and leaves its
 * record untouched.
 */
#include "llm/payload_builder.hpp"

#include <cstdint>
#include <utility>

#include "core/text.hpp"
#include "json/parse.hpp"
#include "json/write.hpp"

namespace morvane::commands::payload_builder {

namespace {

std::optional<std::string> unless_blank(std::optional<std::string> text) {
  if (text && trim_unicode_space(*text).empty())
    return std::nullopt;
  return text;
}

// A record's compact text read back as a value tree: keys sorted, numbers kept apart as written.
template <class T> nlohmann::json value_of(const T& record) {
  // Text that does not read back gives a null value, not an error.
  auto value = morvane::json::parse(morvane::json::write_compact(record));
  return value ? std::move(*value) : nlohmann::json();
}

} // namespace

InteractionPayload InteractionPayload::with_system_instruction(std::optional<std::string> text) && {
  system_instruction = unless_blank(std::move(text));
  return std::move(*this);
}

InteractionPayload InteractionPayload::with_previous_interaction_id(std::optional<std::string> id) && {
  previous_interaction_id = unless_blank(std::move(id));
  return std::move(*this);
}

InteractionPayload InteractionPayload::with_service_tier(std::optional<std::string> tier) && {
  tier = unless_blank(std::move(tier));
  // The blank test comes first, so " " is already gone here. The comparison is exact: "default"
  // drops the field, while " default " is kept as it stands.
  service_tier = tier && *tier == "default" ? std::nullopt : std::move(tier);
  return std::move(*this);
}

InteractionPayload InteractionPayload::with_tools(nlohmann::json value) && {
  if (!value.is_null() && !(value.is_array() && value.empty()))
    tools = std::move(value);
  return std::move(*this);
}

nlohmann::json to_value(const InteractionPayload& payload) {
  return value_of(payload);
}

nlohmann::json to_value(const InputContent& item) {
  return value_of(item);
}

} // namespace morvane::commands::payload_builder
