#include "remote/server.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/runtime.hpp"
#include "core/text.hpp"
#include "logging/log.hpp"
#include "remote/lan.hpp"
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

// `ok_text` is one JSON value's text.
std::string result_message(const std::string& id, std::string_view ok_text, const std::optional<std::string>& err) {
  return fmt::format(R"({{"type":"Result","id":{},"ok":{},"err":{}}})", dump(id), ok_text,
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

// What the handlers of one server share: the application, the PIN, the open connections by address and the
// guessing bookkeeping. Everything but the PIN is touched on the server's I/O thread only.
class RemoteContext : public std::enable_shared_from_this<RemoteContext> {
public:
  RemoteContext(shell::AppHandle app, std::string pin, ServerLimits limits)
      : app(std::move(app)), limits(limits), io(std::make_shared<net::io_context>(1)), acceptor(*io), accept_timer(*io),
        pin_(std::move(pin)), judge_timer_(*io), tokens_(limits.wrong_pin_burst), refilled_(Clock::now()) {}

  shell::AppHandle app;
  const ServerLimits limits;
  std::shared_ptr<net::io_context> io;
  tcp::acceptor acceptor;
  // Waits out a failing accept (no descriptor left), so that it is not retried in a busy loop.
  net::steady_timer accept_timer;
  std::chrono::milliseconds accept_pause{0};
  // The names a browser's page may come from: the server's own addresses and "localhost", with its port.
  std::set<std::string> own_hosts;
  std::uint16_t port = 0;

  std::string pin() const {
    std::lock_guard lock(pin_mutex_);
    return pin_;
  }

  bool check_pin(std::string_view offered) const {
    std::lock_guard lock(pin_mutex_);
    return pins_equal(offered, pin_);
  }

  // Takes a connection from `address` when the caps leave room for it.
  bool admit(const std::string& address) {
    if (open_total_ >= limits.total_connections || open_by_address_[address] >= limits.connections_per_address) {
      if (open_by_address_[address] == 0)
        open_by_address_.erase(address);
      return false;
    }
    ++open_total_;
    ++open_by_address_[address];
    return true;
  }

  void release(const std::string& address) {
    --open_total_;
    if (--open_by_address_[address] == 0)
      open_by_address_.erase(address);
  }

  // Queues a PIN try from `address`. Tries are judged one at a time: each from an address only once the wait that
  // the address's earlier wrong PINs set has passed, reading the address's record when it is judged, and wrong PINs
  // from all addresses together only as fast as the server's budget refills, so more addresses or connections do
  // not make guessing faster. Addresses take turns. `judge` answers false when its connection has gone meanwhile.
  void submit_try(const std::string& address, std::function<bool()> judge) {
    auto& guesser = guessers_[address];
    if (guesser.waiting.empty())
      turns_.push_back(address);
    guesser.waiting.push_back(std::move(judge));
    judge_ready();
  }

  // Books a wrong PIN from `address`; past the server's budget the PIN is replaced.
  void wrong_pin(const std::string& address) {
    auto& record = guessers_[address];
    record.count = std::min(record.count + 1, 30);
    auto delay = limits.first_delay * (std::int64_t{1} << (record.count - 1));
    record.next_try = Clock::now() + std::min<Clock::duration>(delay, limits.max_delay);
    tokens_ -= 1;
    if (++budget_used_ < limits.failure_budget)
      return;
    budget_used_ = 0;
    {
      std::lock_guard lock(pin_mutex_);
      pin_ = generate_pin();
    }
    logger::warn(kTarget, "[RemoteServer] {} wrong PINs: a new PIN was drawn", limits.failure_budget);
  }

  void right_pin(const std::string& address) {
    auto& record = guessers_[address];
    record.count = 0;
    record.next_try = {};
  }

  // Keeps a relay's time-out, so that a stop can end it instead of waiting it out.
  void track(const std::shared_ptr<net::steady_timer>& timer) {
    std::erase_if(relay_timers_, [](const auto& weak) { return weak.expired(); });
    relay_timers_.push_back(timer);
  }

  // A stop: every wait of the server ends now, so that its I/O thread runs out of work, and the tries still waiting
  // let their connections go.
  void cancel_waits() {
    judge_timer_.cancel();
    turns_.clear();
    guessers_.clear();
    accept_timer.cancel();
    for (const auto& weak : relay_timers_)
      if (auto timer = weak.lock())
        timer->cancel();
    relay_timers_.clear();
  }

  // Connections still open, closed by a stop. A WebSocket joins the client list only once its handshake is done,
  // so one in its handshake is found here.
  std::vector<std::weak_ptr<HttpSession>> http_sessions;
  std::vector<std::weak_ptr<WsSession>> ws_sessions;

private:
  struct Guesser {
    int count = 0;
    Clock::time_point next_try{};
    std::deque<std::function<bool()>> waiting;
  };

  void refill(Clock::time_point now) {
    if (tokens_ >= limits.wrong_pin_burst) {
      refilled_ = now;
      return;
    }
    const auto gained = (now - refilled_) / limits.wrong_pin_refill;
    if (gained <= 0)
      return;
    tokens_ = std::min<double>(limits.wrong_pin_burst, tokens_ + static_cast<double>(gained));
    refilled_ += gained * std::chrono::duration_cast<Clock::duration>(limits.wrong_pin_refill);
  }

  // Judges every try whose turn has come, then sleeps until the next one can be.
  void judge_ready() {
    for (;;) {
      const auto now = Clock::now();
      refill(now);
      std::optional<Clock::time_point> wake;
      bool judged = false;
      for (std::size_t turn = 0; turn < turns_.size() && !judged;) {
        const std::string address = turns_[turn];
        auto& guesser = guessers_[address];
        if (guesser.waiting.empty()) {
          turns_.erase(turns_.begin() + static_cast<std::ptrdiff_t>(turn));
          forget_if_idle(address, now);
          continue;
        }
        if (guesser.next_try > now) {
          wake = std::min(wake.value_or(guesser.next_try), guesser.next_try);
          ++turn;
          continue;
        }
        if (tokens_ < 1) {
          auto refilled = refilled_ + std::chrono::duration_cast<Clock::duration>(limits.wrong_pin_refill);
          wake = std::min(wake.value_or(refilled), refilled);
          break;
        }
        auto judge = std::move(guesser.waiting.front());
        guesser.waiting.pop_front();
        // The address goes to the back of the line, so that one address cannot hold the budget.
        turns_.erase(turns_.begin() + static_cast<std::ptrdiff_t>(turn));
        if (!guesser.waiting.empty())
          turns_.push_back(address);
        judged = judge();
      }
      if (judged)
        continue;
      if (wake) {
        judge_timer_.expires_at(*wake);
        judge_timer_.async_wait([weak = weak_from_this()](beast::error_code error) {
          if (auto self = weak.lock(); self && !error)
            self->judge_ready();
        });
      }
      return;
    }
  }

  // A record whose wait has long passed and that holds no try is dropped, so that the table stays small.
  void forget_if_idle(const std::string& address, Clock::time_point now) {
    auto found = guessers_.find(address);
    if (found != guessers_.end() && found->second.waiting.empty() &&
        (found->second.count == 0 || now > found->second.next_try + limits.max_delay))
      guessers_.erase(found);
  }

  mutable std::mutex pin_mutex_;
  std::string pin_;
  std::map<std::string, Guesser> guessers_;
  std::deque<std::string> turns_;
  net::steady_timer judge_timer_;
  std::vector<std::weak_ptr<net::steady_timer>> relay_timers_;
  double tokens_;
  Clock::time_point refilled_;
  int budget_used_ = 0;
  std::size_t open_total_ = 0;
  std::map<std::string, std::size_t> open_by_address_;
};

// Holds one of the server's connection places for as long as a session lives.
class ConnectionPlace {
public:
  ConnectionPlace(std::shared_ptr<RemoteContext> context, std::string address)
      : context_(std::move(context)), address_(std::move(address)) {}
  ConnectionPlace(const ConnectionPlace&) = delete;
  ConnectionPlace& operator=(const ConnectionPlace&) = delete;
  ~ConnectionPlace() {
    if (context_)
      context_->release(address_);
  }
  const std::string& address() const { return address_; }

private:
  std::shared_ptr<RemoteContext> context_;
  std::string address_;
};

// The host and port an authority names, with the scheme's default port filled in.
std::string authority_with_port(std::string_view authority, std::string_view default_port) {
  const std::string lowered = ascii_lowercase(authority);
  auto bracket = lowered.rfind(']');
  auto colon = lowered.rfind(':');
  bool has_port = colon != std::string::npos && (bracket == std::string::npos || colon > bracket);
  return has_port ? lowered : lowered + ":" + std::string(default_port);
}

// A browser names the page's origin on every WebSocket upgrade. Only pages this server served may reach the relay
// with the browser's remembered PIN: not a page of another site, nor one whose host name an attacker pointed at this
// machine (the Host header then names the attacker's host too). Clients that are not browsers send no Origin.
bool own_origin(const http::request<http::string_body>& request, const RemoteContext& context) {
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
  return context.own_hosts.contains(authority_with_port(authority, scheme == "http" ? "80" : "443"));
}

// --- one WebSocket connection --------------------------------------------------------------------------------------

class WsSession : public std::enable_shared_from_this<WsSession> {
public:
  WsSession(tcp::socket socket, std::shared_ptr<RemoteContext> context, std::shared_ptr<ConnectionPlace> place)
      : ws_(std::move(socket)), timer_(ws_.get_executor()), context_(std::move(context)), place_(std::move(place)),
        address_(place_->address()) {}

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
    // A connection that has not signed in within the login time gives its place back.
    timer_.expires_after(context_->limits.login_time);
    timer_.async_wait([weak = weak_from_this()](beast::error_code error) {
      auto self = weak.lock();
      if (!error && self && !self->authenticated_)
        self->finish();
    });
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
      // Nothing more is read from this browser until its try is judged; the waiting try keeps the connection.
      context_->submit_try(address_, [self = shared_from_this(), pin = auth->pin] {
        if (self->finished_)
          return false;
        self->authenticate(pin);
        return true;
      });
      return;
    }
    auto& invoke = std::get<client_message::Invoke>(*message);
    if (!authenticated_) {
      clients().queue(entry_, result_message(invoke.id, "null", "Not authenticated. Enter PIN first."));
      read();
      return;
    }
    relay(invoke);
    // A browser with as many calls in flight as allowed is not read from until one ends; its messages wait in
    // the socket, which costs the core nothing.
    if (in_flight_ < context_->limits.relays_per_connection)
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

  // Hands the call to the main window. No thread waits for the answer: the answer, the time-out or the call's
  // replacement each end it on this connection's I/O thread, once.
  void relay(const client_message::Invoke& invoke) {
    ++in_flight_;
    auto timer = std::make_shared<net::steady_timer>(ws_.get_executor());
    auto ended = std::make_shared<bool>(false);
    std::weak_ptr<net::io_context> io = context_->io;
    // Holds the connection: one that waits only for its calls' answers reads nothing meanwhile.
    auto end = [self = shared_from_this(), timer, ended](std::string text) {
      if (*ended)
        return;
      *ended = true;
      timer->cancel();
      self->relay_ended(std::move(text));
    };
    const auto ticket =
        pending_invocations().add(invoke.id, [io, end, id = invoke.id](std::optional<WsInvokeResult> result) {
          auto context = io.lock();
          if (!context)
            return;
          std::string text =
              result ? result_message(result->id, result->ok ? std::string_view(*result->ok) : "null", result->err)
                     : result_message(id, "null", "Channel closed");
          net::post(*context, [end, text = std::move(text)]() mutable { end(std::move(text)); });
        });
    context_->app.emit("ws-invoke-request",
                       nlohmann::json{{"args", invoke.args}, {"command", invoke.command}, {"id", invoke.id}});
    timer->expires_after(context_->limits.relay_wait);
    context_->track(timer);
    timer->async_wait([end, id = invoke.id, ticket](beast::error_code error) {
      // Cancelled by a stop, the call is forgotten all the same.
      if (pending_invocations().remove(id, ticket) && !error)
        end(result_message(id, "null", "Command timed out (30s)"));
    });
  }

  void relay_ended(std::string text) {
    // Only the browser that asked learns the outcome of its call.
    clients().queue(entry_, std::move(text));
    if (in_flight_-- == context_->limits.relays_per_connection)
      read();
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
  std::shared_ptr<ConnectionPlace> place_;
  std::string address_;
  std::shared_ptr<ClientEntry> entry_;
  beast::flat_buffer buffer_;
  std::string outgoing_;
  std::size_t in_flight_ = 0;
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
  HttpSession(tcp::socket socket, std::shared_ptr<RemoteContext> context, std::shared_ptr<ConnectionPlace> place)
      : stream_(std::move(socket)), context_(std::move(context)), place_(std::move(place)) {}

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
      if (!own_origin(request, *context_))
        return answer(http::status::forbidden, "Forbidden");
      stream_.expires_never();
      auto session = std::make_shared<WsSession>(stream_.release_socket(), context_, std::move(place_));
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
  std::shared_ptr<ConnectionPlace> place_;
};

void accept_next(const std::shared_ptr<RemoteContext>& context) {
  context->acceptor.async_accept([context](beast::error_code error, tcp::socket socket) {
    if (error) {
      if (!context->acceptor.is_open())
        return;
      // Most often no descriptor is left (EMFILE, ENFILE): a retry at once would fail at once, for ever. The
      // pause doubles while accepting fails, up to a second.
      context->accept_pause =
          std::clamp(context->accept_pause * 2, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
      context->accept_timer.expires_after(context->accept_pause);
      context->accept_timer.async_wait([context](beast::error_code waited) {
        if (!waited)
          accept_next(context);
      });
      return;
    }
    context->accept_pause = std::chrono::milliseconds(0);
    beast::error_code ignored;
    auto peer = socket.remote_endpoint(ignored);
    std::string address = ignored ? std::string() : peer.address().to_string();
    if (context->admit(address)) {
      auto place = std::make_shared<ConnectionPlace>(context, std::move(address));
      auto session = std::make_shared<HttpSession>(std::move(socket), context, std::move(place));
      std::erase_if(context->http_sessions, [](const auto& weak) { return weak.expired(); });
      context->http_sessions.push_back(session);
      session->start();
    } else {
      // Over a cap: the connection is closed at once, before it holds anything.
      socket.close(ignored);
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
    context->cancel_waits();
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
  context->port = handle.port;
  for (const auto& host : own_addresses())
    context->own_hosts.insert(fmt::format("{}:{}", host, handle.port));
  context->own_hosts.insert(fmt::format("localhost:{}", handle.port));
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
  MORVANE_TRY(start_server(app, pin, chosen));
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
