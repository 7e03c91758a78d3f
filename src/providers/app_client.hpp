#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/cancellation.hpp"
#include "http/client.hpp"

namespace morvane::providers {

// Abort handles by id (a message id, a tool call id), behind their own mutex.
class AbortHandles {
public:
  // Registers `token` under `id`; a handle registered before under that id is cancelled.
  void insert(const std::string& id, CancellationToken token);
  // Removes the handle of `id` and cancels it; false when there was none.
  bool abort(const std::string& id);
  // Removes the handle of `id` without cancelling it, if it is still `token` (a finished task clearing itself).
  void remove(const std::string& id, const CancellationToken& token);
  bool contains(const std::string& id) const;
  std::size_t size() const;

private:
  mutable std::mutex mutex_;
  std::map<std::string, CancellationToken> handles_;
};

// The shared HTTP client and the running requests. Application-wide state object. Each map sits in its own
// shared cell, so an agent run can keep them beyond the command that started it.
struct AppClient {
  std::shared_ptr<http::Client> http;
  // Running provider requests and agent runs by message id; aborting one cancels it.
  std::shared_ptr<AbortHandles> requests = std::make_shared<AbortHandles>();
  // Handed to every agent run beside `requests`; the agent loop decides what it keeps there.
  std::shared_ptr<AbortHandles> runs = std::make_shared<AbortHandles>();
};

} // namespace morvane::providers
