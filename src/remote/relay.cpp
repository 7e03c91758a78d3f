#include "remote/relay.hpp"

namespace morvane::commands::remote_server {

OneShotReceiver<WsInvokeResult> PendingInvocations::add(const std::string& id) {
  auto [sender, receiver] = make_oneshot<WsInvokeResult>();
  OneShotSender<WsInvokeResult> replaced;
  std::lock_guard lock(mutex_);
  auto& slot = calls_[id];
  replaced = std::move(slot);
  slot = std::move(sender);
  return std::move(receiver);
}

void PendingInvocations::remove(const std::string& id) {
  OneShotSender<WsInvokeResult> dropped;
  std::lock_guard lock(mutex_);
  auto found = calls_.find(id);
  if (found == calls_.end())
    return;
  dropped = std::move(found->second);
  calls_.erase(found);
}

bool PendingInvocations::complete(WsInvokeResult result) {
  OneShotSender<WsInvokeResult> sender;
  {
    std::lock_guard lock(mutex_);
    auto found = calls_.find(result.id);
    if (found == calls_.end())
      return false;
    sender = std::move(found->second);
    calls_.erase(found);
  }
  return sender.send(std::move(result));
}

std::size_t PendingInvocations::size() const {
  std::lock_guard lock(mutex_);
  return calls_.size();
}

PendingInvocations& pending_invocations() {
  // Never destroyed: relay tasks may still reach it while static destructors run.
  static auto* table = new PendingInvocations();
  return *table;
}

Result<void> ws_invoke_response(WsInvokeResult response) {
  (void)pending_invocations().complete(std::move(response));
  return {};
}

} // namespace morvane::commands::remote_server
