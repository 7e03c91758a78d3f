#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "remote/messages.hpp"
#include "json/record.hpp"

namespace morvane::commands::remote_server {

// Relayed calls waiting for the main window's answer, by invocation id. A relay registers its call before it asks
// the main window; `ws_invoke_response` completes it. No thread waits for an answer: each call holds the function
// that takes it. Safe from any thread; the functions run outside the table's lock.
class PendingInvocations {
public:
  // Takes the main window's answer, or nullopt when a newer call under the same id replaced this one.
  using Answer = std::function<void(std::optional<WsInvokeResult>)>;

  // Registers a call and answers its ticket; a call already waiting under the same id is replaced (it is told so).
  std::uint64_t add(const std::string& id, Answer answer);
  // Forgets the call of `ticket` whose wait ended without an answer; false when it was answered or replaced.
  bool remove(const std::string& id, std::uint64_t ticket);
  // Hands the result to the call of the same id and forgets it; false when no call waits under that id.
  bool complete(WsInvokeResult result);
  std::size_t size() const;

private:
  struct Call {
    std::uint64_t ticket = 0;
    Answer answer;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Call> calls_;
  std::uint64_t next_ticket_ = 0;
};

// The process-wide table of relayed calls.
PendingInvocations& pending_invocations();

// Body of the command `ws_invoke_response`: hands the result to the relayed call of the same id; a result
// whose id matches no waiting call is dropped without a message. Never fails.
Result<void> ws_invoke_response(WsInvokeResult response);

// "ws-invoke-request": a browser's call relayed to the main window, whose dialog it may need (an Invoke).
inline constexpr std::string_view kRelayEvent = "ws-invoke-request";

} // namespace morvane::commands::remote_server
