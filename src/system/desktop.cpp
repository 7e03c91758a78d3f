/*
 * Passes a notification to the app handle, and resolves and checks a target before it is handed to
 * the opener, so that a missing path ends in an error here.
 */
#include "system/desktop.hpp"

#include <filesystem>
#include <sys/stat.h>

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "shell/opener.hpp"

namespace morvane::commands::system {

Result<tool_executor::Acknowledgement> notify(const shell::AppHandle& app, const NotifyArgs& args) {
  if (auto shown = app.notify(args.title, args.body); !shown)
    return fail("Failed to show notification: {}", shown.error().message);
  return tool_executor::Acknowledgement{fmt::format("Notification sent: '{}'", args.title)};
}

Result<std::string> open_with_default_app(const std::string& workspace, const std::string& target) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::string_view trimmed = target;
  while (!trimmed.empty() && space(trimmed.front()))
    trimmed.remove_prefix(1);
  while (!trimmed.empty() && space(trimmed.back()))
    trimmed.remove_suffix(1);
  if (trimmed.empty())
    return fail_text("Target path or URL is required");
  std::string chosen(trimmed);
  if (!(trimmed.starts_with("http://") || trimmed.starts_with("https://") || trimmed.starts_with("mailto:"))) {
    std::filesystem::path path =
        trimmed.starts_with('/') ? std::filesystem::path(chosen) : std::filesystem::path(workspace) / chosen;
    struct stat info {};
    // stat follows symbolic links, so a link whose target is gone also counts as not existing.
    if (::stat(path.c_str(), &info) != 0)
      return fail("Path does not exist: {}", utf8_lossy(path.string()));
    chosen = utf8_lossy(path.string());
  }
  // Success means only that the opener was started, not that an application showed the target.
  if (auto started = shell::spawn_opener(chosen); !started)
    return fail("Failed to open '{}': {}", chosen, started.error().message);
  return fmt::format("Opened: {}", chosen);
}

} // namespace morvane::commands::system
