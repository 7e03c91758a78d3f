/*
 * Matches JSON-RPC answers to the callers waiting for them and builds the MCP handshake, tool
 * listing and tool calls on that. A caller's thread registers a sender under a fresh id, sends the
 * message and blocks on the receiver; the transport's threads deliver into Core, which finds the
 * sender by id and wakes the caller. The waiting senders, the id counter and the closing reason
 * are shared between those threads under one mutex. Sessions are handed out by `initialize` alone,
 * so the handshake has succeeded before tools can be listed or called.
 */
#include "mcp/client_session.hpp"

#include <map>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/channel.hpp"

namespace morvane::commands::mcp_client::manager {

namespace {

using Answer = tl::expected<nlohmann::json, RpcFailure>;

// Revisions of the protocol whose messages this client reads; the server picks one no later than the offer.
constexpr std::string_view kKnownVersions[] = {"2024-11-05", "2025-03-26", "2025-06-18"};

// This kind tells the caller that the server may have acted, so it suits answers that did arrive
// but cannot be used.
RpcFailure failed(std::string message) {
  return RpcFailure{RpcFailure::Kind::failed, std::move(message)};
}

// Copes with errors of an unexpected shape: {"code": -32601, "message": "Method not found"} gives
// "MCP error -32601: Method not found", while an error without a text message is shown as its raw
// JSON.
std::string describe_error(const nlohmann::json& error) {
  std::string message = error.is_object() && error.contains("message") && error["message"].is_string()
                            ? error["message"].get<std::string>()
                            : error.dump();
  if (error.is_object() && error.contains("code") && error["code"].is_number_integer())
    return fmt::format("MCP error {}: {}", error["code"].get<std::int64_t>(), message);
  return message;
}

} // namespace

// The JSON-RPC side: requests waiting for their answers by id, and the answers to the server's own requests.
struct ClientSession::Core : TransportSink {
  McpTransport* transport = nullptr;
  // Guards `next_id`, `waiting` and `closed`. It is released before a sender is used, so no caller
  // is woken while the lock is held.
  std::mutex mutex;
  std::int64_t next_id = 1;
  std::map<std::int64_t, Sender<Answer>> waiting;
  // Keeps the first reason given and is never cleared; from then on `request` refuses at once
  // instead of waiting for an answer that cannot come.
  std::optional<std::string> closed;

  void on_message(const nlohmann::json& message) override {
    if (!message.is_object())
      return;
    // A "method" member marks something the server started. Its id comes from the server's own
    // numbering and must not be looked up in `waiting`, where the same number may stand for one of
    // our requests.
    auto method = message.find("method");
    auto id = message.find("id");
    if (method != message.end()) {
      // A request of the server: only ping is served; a notification needs no answer.
      if (id == message.end())
        return;
      nlohmann::json reply{{"jsonrpc", "2.0"}, {"id", *id}};
      if (*method == "ping")
        reply["result"] = nlohmann::json::object();
      else
        reply["error"] = {{"code", -32601}, {"message", "Method not found"}};
      (void)transport->send(reply);
      return;
    }
    // Ids given out here are integers, so an answer with a string or null id belongs to no waiting
    // request.
    if (id == message.end() || !id->is_number_integer())
      return;
    // An "error" member wins over a result. An answer with neither becomes null, which the callers
    // turn down because they expect an object.
    Answer answer = message.contains("error") ? Answer(tl::unexpected(failed(describe_error(message["error"]))))
                                              : Answer(message.value("result", nlohmann::json(nullptr)));
    resolve(id->get<std::int64_t>(), std::move(answer));
  }

  void on_request_failed(std::int64_t id, const std::string& reason, bool reached) override {
    resolve(id, tl::unexpected(RpcFailure{reached ? RpcFailure::Kind::failed : RpcFailure::Kind::not_sent, reason}));
  }

  void on_closed(const std::string& reason) override {
    std::map<std::int64_t, Sender<Answer>> dropped;
    {
      // Setting `closed` and emptying the map under one lock leaves no gap: a request registers
      // either before this, and is failed below, or after it, and sees `closed`.
      std::lock_guard lock(mutex);
      if (!closed)
        closed = reason;
      dropped.swap(waiting);
    }
    for (auto& [id, sender] : dropped)
      sender.send(tl::unexpected(failed(reason)));
  }

  // Whoever takes the entry out of the map first decides the outcome; a duplicate, or an answer to
  // a request already given up, finds no entry and is dropped.
  void resolve(std::int64_t id, Answer answer) {
    Sender<Answer> sender;
    {
      std::lock_guard lock(mutex);
      auto found = waiting.find(id);
      if (found == waiting.end())
        return;
      sender = std::move(found->second);
      waiting.erase(found);
    }
    sender.send(std::move(answer));
  }
};

ClientSession::ClientSession(std::unique_ptr<McpTransport> transport)
    : core_(std::make_unique<Core>()), transport_(std::move(transport)) {
  // The pointer has to be in place before `start`, because a ping may arrive at once and is
  // answered through it.
  core_->transport = transport_.get();
  transport_->start(core_.get());
}

ClientSession::~ClientSession() {
  cancel();
}

// `close` joins the transport's threads, so nothing more is delivered while the remaining calls
// are failed. Calling on_closed here wakes them whatever the transport itself reported; a second
// call finds an empty map.
void ClientSession::cancel() {
  transport_->close();
  core_->on_closed("Connection closed");
}

std::optional<int> ClientSession::pid() const {
  return transport_->pid();
}

const std::string& ClientSession::protocol_version() const {
  return protocol_version_;
}

// Makes a blocking call out of the exchange. Once the request is registered, an answer, a failed
// send and a closed connection all come back through the channel; a timeout and a cancellation do
// not, so these two paths remove the entry themselves.
tl::expected<nlohmann::json, RpcFailure> ClientSession::request(const std::string& method, nlohmann::json params,
                                                                Deadline deadline, const CancellationToken& token) {
  auto [sender, receiver] = make_channel<Answer>();
  std::int64_t id = 0;
  {
    std::lock_guard lock(core_->mutex);
    if (core_->closed)
      return tl::unexpected(RpcFailure{RpcFailure::Kind::not_sent, *core_->closed});
    id = core_->next_id++;
    // Registered before sending, since the answer may arrive on a transport thread before `send`
    // returns.
    core_->waiting.emplace(id, std::move(sender));
  }
  nlohmann::json message{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null())
    message["params"] = std::move(params);
  if (auto sent = transport_->send(message); !sent) {
    core_->resolve(id, tl::unexpected(RpcFailure{RpcFailure::Kind::not_sent, sent.error()}));
  }
  auto forget = [&] {
    std::lock_guard lock(core_->mutex);
    core_->waiting.erase(id);
  };
  std::optional<Answer> answer;
  try {
    answer = receiver.recv_until(deadline, token);
  } catch (const Cancelled&) {
    forget();
    throw;
  }
  if (!answer) {
    forget();
    // Tell the server to stop working on it; it may have acted already.
    (void)transport_->send(nlohmann::json{{"jsonrpc", "2.0"},
                                          {"method", "notifications/cancelled"},
                                          {"params", {{"requestId", id}, {"reason", "timed out"}}}});
    return tl::unexpected(RpcFailure{RpcFailure::Kind::timed_out, fmt::format("{} timed out", method)});
  }
  return std::move(*answer);
}

tl::expected<std::shared_ptr<ClientSession>, RpcFailure>
ClientSession::initialize(std::unique_ptr<McpTransport> transport, Deadline deadline, const CancellationToken& token) {
  // This is the only reference until the handshake is done, so each early return below destroys
  // the session and thereby closes the transport.
  std::shared_ptr<ClientSession> session(new ClientSession(std::move(transport)));
  nlohmann::json params{{"protocolVersion", kProtocolVersion},
                        {"capabilities", nlohmann::json::object()},
                        {"clientInfo", {{"name", "morvane-mcp"}, {"version", "1.0"}}}};
  auto answer = MORVANE_TRY(session->request("initialize", std::move(params), deadline, token));
  auto version = answer.is_object() ? answer.find("protocolVersion") : answer.end();
  if (!answer.is_object() || version == answer.end() || !version->is_string())
    return tl::unexpected(failed("the initialize answer names no protocol version"));
  session->protocol_version_ = version->get<std::string>();
  if (std::find(std::begin(kKnownVersions), std::end(kKnownVersions), session->protocol_version_) ==
      std::end(kKnownVersions))
    return tl::unexpected(failed(fmt::format("unsupported protocol version {}", session->protocol_version_)));
  // Set before the notification goes out, so that it already carries the agreed revision on
  // transports that repeat it.
  session->transport_->set_protocol_version(session->protocol_version_);
  if (auto sent =
          session->transport_->send(nlohmann::json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
      !sent)
    return tl::unexpected(failed(sent.error()));
  return session;
}

// The deadline is a point in time, so all pages share it: with 30 seconds left and a first page
// that takes 20, the second has 10. One malformed page or nameless tool fails the whole listing.
tl::expected<std::vector<RemoteToolSchema>, RpcFailure> ClientSession::list_tools(Deadline deadline,
                                                                                  const CancellationToken& token) {
  std::vector<RemoteToolSchema> tools;
  // Null leaves "params" out of the first request; later ones carry just the cursor.
  nlohmann::json params = nullptr;
  for (;;) {
    auto page = MORVANE_TRY(request("tools/list", params, deadline, token));
    if (!page.is_object() || !page.contains("tools") || !(page)["tools"].is_array())
      return tl::unexpected(failed("the tools/list answer holds no tool list"));
    for (const auto& tool : (page)["tools"]) {
      if (!tool.is_object() || !tool.contains("name") || !tool["name"].is_string())
        return tl::unexpected(failed("a tool of the tools/list answer has no name"));
      RemoteToolSchema schema;
      schema.name = tool["name"].get<std::string>();
      if (auto description = tool.find("description"); description != tool.end() && description->is_string())
        schema.description = description->get<std::string>();
      auto input = tool.find("inputSchema");
      schema.input_schema = input != tool.end() && input->is_object() ? *input : nlohmann::json(nullptr);
      if (auto hints = tool.find("annotations"); hints != tool.end() && hints->is_object()) {
        // Only a JSON true counts, so a missing hint or the string "true" declares nothing.
        auto declares = [&](const char* hint) {
          auto found = hints->find(hint);
          return found != hints->end() && *found == true;
        };
        schema.safe_to_resend = declares("readOnlyHint") || declares("idempotentHint");
        if (auto read_only = hints->find("readOnlyHint"); read_only != hints->end() && read_only->is_boolean())
          schema.read_only_hint = read_only->get<bool>();
      }
      tools.push_back(std::move(schema));
    }
    auto cursor = page.find("nextCursor");
    if (cursor == page.end() || !cursor->is_string())
      return tools;
    params = {{"cursor", *cursor}};
  }
}

// Any result object is passed on unread, so an error the tool reports inside it is left to the
// caller. Arguments that are not an object, null included, are left out of the request.
tl::expected<nlohmann::json, RpcFailure> ClientSession::call_tool(const std::string& name,
                                                                  const nlohmann::json& arguments, Deadline deadline,
                                                                  const CancellationToken& token) {
  nlohmann::json params{{"name", name}};
  if (arguments.is_object())
    params["arguments"] = arguments;
  auto result = request("tools/call", std::move(params), deadline, token);
  if (result && !result->is_object())
    return tl::unexpected(failed("the tools/call answer is not an object"));
  return result;
}

} // namespace morvane::commands::mcp_client::manager
