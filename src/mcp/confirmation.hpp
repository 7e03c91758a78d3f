#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/cancellation.hpp"
#include "core/channel.hpp"
#include "core/error.hpp"
#include "mcp/client_state.hpp"

// Questions the core puts to the user and waits on: MCP server installs and removals, sub-agent deletions. The
// asking side opens a request, announces its id with an event of its own, and waits; the interface answers through
// `confirm_mcp_removal`.
namespace morvane::commands::mcp_client {

struct PendingConfirmation {
  std::string request_id;
  OneShotReceiver<Confirmation> answer;
};

// Registers a request under "{prefix}-{Unix milliseconds}". The number is counted on past every id pending at the
// time, so two requests in one millisecond never replace one another.
PendingConfirmation open_confirmation(McpConfirmationState& state, std::string_view prefix,
                                      std::optional<std::int64_t> now_millis = std::nullopt);

// Waits, without a time limit, for the answer. When the request is dropped unanswered its entry is removed and the
// wait fails with "Confirmation request cancelled (channel closed)". Cancellation throws and leaves the entry for
// the interface to answer into the void.
Result<Confirmation> wait_confirmation(McpConfirmationState& state, PendingConfirmation& pending,
                                       const CancellationToken& token);

// Takes the request out and delivers the answer (also when its waiter is gone); an unknown id fails with
// "Confirmation request '{}' not found or already resolved".
Result<void> confirm_mcp_removal(McpConfirmationState& state, const std::string& request_id, bool confirmed,
                                 std::optional<std::string> comment);

} // namespace morvane::commands::mcp_client
