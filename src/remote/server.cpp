#include "remote/server.hpp"

#include <poll.h>

#include <algorithm>
#include <array>
#include <deque>
#include <future>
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

#include "core/descriptor.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "logging/log.hpp"
#include "remote/admission.hpp"
#include "remote/lan.hpp"
#include "remote/messages.hpp"
#include "remote/pin.hpp"
#include "remote/relay.hpp"
#include "remote/routes.hpp"
#include "shell/event_text.hpp"
#include "shell/ui_assets.hpp"
#include "json/write.hpp"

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
// install question travels like the removal question, so a browser can answer either. A browser's chat list follows
// chats made, renamed and deleted elsewhere.
constexpr std::array<std::string_view, 31> kForwardedEvents{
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
    "chat-list-changed",
};

std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

constexpr std::string_view kAccepted = R"({"type":"AuthResult","success":true,"error":null})";
// Every PIN sent during a pause is answered with this, right or wrong, so that the answer tells a guesser nothing;
// the desktop lists only a browser whose PIN was right.
std::string paused_refusal(std::string_view code) {
  return fmt::format("Remote access is paused. If your PIN is right, allow {} on the desktop under Settings, Remote "
                     "access",
                     code);
}

std::string refusal(std::string_view error) {
  return fmt::format(R"({{"type":"AuthResult","success":false,"error":{}}})", dump(std::string(error)));
}

// The refusal with the code and how long the connection waits for the desktop's Allow, so that the page shows a wait
// instead of an error. The same for a right and a wrong PIN.
std::string paused_answer(std::string_view code, std::chrono::milliseconds wait) {
  return fmt::format(R"({{"type":"AuthResult","success":false,"error":{},"code":{},"wait_seconds":{}}})",
                     dump(paused_refusal(code)), dump(std::string(code)),
                     std::chrono::ceil<std::chrono::seconds>(wait).count());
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

// What the handlers of one server share: the application, the admission (PIN, guessing, waiting list, places) and
// the open connections. Everything but the admission is touched on the server's I/O thread only.
class RemoteContext {
public:
  RemoteContext(shell::AppHandle app, std::string pin, ServerLimits limits)
      : app(std::move(app)), limits(limits), admission(std::make_shared<Admission>(std::move(pin), limits)),
        io(std::make_shared<net::io_context>(1)), acceptor(*io), accept_timer(*io) {}

  shell::AppHandle app;
  const ServerLimits limits;
  const std::shared_ptr<Admission> admission;
  std::shared_ptr<net::io_context> io;
  tcp::acceptor acceptor;
  // Waits out a failing accept (no descriptor left), so that it is not retried in a busy loop.
  net::steady_timer accept_timer;
  std::chrono::milliseconds accept_pause{0};
  // The names a browser's page may come from: the server's own addresses and "localhost", with its port.
  std::set<std::string> own_hosts;
  std::uint16_t port = 0;

  // After the wrong PIN that paused PIN logins: closes every connection that has not signed in and tells the
  // desktop; on the I/O thread.
  void pause_logins();

  // Keeps a relay's time-out, so that a stop can end it instead of waiting it out.
  void track(const std::shared_ptr<net::steady_timer>& timer) {
    std::erase_if(relay_timers_, [](const auto& weak) { return weak.expired(); });
    relay_timers_.push_back(timer);
  }

  // A stop: every wait of the server ends now, so that its I/O thread runs out of work.
  void cancel_waits() {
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
  std::vector<std::weak_ptr<net::steady_timer>> relay_timers_;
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

// True for {"type": "AuthToken", "token": <a value that is no text>}.
bool token_of_another_kind(std::string_view text) {
  if (text.find("AuthToken") == std::string_view::npos)
    return false;
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (!value.is_object())
    return false;
  auto type = value.find("type");
  auto token = value.find("token");
  return type != value.end() && *type == "AuthToken" && token != value.end() && !token->is_string();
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

  // The server paused PIN logins: a connection that has not signed in ends, once its last answer has gone out (within
  // the handshake time, when its client does not read).
  void close_unless_signed_in() {
    if (authenticated_ || finished_ || closing_)
      return;
    closing_ = true;
    // Still in its handshake: it has no answer queue yet and nothing to send, so its socket closes at once.
    if (!entry_) {
      close();
      return;
    }
    on_wake();
  }

  // The user allowed this browser on the desktop, where it was listed after the right PIN during a pause. False when
  // its connection is ending or its browser has closed it, though the close has not been read yet: a pairing token
  // sent there would reach nobody.
  bool allow() {
    if (finished_ || closing_ || !entry_ || peer_closed())
      return false;
    place_->waiting = false;
    sign_in(context_->admission->pair(), false);
    return true;
  }

  void accept(http::request<http::string_body> request) {
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.handshake_timeout = context_->limits.handshake_time;
    ws_.set_option(timeouts);
    ws_.read_message_max(context_->limits.pre_auth_message_bytes);
    place_->close = [weak = weak_from_this()] {
      if (auto self = weak.lock())
        self->close();
    };
    place_->allow = [weak = weak_from_this()] {
      auto self = weak.lock();
      return self && self->allow();
    };
    ws_.async_accept(request, [self = shared_from_this()](beast::error_code error) {
      if (!error)
        self->start();
    });
  }

private:
  void start() {
    // Closed while its handshake was finishing (logins paused meanwhile).
    if (closing_)
      return;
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
    arm_login_time(context_->limits.login_time);
    read();
  }

  // Whether the socket is closed here, or its peer has closed or reset it.
  bool peer_closed() {
    auto& socket = beast::get_lowest_layer(ws_).socket();
    if (!socket.is_open())
      return true;
    pollfd probe{socket.native_handle(), POLLRDHUP, 0};
    return ::poll(&probe, 1, 0) != 0 && (probe.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
  }

  void arm_login_time(Clock::duration limit) {
    timer_.expires_after(limit);
    timer_.async_wait([weak = weak_from_this()](beast::error_code error) {
      auto self = weak.lock();
      if (!error && self && !self->authenticated_)
        self->finish();
    });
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
      // A token that is no text is a wrong token, not a stray message: the page that sent it waits for an answer.
      if (token_of_another_kind(text))
        return refuse("Invalid token");
      read();
      return;
    }
    if (auto* auth = std::get_if<client_message::Auth>(&*message))
      return on_pin(auth->pin);
    if (auto* token = std::get_if<client_message::AuthToken>(&*message))
      return on_token(token->token);
    // Before the PIN nothing but a login is answered: a call gets no answer, so a client that sends calls without
    // reading makes the core hold nothing for it.
    if (!authenticated_) {
      read();
      return;
    }
    relay(std::get<client_message::Invoke>(*message));
    // A browser with as many calls in flight as allowed is not read from until one ends; its messages wait in
    // the socket, which costs the core nothing.
    if (in_flight_ < context_->limits.relays_per_connection)
      read();
  }

  void on_pin(const std::string& pin) {
    const auto verdict = context_->admission->judge_pin(address_, pin);
    switch (verdict.kind) {
    case PinVerdict::right:
      return sign_in(context_->admission->pair());
    case PinVerdict::wrong:
      refuse("Invalid PIN");
      if (verdict.pauses)
        context_->pause_logins();
      return;
    case PinVerdict::wait:
      // The login time counts from when the try may be made, not while the browser is told to wait.
      if (!authenticated_)
        arm_login_time(verdict.left + context_->limits.login_time);
      return reply(refusal(fmt::format("too many tries, wait {} s", verdict.left.count())));
    case PinVerdict::paused: {
      // Counted as a wrong PIN on this connection whether it was right or not: the answer and the connection's
      // fate must not tell a guesser which it was.
      const std::string code = generate_browser_code();
      // The person now reads the code and goes to the desktop: the login time counts from here. It does for a
      // wrong PIN too, so that when the connection ends tells nothing.
      arm_login_time(context_->limits.login_time);
      if (verdict.was_right) {
        auto waiting = context_->admission->await_desktop(code, place_);
        context_->app.emit(waiting);
      }
      return refuse_with(paused_answer(code, context_->limits.login_time));
    }
    }
  }

  void on_token(const std::string& token) {
    if (context_->admission->paired(token))
      sign_in(std::nullopt);
    else
      refuse("Invalid token");
  }

  // `token`: a new pairing for the browser, given with the answer.
  // `read_on`: the sign-in answers a message just read, so the next one is read; an Allow from the desktop comes
  // while the connection already reads (or is about to), and a second read at once would break the stream.
  void sign_in(const std::optional<std::string>& token, bool read_on = true) {
    if (!authenticated_) {
      authenticated_ = true;
      place_->signed_in = true;
      timer_.cancel();
      ws_.read_message_max(context_->limits.message_bytes);
      clients().set_authenticated(entry_);
    }
    // The answer is queued first, so that it reaches the browser before its own "ws-client-connected".
    std::string answer =
        token ? fmt::format(R"({{"type":"AuthResult","success":true,"error":null,"token":"{}"}})", *token)
              : std::string(kAccepted);
    if (read_on)
      reply(std::move(answer));
    else
      clients().queue(entry_, std::move(answer));
    context_->app.emit(kClientConnected, nullptr);
  }

  // A wrong PIN or token; the last one a connection may send closes it once the answer has gone out.
  void refuse(std::string_view error) { refuse_with(refusal(error)); }
  void refuse_with(std::string answer) {
    if (++wrong_pins_ >= context_->limits.wrong_pins_per_connection) {
      clients().queue(entry_, std::move(answer));
      closing_ = true;
      on_wake();
      return;
    }
    reply(std::move(answer));
  }

  // Queues an answer and reads on. Before the PIN a browser gets one answer at a time: its next message is read once
  // the answer has left, so a client that sends logins without reading the answers stalls itself, not the core.
  void reply(std::string text) {
    if (authenticated_) {
      clients().queue(entry_, std::move(text));
      read();
      return;
    }
    read_after_write_ = true;
    clients().queue(entry_, std::move(text));
    // Nothing else holds the connection meanwhile: the write that this starts does.
    net::post(ws_.get_executor(), [self = shared_from_this()] { self->on_wake(); });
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
    context_->app.emit(kRelayEvent, nlohmann::json(morvane::json::to_json(invoke)));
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
      if (read_after_write_) {
        read_after_write_ = false;
        read();
      }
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
    context_->admission->stop_waiting(place_.get());
    if (entry_) {
      clients().remove(entry_);
      context_->app.emit(kClientDisconnected, nullptr);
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
  bool read_after_write_ = false;
  bool writing_ = false;
  bool closing_ = false;
  bool close_sent_ = false;
  bool finished_ = false;
};

void RemoteContext::pause_logins() {
  auto pause = admission->paused();
  if (!pause)
    return;
  logger::warn(kTarget, "[RemoteServer] {}", pause->message);
  std::erase_if(ws_sessions, [](const auto& weak) { return weak.expired(); });
  for (const auto& weak : ws_sessions)
    if (auto session = weak.lock())
      session->close_unless_signed_in();
  app.emit(*pause);
}

// --- one HTTP connection -------------------------------------------------------------------------------------------

class HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
  HttpSession(tcp::socket socket, std::shared_ptr<RemoteContext> context, std::shared_ptr<ConnectionPlace> place)
      : stream_(std::move(socket)), context_(std::move(context)), place_(std::move(place)) {}

  void start() {
    place_->close = [weak = weak_from_this()] {
      if (auto self = weak.lock())
        self->close();
    };
    read();
  }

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
    // A request (the WebSocket upgrade among them) that does not arrive whole within the handshake time, or a
    // connection left idle that long between requests, gives its place back.
    stream_.expires_after(context_->limits.handshake_time);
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
    // A phone on a weak network may take a while to take a font or a script.
    stream_.expires_after(std::chrono::seconds(60));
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
    // The program's own files come first: near the limit on open files the newcomer takes the descriptor of a
    // connection that has not signed in, closed now, so that the count does not grow.
    auto place = context->admission->admit(address, !descriptors_to_spare());
    if (place) {
      auto session = std::make_shared<HttpSession>(std::move(socket), context, std::move(place));
      std::erase_if(context->http_sessions, [](const auto& weak) { return weak.expired(); });
      context->http_sessions.push_back(session);
      session->start();
    } else {
      // Every place, or every descriptor the server may use, is held by a browser that has signed in: the
      // connection is closed at once.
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

// The windows' bar with Resume goes once a pause is over, however it ended.
void pause_ended(const shell::AppHandle& app) {
  app.emit(RemoteAccessPauseEnded{});
}

// Ends a server taken out of the slot: forwarders, connections, listener, then the serve task.
void shut_down(ServerHandle handle) {
  for (auto id : handle.forwarders)
    handle.context->app.unlisten(id);
  if (handle.context->admission->paused())
    pause_ended(handle.context->app);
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

Result<StartServerResponse> resume_remote_server(const shell::AppHandle&) {
  std::lock_guard lock(server_mutex);
  if (!server_slot)
    return fail_text("Remote access is not running");
  std::string pin = generate_pin();
  if (server_slot->context->admission->resume(pin))
    pause_ended(server_slot->context->app);
  logger::info(kTarget, "[RemoteServer] Resumed with a new PIN");
  return StartServerResponse{server_slot->port, pin, fmt::format("http://0.0.0.0:{}", server_slot->port)};
}

Result<void> stop_remote_server(const shell::AppHandle&) {
  stop_server();
  return {};
}

Result<void> allow_remote_browser(const shell::AppHandle&, const std::string& code) {
  std::shared_ptr<RemoteContext> context;
  {
    std::lock_guard lock(server_mutex);
    if (!server_slot)
      return fail_text("Remote access is not running");
    context = server_slot->context;
  }
  auto waiting = MORVANE_TRY(context->admission->take_waiting(code));
  // The connection lives on the server's I/O thread, and is held only there; the answer says whether it was still
  // there to sign in.
  auto signed_in = std::make_shared<std::promise<bool>>();
  auto answer = signed_in->get_future();
  net::post(*context->io, [place = waiting.place, signed_in] {
    auto held = place.lock();
    signed_in->set_value(held && held->allow && held->allow());
  });
  if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready || !answer.get())
    return fail("The browser under {} has gone", code);
  logger::info(kTarget, "[RemoteServer] Allowed the browser at {} on the desktop", waiting.shown.address);
  return {};
}

RemoteServerStatus get_remote_server_status() {
  std::lock_guard lock(server_mutex);
  if (!server_slot)
    return {};
  return {true,
          server_slot->port,
          server_slot->context->admission->pin(),
          clients().size(),
          server_slot->context->admission->paused(),
          server_slot->context->admission->waiting()};
}

void forward_event(std::string_view event, const nlohmann::json& payload) {
  clients().queue_authenticated(
      fmt::format(R"({{"type":"Event","event":{},"data":{}}})", dump(std::string(event)), dump(payload)));
}

} // namespace morvane::commands::remote_server
