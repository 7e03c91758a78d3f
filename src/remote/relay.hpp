#pragma once

#include <map>
#include <mutex>
#include <string>

#include "core/channel.hpp"
#include "remote/messages.hpp"

namespace morvane::commands::remote_server {

// Relayed calls waiting for the main window's answer, by invocation id. The relay registers a call before it
// asks the main window, then waits on the receiver; `ws_invoke_response` completes it. Safe from any thread.
class PendingInvocations {
public:
  // Registers a call; a call already waiting under the same id is dropped (its receiver sees the end).
  OneShotReceiver<WsInvokeResult> add(const std::string& id);
  // Forgets a call whose wait ended without an answer.
  void remove(const std::string& id);
  // Hands the result to the call of the same id and forgets it; false when no call waits under that id.
  bool complete(WsInvokeResult result);
  std::size_t size() const;

private:
  mutable std::mutex mutex_;
  std::map<std::string, OneShotSender<WsInvokeResult>> calls_;
};

// The process-wide table of relayed calls.
PendingInvocations& pending_invocations();

// Body of the command `ws_invoke_response`: hands the result to the relayed call of the same id; a result
// whose id matches no waiting call is dropped without a message. Never fails.
Result<void> ws_invoke_response(WsInvokeResult response);

} // namespace morvane::commands::remote_server
