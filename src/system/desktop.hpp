#pragma once

// The two tools that act on the user's desktop, always on this machine: a notification, and handing a file, folder
// or link to its default application (xdg-open).

#include <string>
#include <string_view>
#include <tuple>

#include "core/error.hpp"
#include "shell/app_handle.hpp"
#include "system/system_tool_args.hpp"
#include "json/record.hpp"

namespace morvane::commands::system {

struct NotifyResult {
  bool success = true;
  std::string message;

  static constexpr std::string_view json_name = "NotifyResult";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("success", &NotifyResult::success), field("message", &NotifyResult::message)};
  }
};

// Shows the notification; fails with "Failed to show notification: {}".
Result<NotifyResult> notify(const shell::AppHandle& app, const NotifyArgs& args);

// Web and mail addresses go as they are; anything else is a path (joined to `workspace` unless absolute) that must
// exist. Starts xdg-open with the target as its one argument and does not wait for it.
Result<std::string> open_with_default_app(const std::string& workspace, const std::string& target);

} // namespace morvane::commands::system
