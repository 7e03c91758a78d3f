#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "providers/app_client.hpp"

namespace morvane::commands::tool_executor {

// The running tool calls and the per-chat loop extensions. Application-wide state object.
struct ToolState {
  struct LoopExtensions {
    std::mutex mutex;
    // Extra agent-loop iterations granted to a chat's run, by chat id.
    std::map<std::string, std::uint32_t> by_chat;
  };
  // Running tool calls by call id, each registered with the chat id of the run that started it.
  std::shared_ptr<providers::AbortHandles> calls = std::make_shared<providers::AbortHandles>();
  std::shared_ptr<LoopExtensions> extensions = std::make_shared<LoopExtensions>();
};

} // namespace morvane::commands::tool_executor
