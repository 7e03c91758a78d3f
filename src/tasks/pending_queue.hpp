#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace morvane::commands::pending_queue {

// A user message typed while the chat's agent loop runs, waiting for the loop to take it.
struct PendingMessage {
  std::string id; // "pending-" and the Unix time in milliseconds
  std::string text;
  std::optional<std::string> model;
  std::optional<std::string> service_tier;
  std::vector<nlohmann::json> attachments;
};

// The queued user messages of every chat, oldest first. Application-wide state object, empty at start.
class PendingMessageQueue {
public:
  // Appends the message and answers the chat's queue length.
  std::size_t push(const std::string& chat_id, PendingMessage message) {
    std::lock_guard lock(mutex_);
    auto& queue = queues_[chat_id];
    queue.push_back(std::move(message));
    return queue.size();
  }
  // Takes every queued message of the chat, oldest first.
  std::vector<PendingMessage> take_all(const std::string& chat_id) {
    std::lock_guard lock(mutex_);
    auto found = queues_.find(chat_id);
    if (found == queues_.end())
      return {};
    auto taken = std::move(found->second);
    queues_.erase(found);
    return taken;
  }
  std::size_t length(const std::string& chat_id) const {
    std::lock_guard lock(mutex_);
    auto found = queues_.find(chat_id);
    return found == queues_.end() ? 0 : found->second.size();
  }

private:
  mutable std::mutex mutex_;
  std::map<std::string, std::vector<PendingMessage>> queues_;
};

} // namespace morvane::commands::pending_queue
