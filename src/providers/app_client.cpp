/*
 * Keeps the records of running work that other threads may stop or wait for. Work registers under
 * an id, an abort finds it by that id, and finished work removes an entry only while it is still
 * its own. Each record guards its map with its own mutex. For chats the order is claim, then enter
 * by the run's task, then leave for the claim and later for the task.
 */
#include "providers/app_client.hpp"

#include <utility>
#include <vector>

namespace morvane::providers {

HttpHandle http_handle(const AppClient& client) {
  return HttpHandle{client.http ? client.http : http::shared_client()};
}

// Tokens are cancelled after the mutex is released: a cancellation callback may reach back into this map.

bool AbortHandles::insert(const std::string& id, CancellationToken token) {
  return insert(id, std::move(token), {});
}

bool AbortHandles::insert(const std::string& id, CancellationToken token, std::string chat_id) {
  return insert(id, std::move(token), std::move(chat_id), nullptr);
}

bool AbortHandles::insert(const std::string& id, CancellationToken token, std::string chat_id,
                          std::shared_ptr<EventGate> gate) {
  std::optional<CancellationToken> replaced;
  {
    std::lock_guard lock(mutex_);
    // Copies go in here, because the entry is built even when the id is taken, and the originals
    // are then still needed below.
    auto [slot, fresh] = handles_.try_emplace(id, Entry{token, chat_id, gate});
    if (!fresh) {
      // Registering the same token again must not cancel it: only its chat and gate are updated,
      // and the answer is false.
      if (!(slot->second.token == token))
        replaced = std::move(slot->second.token);
      slot->second = Entry{std::move(token), std::move(chat_id), std::move(gate)};
    }
  }
  if (!replaced)
    return false;
  replaced->cancel();
  return true;
}

void AbortHandles::replace(const std::string& id, CancellationToken token) {
  std::lock_guard lock(mutex_);
  auto [slot, fresh] = handles_.try_emplace(id, Entry{token, {}});
  // Only the token changes, so the gate of the older entry is kept as well as its chat.
  if (!fresh)
    slot->second.token = std::move(token);
}

bool AbortHandles::abort(const std::string& id, std::shared_ptr<EventGate>* gate) {
  std::optional<CancellationToken> taken;
  {
    std::lock_guard lock(mutex_);
    auto found = handles_.find(id);
    if (found == handles_.end())
      return false;
    taken = std::move(found->second.token);
    // The gate has to be moved out before the erase destroys the entry. When the id is unknown,
    // the caller's pointer is left untouched.
    if (gate)
      *gate = std::move(found->second.gate);
    handles_.erase(found);
  }
  taken->cancel();
  return true;
}

std::size_t AbortHandles::abort_chat(const std::string& chat_id) {
  std::vector<CancellationToken> taken;
  // Handles without a chat are stored with an empty chat id, so an empty argument would otherwise
  // match all of them.
  if (chat_id.empty())
    return 0;
  {
    std::lock_guard lock(mutex_);
    for (auto it = handles_.begin(); it != handles_.end();) {
      if (it->second.chat_id == chat_id) {
        taken.push_back(std::move(it->second.token));
        // Erasing invalidates the iterator, so the loop goes on from the one that erase returns.
        it = handles_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& token : taken)
    token.cancel();
  return taken.size();
}

std::vector<std::string> AbortHandles::abort_all() {
  std::map<std::string, Entry> taken;
  {
    std::lock_guard lock(mutex_);
    // The swap empties the map in one step; a handle registered while the taken ones are being
    // cancelled lands in the map and is left alone.
    taken.swap(handles_);
  }
  std::vector<std::string> ids;
  for (const auto& [id, entry] : taken) {
    entry.token.cancel();
    ids.push_back(id);
  }
  return ids;
}

std::vector<std::string> AbortHandles::ids() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> ids;
  ids.reserve(handles_.size());
  for (const auto& [id, entry] : handles_)
    ids.push_back(id);
  return ids;
}

void AbortHandles::remove(const std::string& id, const CancellationToken& token) {
  std::lock_guard lock(mutex_);
  auto found = handles_.find(id);
  if (found != handles_.end() && found->second.token == token)
    handles_.erase(found);
}

bool AbortHandles::contains(const std::string& id) const {
  std::lock_guard lock(mutex_);
  return handles_.count(id) != 0;
}

std::optional<std::string> AbortHandles::chat_of(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto found = handles_.find(id);
  if (found == handles_.end() || found->second.chat_id.empty())
    return std::nullopt;
  return found->second.chat_id;
}

std::size_t AbortHandles::size() const {
  std::lock_guard lock(mutex_);
  return handles_.size();
}

std::optional<RunningChats::Place> RunningChats::claim(const std::string& chat_id) {
  std::unique_lock lock(mutex_);
  // An entry without a gate is another launch's hold. The wait has no time limit, so every claim
  // must be matched by a leave.
  left_.wait(lock, [&] {
    for (const auto& [place, entry] : entries_)
      if (entry.chat_id == chat_id && !entry.gate)
        return false;
    return true;
  });
  // The lock is held since the wait ended, so each entry of this chat has a gate here and can be
  // asked. A run whose gate has ended does not block the claim.
  for (const auto& [place, entry] : entries_)
    if (entry.chat_id == chat_id && !entry.gate->ended())
      return std::nullopt;
  // Check and hold happen under one lock, so two claims cannot both pass. The first place is 1,
  // and numbers are not reused after a leave.
  entries_.emplace(++next_, Entry{chat_id, nullptr});
  return next_;
}

RunningChats::Place RunningChats::enter(const std::string& chat_id, std::shared_ptr<EventGate> gate) {
  std::lock_guard lock(mutex_);
  // Nothing is checked here: the launch that holds the chat enters the task before letting go, so
  // for a moment both entries stand.
  entries_.emplace(++next_, Entry{chat_id, std::move(gate)});
  return next_;
}

bool RunningChats::idle_within(const std::string& chat_id, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The condition is tested at once, after a wake-up from leave, and a last time when the limit
  // runs out.
  return left_.wait_for(lock, limit, [&] {
    for (const auto& [place, entry] : entries_)
      if (entry.chat_id == chat_id && (!entry.gate || !entry.gate->ended()))
        return false;
    return true;
  });
}

void RunningChats::leave(Place place) {
  {
    std::lock_guard lock(mutex_);
    entries_.erase(place);
  }
  // Waiters may be waiting for different chats, so all are woken and each tests its own condition
  // again.
  left_.notify_all();
}

void AbortFlags::insert(const std::string& id, AbortFlag flag) {
  // Declared outside the locked block, so the old flag is released only after the mutex is free.
  AbortFlag replaced;
  {
    std::lock_guard lock(mutex_);
    auto& slot = flags_[id];
    replaced = std::exchange(slot, std::move(flag));
  }
}

bool AbortFlags::set(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto found = flags_.find(id);
  // A null flag stored under the id counts as none.
  if (found == flags_.end() || !found->second)
    return false;
  found->second->store(true);
  return true;
}

void AbortFlags::remove(const std::string& id, const AbortFlag& flag) {
  std::lock_guard lock(mutex_);
  auto found = flags_.find(id);
  // Shared pointers compare by address, so two separate flags that are both false still differ.
  if (found != flags_.end() && found->second == flag)
    flags_.erase(found);
}

bool AbortFlags::contains(const std::string& id) const {
  std::lock_guard lock(mutex_);
  return flags_.count(id) != 0;
}

std::size_t AbortFlags::size() const {
  std::lock_guard lock(mutex_);
  return flags_.size();
}

} // namespace morvane::providers
