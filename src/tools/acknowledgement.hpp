#pragma once

// The answers of bodies that report only that they succeeded, with or without a sentence. Light (no JSON engine):
// bodies outside the tool rows answer them too.

#include <string>
#include <string_view>
#include <tuple>

#include "core/error.hpp"
#include "json/record.hpp"

namespace morvane::commands::tool_executor {

// A body that answers nothing but that it succeeded: {"success": true}, which the model reads as "✓ Done".
struct Done {
  bool success = true;

  static constexpr std::string_view json_name = "Done";
  static auto json_fields() { return std::tuple{json::field("success", &Done::success)}; }
};
std::string render_done(const Done& done);

// An acknowledgement: {"message": …, "success": true}, which the model reads as its message.
struct Acknowledgement {
  std::string message;
  bool success = true;

  static constexpr std::string_view json_name = "Acknowledgement";
  static auto json_fields() {
    return std::tuple{json::field("message", &Acknowledgement::message),
                      json::field("success", &Acknowledgement::success)};
  }
};
std::string render_acknowledgement(const Acknowledgement& acknowledgement);

// Done for a success without value; the failure unchanged.
Result<Done> success_marker(Result<void> outcome);
// The acknowledgement `message` for a success without value; the failure unchanged.
Result<Acknowledgement> acknowledged(Result<void> outcome, std::string message);

} // namespace morvane::commands::tool_executor
