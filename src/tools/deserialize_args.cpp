#include "tools/deserialize_args.hpp"

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/utf8.hpp"
#include "logging/log.hpp"
#include "tools/repair_json.hpp"
#include "json/parse.hpp"

namespace morvane::commands::tool_executor {

namespace {

bool contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// The text between `marker` and the next backtick, or nothing when either is missing.
std::optional<std::string_view> quoted_after(std::string_view text, std::string_view marker) {
  const std::size_t start = text.find(marker);
  if (start == std::string_view::npos)
    return std::nullopt;
  const std::size_t from = start + marker.size();
  const std::size_t close = text.find('`', from);
  if (close == std::string_view::npos)
    return std::nullopt;
  return text.substr(from, close - from);
}

// The model gets a short sentence it can act on; the reader's own text goes to the log beside it. The markers are
// plain substring tests, so the order of the rules decides which one a text falls under.
std::string short_failure(std::string_view message) {
  if (contains(message, "missing field")) {
    if (auto key = quoted_after(message, "missing field `"))
      return fmt::format("Missing required field: '{}'", *key);
    return "Missing required field in arguments";
  }
  if (contains(message, "invalid type:")) {
    if (!contains(message, "expected struct"))
      return "Invalid argument type";
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kinds{{
        {"invalid type: string", "string"},
        {"invalid type: integer", "integer"},
        {"invalid type: float", "float"},
        {"invalid type: boolean", "boolean"},
        {"invalid type: array", "array"},
        {"invalid type: null", "null"},
        {"invalid type: map", "map/object"},
    }};
    std::string_view kind = "unknown";
    for (const auto& [marker, word] : kinds) {
      if (contains(message, marker)) {
        kind = word;
        break;
      }
    }
    const std::size_t at = message.find("expected ");
    const std::string_view expected = at == std::string_view::npos ? "unknown" : message.substr(at + 9);
    return fmt::format("Invalid argument type: got {} but expected {}", kind, expected);
  }
  if (contains(message, "unknown field")) {
    if (auto key = quoted_after(message, "unknown field `"))
      return fmt::format("Unknown field: '{}' (check the tool schema for valid fields)", *key);
    return "Unknown field in arguments";
  }
  return std::string(utf8_prefix(message, 300));
}

} // namespace

namespace detail {

Result<void> deserialize_into(const nlohmann::json& args, std::string_view tool_name, RecordReader read, void* record) {
  const nlohmann::json* value = &args;
  nlohmann::json parsed;
  if (args.is_string()) {
    // Only this one level is unwrapped: a string whose text is another string is read as that string, and fails.
    const std::string& text = args.get_ref<const std::string&>();
    auto first = json::parse(text);
    if (first) {
      parsed = std::move(*first);
    } else {
      auto repaired = repair_to_value(text);
      if (!repaired) {
        // The model is told of its own text's first fault, not of the repaired text's.
        logger::warn(log_target,
                     "[ToolExecutor] Failed to parse stringified arguments for tool '{}': {}. JSON repair also "
                     "failed. Raw preview: {}",
                     tool_name, first.error().message, quoted_preview(text));
        return fail("Invalid arguments for tool '{}': arguments string is not valid JSON ({}). Please provide a "
                    "valid JSON object with the required fields.",
                    tool_name, first.error().message);
      }
      logger::info(log_target, "[ToolExecutor] JSON repair succeeded for tool '{}' (repaired {} chars)", tool_name,
                   text.size());
      parsed = std::move(*repaired);
    }
    value = &parsed;
  }

  Result<void> done = read(*value, record);
  if (!done) {
    const std::string& raw = done.error().message;
    const std::string short_text = short_failure(raw);
    logger::warn(log_target, "[ToolExecutor] Deserialization failed for tool '{}': {} (raw error: {})", tool_name,
                 short_text, raw);
    return fail("Invalid arguments for tool '{}': {}. Please provide a valid JSON object with the correct field types "
                "as specified in the tool schema.",
                tool_name, short_text);
  }
  return {};
}

} // namespace detail

} // namespace morvane::commands::tool_executor
