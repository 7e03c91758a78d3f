/*
 * Reads error and usage members that may be missing or of the wrong type, and works out an
 * answer's own token count, without keeping any state.
 */
#include "llm/stream_parser.hpp"

#include "llm/json_access.hpp"
#include "storage/message_cost.hpp"

namespace morvane::commands::agent::stream_parser {

// The views point into the strings inside `error`, so the result must not outlive that JSON value.
std::optional<std::pair<std::string_view, std::string_view>> error_fields_or_unknown(const nlohmann::json* error) {
  if (!error)
    return std::nullopt;
  const std::string* code = detail::string_member(*error, "code");
  const std::string* message = detail::string_member(*error, "message");
  return std::pair<std::string_view, std::string_view>{code ? std::string_view(*code) : "unknown",
                                                       message ? std::string_view(*message) : ""};
}

std::optional<std::uint64_t> usage_counter(std::optional<std::uint64_t> found, const nlohmann::json& usage,
                                           std::string_view key) {
  // Tests for presence, not size: a count of 0 found earlier is kept.
  if (found)
    return found;
  return detail::non_negative(detail::member(usage, key));
}

std::uint32_t answer_tokens(std::uint32_t prompt, std::uint32_t completion, std::uint32_t total,
                            std::optional<std::uint32_t> reasoning) {
  // Counts below 2^32 add up exactly in a double.
  return static_cast<std::uint32_t>(database::answer_tokens(prompt, completion, total, reasoning.value_or(0)));
}

} // namespace morvane::commands::agent::stream_parser
