/*
 * Pairs the main window's answers with the browser calls that wait for them. A call enters under
 * its id with a fresh ticket and leaves once: by its answer, by removal, or by a newer call under
 * the same id.
 */
#include "remote/relay.hpp"

#include <utility>

#include "json/parse.hpp"

namespace morvane::commands::remote_server {

std::uint64_t PendingInvocations::add(const std::string& id, Answer answer) {
  // Declared outside the locked block, so that the old function runs after the unlock: one that
  // called back into the table would otherwise deadlock on the mutex.
  Call replaced;
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(mutex_);
    ticket = ++next_ticket_;
    auto& slot = calls_[id];
    replaced = std::exchange(slot, Call{ticket, std::move(answer)});
  }
  if (replaced.answer)
    replaced.answer(std::nullopt);
  return ticket;
}

bool PendingInvocations::remove(const std::string& id, std::uint64_t ticket) {
  // Declared before the lock and so destroyed after it: whatever the function holds is released
  // with the mutex free.
  Call dropped;
  std::lock_guard lock(mutex_);
  auto found = calls_.find(id);
  // Ticket 1 replaced by ticket 2 under the same id: the time-out of 1 finds 2 here and leaves it
  // waiting.
  if (found == calls_.end() || found->second.ticket != ticket)
    return false;
  dropped = std::move(found->second);
  calls_.erase(found);
  return true;
}

bool PendingInvocations::complete(WsInvokeResult result) {
  Call call;
  {
    std::lock_guard lock(mutex_);
    auto found = calls_.find(result.id);
    if (found == calls_.end())
      return false;
    call = std::move(found->second);
    calls_.erase(found);
  }
  call.answer(std::move(result));
  return true;
}

std::size_t PendingInvocations::size() const {
  std::lock_guard lock(mutex_);
  return calls_.size();
}

PendingInvocations& pending_invocations() {
  // Never destroyed: answers may still arrive while static destructors run.
  static auto* table = new PendingInvocations();
  return *table;
}

Result<void> ws_invoke_response(WsInvokeResult response) {
  // The text goes into the browser's message as it is, so it must be one whole JSON value.
  if (response.ok && !::morvane::json::parse(*response.ok))
    return fail("The answer to relayed call '{}' is not one JSON value", response.id);
  (void)pending_invocations().complete(std::move(response));
  return {};
}

} // namespace morvane::commands::remote_server
