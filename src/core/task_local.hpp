#pragma once

#include <optional>
#include <string>

namespace morvane {

// The chat id of the agent run a task belongs to; the logger tags lines with it. It belongs to the
// task, not to the thread: the runtime clears it when a task starts and restores the thread's value
// when the task ends, so tasks started from a run do not see the run's chat.
class ChatIdSlot {
public:
  // The chat id of the current scope; nullopt outside any scope or when the scope holds an empty id.
  std::optional<std::string> get() const;

  class Scope {
  public:
    explicit Scope(std::optional<std::string> chat_id);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

  private:
    std::optional<std::string> saved_;
  };

  Scope scope(std::string chat_id) const { return Scope(std::move(chat_id)); }
};

inline constexpr ChatIdSlot CURRENT_CHAT_ID{};

} // namespace morvane
