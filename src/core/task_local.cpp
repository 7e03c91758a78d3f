/*
 * Holds one optional chat id per thread; each scope swaps it out and puts it back, so nested
 * scopes must end innermost first.
 */
#include "core/task_local.hpp"

namespace morvane {

namespace {
thread_local std::optional<std::string> t_chat_id;
}

std::optional<std::string> ChatIdSlot::get() const {
  if (!t_chat_id || t_chat_id->empty())
    return std::nullopt;
  return t_chat_id;
}

ChatIdSlot::Scope::Scope(std::optional<std::string> chat_id) : saved_(std::move(t_chat_id)) {
  t_chat_id = std::move(chat_id);
}

ChatIdSlot::Scope::~Scope() {
  t_chat_id = std::move(saved_);
}

} // namespace morvane
