#pragma once

// The network as a workspace's machine sees it.

#include <string>

#include "core/cancellation.hpp"
#include "core/error.hpp"
#include "http/client.hpp"

namespace morvane::workspace_executor {

// The final response to an HTTP request sent from the workspace's machine, after the redirects it followed.
struct HttpAnswer {
  int status = 0;
  // As received, in their order.
  http::Headers headers;
  // The address that answered.
  std::string url;
  // The body's bytes up to the request's body limit, or the failure that ended the transfer after the head.
  Result<std::string> body;
};

// Requests sent from a workspace's machine, as `WorkspaceExecutor` offers them (workspace/executor.hpp).
class WorkspaceNetwork {
public:
  virtual ~WorkspaceNetwork() = default;

  // Sends `request` from the workspace's machine as the HTTP client of http/client.hpp sends it (http and https
  // only, at most 10 redirects followed unless the request forbids them, compressed bodies decoded); fails with the
  // client's "Request to {url} failed: ..." when no head arrived.
  virtual Result<HttpAnswer> send_http(const http::Request& request, const CancellationToken& token) = 0;
};

} // namespace morvane::workspace_executor
