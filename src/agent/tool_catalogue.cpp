/*
 * Parses the built-in tool text into one shared array, handed out by const reference, and converts
 * single definitions into the function shape a run's list holds, building a new object each time.
 */
#include "agent/tool_catalogue.hpp"

#include <nlohmann/json.hpp>

namespace morvane::commands::agent {

const nlohmann::json& builtin_tool_catalogue() {
  // A function-local static: parsed once, and the initialisation is thread-safe.
  static const nlohmann::json catalogue = [] {
    // With exceptions off, broken text gives a discarded value, which is not an array, so the next
    // line answers with an empty one.
    nlohmann::json parsed = nlohmann::json::parse(builtin_tool_catalogue_text(), nullptr, /*allow_exceptions=*/false);
    return parsed.is_array() ? parsed : nlohmann::json::array();
  }();
  return catalogue;
}

std::optional<nlohmann::json> to_function_shape(const nlohmann::json& tool) {
  if (!tool.is_object())
    return std::nullopt;
  auto name = tool.find("name");
  if (name == tool.end() || !name->is_string())
    return std::nullopt;
  auto member_or_null = [&](const char* key) {
    auto found = tool.find(key);
    return found == tool.end() ? nlohmann::json() : *found;
  };
  // Only the presence of "inputSchema" is tested: if it is there but null, "parameters" becomes
  // null and an existing "parameters" is ignored.
  nlohmann::json parameters = tool.contains("inputSchema") ? tool.at("inputSchema") : member_or_null("parameters");
  return nlohmann::json{
      {"type", "function"},
      {"name", *name},
      {"description", member_or_null("description")},
      {"parameters", std::move(parameters)},
  };
}

} // namespace morvane::commands::agent
