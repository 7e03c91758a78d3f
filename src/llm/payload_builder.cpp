#include "llm/payload_builder.hpp"

#include <cstdint>
#include <utility>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "json/parse.hpp"
#include "json/write.hpp"

namespace morvane::commands::payload_builder {

namespace {

// Only Unicode white space (bytes that are not UTF-8 are not blank).
bool blank(const std::string& text) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto size = static_cast<std::int32_t>(text.size());
  for (std::int32_t i = 0; i < size;) {
    UChar32 c;
    U8_NEXT(bytes, i, size, c);
    if (c < 0 || !u_isUWhiteSpace(c))
      return false;
  }
  return true;
}

std::optional<std::string> unless_blank(std::optional<std::string> text) {
  if (text && blank(*text))
    return std::nullopt;
  return text;
}

// A record's compact text read back as a value tree: keys sorted, numbers kept apart as written.
template <class T> nlohmann::json value_of(const T& record) {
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
