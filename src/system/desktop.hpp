#pragma once

// The two tools that act on the user's desktop, always on this machine: a notification, and handing a file, folder
// or link to its default application (xdg-open).

#include <string>

#include "core/error.hpp"
#include "shell/app_handle.hpp"
#include "system/system_tool_args.hpp"
#include "tools/acknowledgement.hpp"

namespace morvane::commands::system {

// Shows the notification: "Notification sent: '{title}'"; fails with "Failed to show notification: {}".
Result<tool_executor::Acknowledgement> notify(const shell::AppHandle& app, const NotifyArgs& args);

// Web and mail addresses go as they are; anything else is a path (joined to `workspace` unless absolute) that must
// exist. Starts xdg-open with the target as its one argument and does not wait for it.
Result<std::string> open_with_default_app(const std::string& workspace, const std::string& target);

} // namespace morvane::commands::system
