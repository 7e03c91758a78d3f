#include "remote/server.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "logging/log.hpp"
#include "remote/messages.hpp"
#include "remote/pin.hpp"
#include "remote/relay.hpp"
#include "remote/routes.hpp"
#include "shell/ui_assets.hpp"

namespace morvane::commands::remote_server {

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr const char* kTarget = "app_lib::commands::remote_server";

// The application events that reach authenticated browsers, in the order their forwarders are registered. The MCP
// install question travels like the removal question, so a browser can answer either.
constexpr std::array<std::string_view, 30> kForwardedEvents{
    "agent-event",
    "toast-event",
    "cmd-output",
    "tree-update",
    "branch-switched",
    "backfill_progress",
    "message_load_progress",
    "connectivity-changed",
    "sub-agent-spawned",
    "sub-agent-delete-confirmation",
    "sub-agent-resume",
    "sub-agent-deleted",
    "cw-recalculate",
    "pending-queue-update",
    "mcp-server-health",
    "mcp-idle-disconnect",
    "mcp-remove-confirmation",
    "watcher-log",
    "watcher-status-changed",
    "group-chat-message",
    "panel-window-chat-changed",
    "panel-window-ready",
    "checkpoint-warp",
    "trash-updated",
    "main-window-closing",
    "provider-api-key-changed",
    "log://log",
    "ws-client-connected",
    "ws-client-disconnected",
    "mcp-install-confirmation",
};

std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string auth_result(bool success) {
  return success ? R"({"type":"AuthResult","success":true,"error":null})"
                 : R"({"type":"AuthResult","success":false,"error":"Invalid PIN"})";
}

std::string result_message(const std::string& id, const nlohmann::json& ok, const std::optional<std::string>& err) {
  return fmt::format(R"({{"type":"Result","id":{},"ok":{},"err":{}}})", dump(id), dump(ok),
                     err ? dump(*err) : std::string("null"));
}

// --- the open connections ------------------------------------------------------------------------------------------

// One open WebSocket connection as the rest of the process sees it. Its fields are guarded by the list's mutex.
struct ClientEntry {
  std::deque<std::string> queue;
  std::size_t queued_bytes = 0;
  std::size_t limit = 0;
  std::chrono::milliseconds stall{0};
  // When the connection last took a text to send; a browser that reads keeps it recent.
  Clock::time_point progress = Clock::now();
  bool authenticated = false;
  // Set when the connection must end without sending what is queued: a server stop or a stalled browser.
  bool dropped = false;
  bool ended = false;
  // Wakes the connection on its I/O thread to send or to close; never called under the list's lock.
  std::function<void()> wake;
};

class ClientList {
public:
  void add(std::shared_ptr<ClientEntry> entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }

  // Removes the entry together with every other whose connection has ended.
  void remove(const std::shared_ptr<ClientEntry>& entry) {
    std::lock_guard lock(mutex_);
    entry->ended = true;
    std::erase_if(entries_, [](const auto& other) { return other->ended; });
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

  void set_authenticated(const std::shared_ptr<ClientEntry>& entry) {
    std::lock_guard lock(mutex_);
    entry->authenticated = true;
  }

  // Queues `text` for one connection; a connection that has ended takes nothing.
  void queue(const std::shared_ptr<ClientEntry>& entry, std::string text) {
    if (push(*entry, std::move(text)))
      entry->wake();
  }

  void queue_authenticated(const std::string& text) {
    std::vector<std::shared_ptr<ClientEntry>> woken;
    {
      std::lock_guard lock(mutex_);
      for (const auto& entry : entries_)
        if (entry->authenticated && push_locked(*entry, text))
          woken.push_back(entry);
    }
    for (const auto& entry : woken)
      entry->wake();
  }

  // A server stop: every connection is dropped and closes.
  void drop_all() {
    std::vector<std::shared_ptr<ClientEntry>> all;
    {
      std::lock_guard lock(mutex_);
      all.swap(entries_);
      for (const auto& entry : all)
        drop_locked(*entry);
    }
    for (const auto& entry : all)
      entry->wake();
  }

  // The next text to send, or nullopt when the queue is empty or the connection is dropped.
  std::optional<std::string> pop(ClientEntry& entry) {
    std::lock_guard lock(mutex_);
    if (entry.dropped || entry.queue.empty())
      return std::nullopt;
    std::string text = std::move(entry.queue.front());
    entry.queue.pop_front();
    entry.progress = Clock::now();
    entry.queued_bytes -= text.size();
    return text;
  }

  bool dropped(const ClientEntry& entry) const {
    std::lock_guard lock(mutex_);
    return entry.dropped;
  }

private:
  bool push(ClientEntry& entry, std::string text) {
    std::lock_guard lock(mutex_);
    return push_locked(entry, std::move(text));
  }

  // True when the connection must be woken: its queue was empty, or it has just been dropped.
  static bool push_locked(ClientEntry& entry, std::string text) {
    if (entry.ended || entry.dropped)
      return false;
    if (entry.queued_bytes + text.size() > entry.limit && Clock::now() - entry.progress > entry.stall) {
      // A browser that stopped reading would hold its texts for ever; it reconnects when dropped. One that reads
      // slower than a burst arrives keeps what it has not read yet.
      drop_locked(entry);
      return true;
    }
    bool was_empty = entry.queue.empty();
    entry.queued_bytes += text.size();
    entry.queue.push_back(std::move(text));
    return was_empty;
  }

  static void drop_locked(ClientEntry& entry) {
    entry.dropped = true;
    entry.queue.clear();
    entry.queued_bytes = 0;
  }

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<ClientEntry>> entries_;
};

ClientList& clients() {
  // Never destroyed: relay tasks may still queue results while static destructors run.
  static auto* list = new ClientList();
  return *list;
}

// --- the server ----------------------------------------------------------------------------------------------------

class HttpSession;
class WsSession;

// What the handlers of one server share: the application, the PIN and the guessing bookkeeping.
class RemoteContext : public std::enable_shared_from_this<RemoteContext> {
public:
  RemoteContext(shell::AppHandle app, std::string pin, ServerLimits limits)
      : app(std::move(app)), limits(limits), io(std::make_shared<net::io_context>(1)), acceptor(*io),
        pin_(std::move(pin)) {}

  shell::AppHandle app;
  const ServerLimits limits;
  std::shared_ptr<net::io_context> io;
  tcp::acceptor acceptor;

  std::string pin() const {
    std::lock_guard lock(pin_mutex_);
    return pin_;
  }

  bool check_pin(std::string_view offered) const {
    std::lock_guard lock(pin_mutex_);
    return pins_equal(offered, pin_);
  }

  // How long a try from `address` must wait first (I/O thread only).
  Clock::duration wait_before_try(const std::string& address) const {
    auto found = failures_.find(address);
    if (found == failures_.end())
      return Clock::duration::zero();
    return std::max(Clock::duration::zero(), found->second.next_try - Clock::now());
  }

  // Books a wrong PIN from `address` (I/O thread only); past the server's budget the PIN is replaced.
  void wrong_pin(const std::string& address) {
    auto& record = failures_[address];
    record.count = std::min(record.count + 1, 30);
    auto delay = limits.first_delay * (std::int64_t{1} << (record.count - 1));
    record.next_try = Clock::now() + std::min<Clock::duration>(delay, limits.max_delay);
    if (++budget_used_ < limits.failure_budget)
      return;
    budget_used_ = 0;
    {
      std::lock_guard lock(pin_mutex_);
      pin_ = generate_pin();
    }
    logger::warn(kTarget, "[RemoteServer] {} wrong PINs: a new PIN was drawn", limits.failure_budget);
  }

  void right_pin(const std::string& address) { failures_.erase(address); }

  // Connections still open, closed by a stop (I/O thread only). A WebSocket joins the client list only once its
  // handshake is done, so one in its handshake is found here.
  std::vector<std::weak_ptr<HttpSession>> http_sessions;
  std::vector<std::weak_ptr<WsSession>> ws_sessions;

private:
  struct Failures {
    int count = 0;
    Clock::time_point next_try;
  };
  mutable std::mutex pin_mutex_;
  std::string pin_;
  std::map<std::string, Failures> failures_;
  int budget_used_ = 0;
};

// The host and port an authority names, with the scheme's default port filled in.
std::string authority_with_port(std::string_view authority, std::string_view default_port) {
  std::string lowered(authority);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto bracket = lowered.rfind(']');
  auto colon = lowered.rfind(':');
  bool has_port = colon != std::string::npos && (bracket == std::string::npos || colon > bracket);
  return has_port ? lowered : lowered + ":" + std::string(default_port);
}

// A browser names the page's origin on every WebSocket upgrade; a page of another site must not reach the relay
// with the browser's remembered PIN. Clients that are not browsers send no Origin.
bool same_origin(const http::request<http::string_body>& request) {
  auto origin = request.find(http::field::origin);
  if (origin == request.end())
    return true;
  std::string_view text = origin->value();
  std::string_view scheme;
  if (text.starts_with("http://"))
    scheme = "http";
  else if (text.starts_with("https://"))
    scheme = "https";
  else
    return false;
  std::string_view authority = text.substr(scheme.size() + 3);
  if (authority.empty() || authority.find('/') != std::string_view::npos)
    return false;
  auto host = request.find(http::field::host);
  if (host == request.end() || host->value().empty())
    return false;
  std::string_view port = scheme == "http" ? "80" : "443";
  return authority_with_port(authority, port) == authority_with_port(host->value(), port);
}

// --- one WebSocket connection --------------------------------------------------------------------------------------

class WsSession : public std::enable_shared_from_this<WsSession> {
public:
  WsSession(tcp::socket socket, std::shared_ptr<RemoteContext> context)
      : ws_(std::move(socket)), timer_(ws_.get_executor()), context_(std::move(context)) {
    beast::error_code ignored;
    auto endpoint = beast::get_lowest_layer(ws_).socket().remote_endpoint(ignored);
    address_ = ignored ? std::string() : endpoint.address().to_string();
  }

  void close() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
    timer_.cancel();
  }

  void accept(http::request<http::string_body> request) {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(context_->limits.pre_auth_message_bytes);
    ws_.async_accept(request, [self = shared_from_this()](beast::error_code error) {
      if (!error)
        self->start();
    });
  }

private:
  void start() {
    entry_ = std::make_shared<ClientEntry>();
    entry_->limit = context_->limits.queue_bytes;
    entry_->stall = context_->limits.stall;
    std::weak_ptr<net::io_context> io = context_->io;
    entry_->wake = [io, weak = weak_from_this()] {
      if (auto context = io.lock())
        net::post(*context, [weak] {
          if (auto self = weak.lock())
            self->on_wake();
        });
    };
    clients().add(entry_);
    read();
  }

  void read() {
    if (finished_ || closing_)
      return;
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code error, std::size_t) {
      if (error) {
        // A closed stream, an over-long message or a broken frame: the stream cannot go on.
        self->finish();
        return;
      }
      if (!self->ws_.got_text()) {
        self->buffer_.clear();
        self->read();
        return;
      }
      std::string text = beast::buffers_to_string(self->buffer_.data());
      self->buffer_.clear();
      self->handle(text);
    });
  }

  void handle(const std::string& text) {
    auto message = json::read_text<ClientMessage>(text);
    if (!message) {
      read();
      return;
    }
    if (auto* auth = std::get_if<client_message::Auth>(&*message)) {
      auto wait = context_->wait_before_try(address_);
      if (wait <= Clock::duration::zero()) {
        authenticate(auth->pin);
        return;
      }
      timer_.expires_after(wait);
      timer_.async_wait([self = shared_from_this(), pin = auth->pin](beast::error_code error) {
        if (!error)
          self->authenticate(pin);
      });
      return;
    }
    auto& invoke = std::get<client_message::Invoke>(*message);
    if (!authenticated_)
      clients().queue(entry_, result_message(invoke.id, nullptr, "Not authenticated. Enter PIN first."));
    else
      relay(invoke);
    read();
  }

  void authenticate(const std::string& pin) {
    if (finished_)
      return;
    if (context_->check_pin(pin)) {
      context_->right_pin(address_);
      if (!authenticated_) {
        authenticated_ = true;
        ws_.read_message_max(context_->limits.message_bytes);
        clients().set_authenticated(entry_);
      }
      // The answer is queued first, so that it reaches the browser before its own "ws-client-connected".
      clients().queue(entry_, auth_result(true));
      context_->app.emit("ws-client-connected", nullptr);
    } else {
      context_->wrong_pin(address_);
      clients().queue(entry_, auth_result(false));
      if (++wrong_pins_ >= context_->limits.wrong_pins_per_connection) {
        // The answer goes out first; then the connection closes.
        closing_ = true;
        on_wake();
        return;
      }
    }
    read();
  }

  void relay(const client_message::Invoke& invoke) {
    auto app = context_->app;
    auto wait = context_->limits.relay_wait;
    std::weak_ptr<ClientEntry> asker = entry_;
    Runtime::global().spawn([app, wait, asker, id = invoke.id, command = invoke.command,
                             args = invoke.args](const CancellationToken& token) {
      auto answer = pending_invocations().add(id);
      app.emit("ws-invoke-request", nlohmann::json{{"args", args}, {"command", command}, {"id", id}});
      auto deadline = Clock::now() + wait;
      auto result = answer.wait_for(wait, token);
      std::string text;
      if (result) {
        text = result_message(result->id, result->ok.value_or(nullptr), result->err);
      } else if (Clock::now() >= deadline) {
        pending_invocations().remove(id);
        text = result_message(id, nullptr, "Command timed out (30s)");
      } else {
        text = result_message(id, nullptr, "Channel closed");
      }
      // Only the browser that asked learns the outcome of its call.
      if (auto entry = asker.lock())
        clients().queue(entry, std::move(text));
    });
  }

  void on_wake() {
    if (finished_)
      return;
    if (clients().dropped(*entry_)) {
      // Stopped or stalled: a stalled browser would never read a close frame, so the socket is closed at once.
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(ws_).socket().close(ignored);
      timer_.cancel();
      finish();
      return;
    }
    if (writing_)
      return;
    auto text = clients().pop(*entry_);
    if (!text) {
      if (closing_ && !close_sent_) {
        close_sent_ = true;
        ws_.async_close(websocket::close_code::policy_error,
                        [self = shared_from_this()](beast::error_code) { self->finish(); });
      }
      return;
    }
    writing_ = true;
    outgoing_ = std::move(*text);
    ws_.text(true);
    ws_.async_write(net::buffer(outgoing_), [self = shared_from_this()](beast::error_code error, std::size_t) {
      self->writing_ = false;
      if (error) {
        self->finish();
        return;
      }
      self->on_wake();
    });
  }

  void finish() {
    if (finished_)
      return;
    finished_ = true;
    beast::error_code ignored;
    timer_.cancel();
    beast::get_lowest_layer(ws_).socket().close(ignored);
    if (entry_) {
      clients().remove(entry_);
      context_->app.emit("ws-client-disconnected", nullptr);
    }
  }

  websocket::stream<beast::tcp_stream> ws_;
  net::steady_timer timer_;
  std::shared_ptr<RemoteContext> context_;
  std::shared_ptr<ClientEntry> entry_;
  beast::flat_buffer buffer_;
  std::string outgoing_;
  std::string address_;
  int wrong_pins_ = 0;
  bool authenticated_ = false;
  bool writing_ = false;
  bool closing_ = false;
  bool close_sent_ = false;
  bool finished_ = false;
};

// --- one HTTP connection -------------------------------------------------------------------------------------------

class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
  HttpSession(tcp::socket socket, std::shared_ptr<RemoteContext> context)
      : stream_(std::move(socket)), context_(std::move(context)) {}

  void start() { read(); }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

private:
  void read() {
    parser_.emplace();
    parser_->header_limit(16 * 1024);
    parser_->body_limit(64 * 1024);
    stream_.expires_after(std::chrono::seconds(60));
    http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code error, std::size_t) {
      if (!error)
        self->route();
      else
        self->close();
    });
  }

  void route() {
    auto& request = parser_->get();
    std::string_view target = request.target();
    std::string_view path = target.substr(0, target.find('?'));
    if (path == "/ws") {
      if (request.method() != http::verb::get)
        return answer(http::status::method_not_allowed, "Method not allowed");
      if (!websocket::is_upgrade(request))
        return answer(http::status::bad_request, "Not a WebSocket upgrade");
      if (!same_origin(request))
        return answer(http::status::forbidden, "Forbidden");
      stream_.expires_never();
      auto session = std::make_shared<WsSession>(stream_.release_socket(), context_);
      std::erase_if(context_->ws_sessions, [](const auto& weak) { return weak.expired(); });
      context_->ws_sessions.push_back(session);
      session->accept(parser_->release());
      return;
    }
    auto found = serve_static(target);
    auto response = std::make_shared<http::response<http::span_body<const char>>>();
    response->version(request.version());
    response->result(found.status);
    response->set(http::field::content_type, found.content_type);
    response->body() = {found.body.data(), found.body.size()};
    response->keep_alive(request.keep_alive());
    response->prepare_payload();
    write(std::move(response));
  }

  void answer(http::status status, std::string_view text) {
    auto response = std::make_shared<http::response<http::span_body<const char>>>();
    response->version(parser_->get().version());
    response->result(status);
    response->set(http::field::content_type, "text/plain; charset=utf-8");
    response->body() = {text.data(), text.size()};
    response->keep_alive(false);
    response->prepare_payload();
    write(std::move(response));
  }

  template <class Response> void write(std::shared_ptr<Response> response) {
    http::async_write(stream_, *response, [self = shared_from_this(), response](beast::error_code error, std::size_t) {
      if (error || !response->keep_alive())
        self->close();
      else
        self->read();
    });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<RemoteContext> context_;
};

void accept_next(const std::shared_ptr<RemoteContext>& context) {
  context->acceptor.async_accept([context](beast::error_code error, tcp::socket socket) {
    if (error) {
      if (!context->acceptor.is_open())
        return;
    } else {
      auto session = std::make_shared<HttpSession>(std::move(socket), context);
      std::erase_if(context->http_sessions, [](const auto& weak) { return weak.expired(); });
      context->http_sessions.push_back(session);
      session->start();
    }
    accept_next(context);
  });
}

// --- the process-wide server slot ----------------------------------------------------------------------------------

struct ServerHandle {
  std::shared_ptr<RemoteContext> context;
  TaskHandle serve_task;
  std::vector<shell::ListenerId> forwarders;
  std::uint16_t port = 0;
};

// Never destroyed: a server still running when the process ends keeps its I/O thread until the very end.
std::mutex& server_mutex = *new std::mutex();
std::optional<ServerHandle>& server_slot = *new std::optional<ServerHandle>();

// Ends a server taken out of the slot: forwarders, connections, listener, then the serve task.
void shut_down(ServerHandle handle) {
  for (auto id : handle.forwarders)
    handle.context->app.unlisten(id);
  clients().drop_all();
  auto context = handle.context;
  net::post(*context->io, [context] {
    beast::error_code ignored;
    context->acceptor.close(ignored);
    for (const auto& weak : context->http_sessions)
      if (auto session = weak.lock())
        session->close();
    for (const auto& weak : context->ws_sessions)
      if (auto session = weak.lock())
        session->close();
    context->http_sessions.clear();
    context->ws_sessions.clear();
  });
  handle.serve_task.wait();
}

} // namespace

Result<void> start_server(const shell::AppHandle& app, std::string pin, std::uint16_t port, ServerLimits limits) {
  bool running = false;
  {
    std::lock_guard lock(server_mutex);
    running = server_slot.has_value();
  }
  if (running) {
    stop_server();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  if (!shell::find_ui_asset("index.html"))
    return fail_text("Embedded frontend files not found. Run `npm run build` first.");

  auto context = std::make_shared<RemoteContext>(app, std::move(pin), limits);
  std::string address = fmt::format("0.0.0.0:{}", port);
  tcp::endpoint endpoint(net::ip::address_v4::any(), port);
  beast::error_code error;
  context->acceptor.open(endpoint.protocol(), error);
  if (!error)
    context->acceptor.set_option(net::socket_base::reuse_address(true), error);
  if (!error)
    context->acceptor.bind(endpoint, error);
  if (!error)
    context->acceptor.listen(net::socket_base::max_listen_connections, error);
  if (error == net::error::address_in_use)
    return fail("Port {} is already in use. Stop the other service or pick a different port.", port);
  if (error)
    return fail("Failed to bind to {}: {}", address, error.message());
  logger::info(kTarget, "[RemoteServer] Listening on http://{}", address);

  ServerHandle handle;
  handle.context = context;
  // Port 0 asks the system for a free port; the status names the one it gave.
  handle.port = context->acceptor.local_endpoint(error).port();
  for (auto event : kForwardedEvents)
    handle.forwarders.push_back(
        app.listen(std::string(event),
                   [name = std::string(event)](const nlohmann::json& payload) { forward_event(name, payload); }));

  accept_next(context);
  handle.serve_task = Runtime::global().spawn_dedicated([context](const CancellationToken&) {
    try {
      context->io->run();
    } catch (const std::exception& failure) {
      logger::error(kTarget, "[RemoteServer] Server error: {}", failure.what());
    }
  });

  std::optional<ServerHandle> replaced;
  {
    std::lock_guard lock(server_mutex);
    if (server_slot)
      replaced = std::move(server_slot);
    server_slot = std::move(handle);
  }
  if (replaced)
    shut_down(std::move(*replaced));
  return {};
}

void stop_server() {
  std::optional<ServerHandle> handle;
  {
    std::lock_guard lock(server_mutex);
    handle.swap(server_slot);
  }
  if (!handle)
    return;
  shut_down(std::move(*handle));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

Result<StartServerResponse> start_remote_server(const shell::AppHandle& app, std::optional<std::uint16_t> port) {
  std::uint16_t chosen = port.value_or(7878);
  std::string pin = generate_pin();
  if (auto started = start_server(app, pin, chosen); !started)
    return tl::unexpected(started.error());
  if (chosen == 0)
    chosen = get_remote_server_status().port;
  return StartServerResponse{chosen, pin, fmt::format("http://0.0.0.0:{}", chosen)};
}

Result<void> stop_remote_server(const shell::AppHandle&) {
  stop_server();
  return {};
}

RemoteServerStatus get_remote_server_status() {
  std::lock_guard lock(server_mutex);
  if (!server_slot)
    return {};
  return {true, server_slot->port, server_slot->context->pin(), clients().size()};
}

void forward_event(std::string_view event, const nlohmann::json& payload) {
  clients().queue_authenticated(
      fmt::format(R"({{"type":"Event","event":{},"data":{}}})", dump(std::string(event)), dump(payload)));
}

} // namespace morvane::commands::remote_server
