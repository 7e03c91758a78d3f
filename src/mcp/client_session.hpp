#pragma once

// One live MCP connection: JSON-RPC 2.0 over a transport (a child's standard input and output, or streamable
// HTTP), the initialize handshake, tool listing and tool calls.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/cancellation.hpp"
#include "core/error.hpp"
#include "mcp/server_config.hpp"

namespace morvane::commands::mcp_client::manager {

using Deadline = std::chrono::steady_clock::time_point;

// The protocol revision the client offers; the server may answer with one of the earlier ones it also knows.
inline constexpr std::string_view kProtocolVersion = "2025-06-18";

// Why a request got no result. `timed_out`: no answer before the deadline (the server may still act on it).
// `not_sent`: the request never left this side (the connection was already closed, or writing it failed), so the
// server cannot have acted on it. `failed`: anything else, the server may have acted.
struct RpcFailure {
  enum class Kind { timed_out, not_sent, failed } kind = Kind::failed;
  std::string message;
};

// Where a transport delivers what arrives. Called from the transport's own threads.
class TransportSink {
public:
  virtual ~TransportSink() = default;
  // One JSON-RPC message (a batch is already split).
  virtual void on_message(const nlohmann::json& message) = 0;
  // The request `id` will get no answer through this transport (an HTTP error, a stream that ended without one).
  // `reached`: the server may have acted on it; false when it refused the request before handling it (an HTTP
  // client error such as the 404 of a session it no longer knows) or it never went there (a refused redirect).
  virtual void on_request_failed(std::int64_t id, const std::string& reason, bool reached) = 0;
  // Nothing more will arrive.
  virtual void on_closed(const std::string& reason) = 0;
};

class McpTransport {
public:
  virtual ~McpTransport() = default;
  // Starts delivering to `sink`, which outlives the transport's threads (`close` joins them).
  virtual void start(TransportSink* sink) = 0;
  // Sends one message; the error text when it cannot be handed over.
  virtual tl::expected<void, std::string> send(const nlohmann::json& message) = 0;
  // The revision agreed in the handshake, for transports that repeat it on every request.
  virtual void set_protocol_version(const std::string&) {}
  // Ends the connection and joins the transport's threads; bounded in time; safe to call twice.
  virtual void close() = 0;
  // The process the transport started, when it started one.
  virtual std::optional<int> pid() const { return std::nullopt; }
};

class ClientSession {
public:
  // Runs the initialize handshake over `transport` and sends "notifications/initialized". The error text of a
  // failed handshake; a handshake unanswered by `deadline` fails as timed out.
  static tl::expected<std::shared_ptr<ClientSession>, RpcFailure>
  initialize(std::unique_ptr<McpTransport> transport, Deadline deadline, const CancellationToken& token);

  ~ClientSession();
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  // Every tool, following "nextCursor" until the server gives none.
  tl::expected<std::vector<RemoteToolSchema>, RpcFailure> list_tools(Deadline deadline, const CancellationToken& token);

  // "tools/call": the result object as the server sent it.
  tl::expected<nlohmann::json, RpcFailure> call_tool(const std::string& name, const nlohmann::json& arguments,
                                                     Deadline deadline, const CancellationToken& token);

  // Closes the connection (a child is ended); calls still waiting fail. Safe to call twice.
  void cancel();

  std::optional<int> pid() const;
  const std::string& protocol_version() const;

  struct Core;

private:
  explicit ClientSession(std::unique_ptr<McpTransport> transport);
  tl::expected<nlohmann::json, RpcFailure> request(const std::string& method, nlohmann::json params, Deadline deadline,
                                                   const CancellationToken& token);

  std::unique_ptr<Core> core_;
  std::unique_ptr<McpTransport> transport_;
  std::string protocol_version_;
};

} // namespace morvane::commands::mcp_client::manager
