// Result formatters of the file and web tools.

#include <fmt/format.h>

#include "files/tool_formatters.hpp"
#include "tools/tool_formatter_read.hpp"

namespace morvane::commands::tool_formatter {

using namespace detail;

// The status picks the outcome, and any status other than a cancel or a success, or none at all,
// falls through to the message. A value with neither a known status nor a message is declined.
Formatted format_save_as(const json& value) {
  if (!value.is_object())
    return std::nullopt;
  const auto status = as_string(member(value, "status"));
  if (status == "Cancel" || status == "cancelled")
    return "Save cancelled by user.";
  if (status == "success" || status == "Success") {
    // Each detail is appended only when the value carries it, so a bare success still gives the
    // first line alone.
    std::string text = "✓ Saved";
    if (const auto filename = non_empty_string(member(value, "filename")))
      fmt::format_to(std::back_inserter(text), " '{}'", *filename);
    if (const auto path = non_empty_string(member(value, "path")))
      fmt::format_to(std::back_inserter(text), "\n  Path: {}", *path);
    if (const auto size = as_exact_count(member(value, "size")))
      fmt::format_to(std::back_inserter(text), "\n  Size: {}", format_bytes(*size));
    return text;
  }
  if (const auto message = as_string(member(value, "message")))
    return fmt::format("✗ {}", *message);
  return std::nullopt;
}

// The counter lives outside the lambda, which captures it by reference, so numbering carries on
// from one video to the next, starting at 1.
Formatted format_video_results(const json& value) {
  std::size_t number = 0;
  return array_lines(value, "No videos found.", "YouTube results ({}):\n", [&](std::string& text, const json& video) {
    const auto author = first_string(video, "authorName", "author_name");
    fmt::format_to(std::back_inserter(text), "{}. {} — {}", ++number, string_or(member(video, "title"), "?"),
                   author.value_or("?"));
    // The video's own address wins; the id, under either spelling, is turned into a watch address
    // only without one.
    if (const auto url = non_empty_string(member(video, "url")))
      fmt::format_to(std::back_inserter(text), "\n   {}", *url);
    else if (const auto id = first_string(video, "videoId", "video_id"))
      fmt::format_to(std::back_inserter(text), "\n   https://www.youtube.com/watch?v={}", *id);
  });
}

Formatted format_icons(const json& value) {
  return format_named_list(value, "icons");
}

} // namespace morvane::commands::tool_formatter
