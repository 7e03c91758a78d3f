/*
 * Pairs a question with its later answer through a one-shot channel whose sending half is stored
 * in a table under the request id. Opening stores the sender and returns the receiver; answering
 * takes the sender out and sends through it, which ends the wait. The state's mutex guards the
 * table and is not held while waiting or sending, so an answer can get in during a wait.
 */
#include "mcp/confirmation.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/time.hpp"

namespace morvane::commands::mcp_client {

PendingConfirmation open_confirmation(McpConfirmationState& state, std::string_view prefix,
                                      std::optional<std::int64_t> now_millis) {
  auto [sender, receiver] = make_oneshot<Confirmation>();
  std::int64_t number = std::max<std::int64_t>(0, now_millis.value_or(time::unix_millis()));
  std::lock_guard lock(state.mutex);
  // The lock covers both the search and the insert, so two openers cannot settle on the same id.
  // With "rm-5" and "rm-6" pending, a request at 5 becomes "rm-7".
  std::string id = fmt::format("{}-{}", prefix, number);
  while (state.pending.contains(id))
    id = fmt::format("{}-{}", prefix, ++number);
  state.pending.emplace(id, std::move(sender));
  return PendingConfirmation{std::move(id), std::move(receiver)};
}

Result<Confirmation> wait_confirmation(McpConfirmationState& state, PendingConfirmation& pending,
                                       const CancellationToken& token) {
  if (auto answer = pending.answer.wait(token))
    return std::move(*answer);
  {
    std::lock_guard lock(state.mutex);
    auto entry = state.pending.find(pending.request_id);
    // Only a spent sender under our id is ours to clear.
    if (entry != state.pending.end() && entry->second.sent_or_dropped())
      state.pending.erase(entry);
  }
  return fail("Confirmation request cancelled (channel closed)");
}

Result<void> confirm_mcp_removal(McpConfirmationState& state, const std::string& request_id, bool confirmed,
                                 std::optional<std::string> comment) {
  OneShotSender<Confirmation> sender;
  {
    std::lock_guard lock(state.mutex);
    auto entry = state.pending.find(request_id);
    if (entry == state.pending.end())
      return fail("Confirmation request '{}' not found or already resolved", request_id);
    // Moved out and erased under one lock, so a second answer to the same id finds no entry and
    // fails.
    sender = std::move(entry->second);
    state.pending.erase(entry);
  }
  // A waiter that is gone simply does not hear it.
  sender.send(Confirmation{confirmed, std::move(comment)});
  return {};
}

} // namespace morvane::commands::mcp_client
