#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace morvane::commands::live_tier {

// The service tier a chat's running agent loop switches to, set from the interface while the run goes on.
// Application-wide state object; no chat has a live tier at start.
class LiveTierState {
public:
  void set(const std::string& chat_id, std::string tier) {
    std::lock_guard lock(mutex_);
    tiers_[chat_id] = std::move(tier);
  }
  std::optional<std::string> get(const std::string& chat_id) const {
    std::lock_guard lock(mutex_);
    auto found = tiers_.find(chat_id);
    return found == tiers_.end() ? std::nullopt : std::optional<std::string>(found->second);
  }
  void clear(const std::string& chat_id) {
    std::lock_guard lock(mutex_);
    tiers_.erase(chat_id);
  }

private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> tiers_;
};

} // namespace morvane::commands::live_tier
