#include "providers/app_client.hpp"

#include <optional>

namespace morvane::providers {

// Tokens are cancelled after the mutex is released: a cancellation callback may reach back into this map.

void AbortHandles::insert(const std::string& id, CancellationToken token) {
  std::optional<CancellationToken> replaced;
  {
    std::lock_guard lock(mutex_);
    auto [slot, fresh] = handles_.try_emplace(id, token);
    if (!fresh && !(slot->second == token)) {
      replaced = std::move(slot->second);
      slot->second = std::move(token);
    }
  }
  if (replaced)
    replaced->cancel();
}

bool AbortHandles::abort(const std::string& id) {
  std::optional<CancellationToken> taken;
  {
    std::lock_guard lock(mutex_);
    auto found = handles_.find(id);
    if (found == handles_.end())
      return false;
    taken = std::move(found->second);
    handles_.erase(found);
  }
  taken->cancel();
  return true;
}

void AbortHandles::remove(const std::string& id, const CancellationToken& token) {
  std::lock_guard lock(mutex_);
  auto found = handles_.find(id);
  if (found != handles_.end() && found->second == token)
    handles_.erase(found);
}

bool AbortHandles::contains(const std::string& id) const {
  std::lock_guard lock(mutex_);
  return handles_.count(id) != 0;
}

std::size_t AbortHandles::size() const {
  std::lock_guard lock(mutex_);
  return handles_.size();
}

} // namespace morvane::providers
