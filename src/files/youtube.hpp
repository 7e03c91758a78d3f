#pragma once

// Video search: the video site's results page through `curl`, the video ids picked out of it, and each id's oEmbed
// description (again through `curl`). The page download runs as a task of its own that `abort_tool` can stop by
// the call id it was registered under.

#include <cstdint>
#include <optional>
#include <string>

#include "core/cancellation.hpp"
#include "core/error.hpp"
#include "tools/tool_state.hpp"

namespace morvane::commands::youtube {

// The compact JSON array of the videos found, at most `n` (5 when absent); "No video results found on YouTube",
// "Tool execution cancelled", "YouTube search timed out after 15 seconds", "Curl failed: {}".
Result<std::string> search_youtube(const std::string& query, std::optional<std::uint64_t> n,
                                   const std::optional<std::string>& call_id, const tool_executor::ToolState& state,
                                   const CancellationToken& token = never_cancelled());

} // namespace morvane::commands::youtube
