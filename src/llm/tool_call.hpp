#pragma once

// One tool call of a model's answer, as the run carries it from the provider's answer to the call's result.

#include <string>

#include <nlohmann/json.hpp>

namespace morvane::commands::agent {

struct ToolCall {
  // The provider's call id; empty when the answer gave none (or gave another kind of value).
  std::string id;
  std::string name;
  // As the provider sent them (JSON text for chat completions and Responses, usually an object for Interactions)
  // until the loop reads them; null when the call had none.
  nlohmann::json args;

  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

} // namespace morvane::commands::agent
