#pragma once

// The reply of the Interactions status and cancel requests, which the two commands also return to the interface.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "json/record.hpp"

namespace morvane::commands::interactions {

// No catch-all: a status outside these six fails the reply.
enum class InteractionStatus { InProgress, RequiresAction, Completed, Failed, Cancelled, Incomplete };

constexpr auto json_enum(InteractionStatus) {
  using enum InteractionStatus;
  return morvane::json::enum_table<InteractionStatus>({
      {"in_progress", InProgress},
      {"requires_action", RequiresAction},
      {"completed", Completed},
      {"failed", Failed},
      {"cancelled", Cancelled},
      {"incomplete", Incomplete},
  });
}

// Written with all three keys, `previous_interaction_id` as null when absent.
struct InteractionResponse {
  std::string id;
  InteractionStatus status = InteractionStatus::InProgress;
  std::optional<std::string> previous_interaction_id;

  static constexpr std::string_view json_name = "InteractionResponse";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{
        field("id", &InteractionResponse::id),
        field("status", &InteractionResponse::status),
        field("previous_interaction_id", &InteractionResponse::previous_interaction_id),
    };
  }
  friend bool operator==(const InteractionResponse&, const InteractionResponse&) = default;
};

} // namespace morvane::commands::interactions

// The readers are compiled once, in providers/records.cpp.
namespace morvane::json {
template <class T> Result<T> read_text(std::string_view text);
extern template Result<commands::interactions::InteractionResponse>
    read_text<commands::interactions::InteractionResponse>(std::string_view);
} // namespace morvane::json
