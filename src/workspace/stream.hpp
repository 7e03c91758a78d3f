#pragma once

namespace morvane::workspace_executor {

// One of a command's two output streams.
enum class Stream { out, err };

} // namespace morvane::workspace_executor
