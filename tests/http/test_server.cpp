/*
 * Runs a small blocking HTTP/1.1 server on the loopback address whose replies come from routes a
 * test registers. One thread accepts connections and starts a detached thread for each; that
 * thread reads a request, finds the route by path and hands it a Responder that writes straight to
 * the socket. One mutex guards the route table, the map of open sockets and the stop flag, and one
 * condition variable reports both closed connections and the stop. Stopping shuts the sockets down
 * to wake blocked threads, joins the accepting thread and waits until the map is empty.
 */
#include "http/test_server.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>
#include <zlib.h>

namespace morvane::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

bool same_name(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

} // namespace

std::string ScriptedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name))
      return value;
  }
  return {};
}

struct Responder::Connection {
  Connection(asio::io_context& io, TestServer::Impl& server) : socket(io), server(server) {}
  tcp::socket socket;
  TestServer::Impl& server;
};

struct TestServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};

  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, Route> routes;                        // guarded by mutex
  std::map<int, std::shared_ptr<Responder::Connection>> live; // by socket descriptor; guarded by mutex
  bool stopping = false;                                      // guarded by mutex
  std::thread acceptor_thread;

  std::atomic<int> accepted{0};
  std::atomic<int> closed{0};

  bool is_stopping() {
    std::lock_guard lock(mutex);
    return stopping;
  }

  // Returns a copy, so the route runs without the mutex and may be replaced meanwhile. "/a?x=1" is
  // looked up as "/a"; without a '?' find gives npos and the whole target is kept. A miss gives an
  // empty Route, which serve() answers with a 404.
  Route find_route(const std::string& target) {
    std::string path = target.substr(0, target.find('?'));
    std::lock_guard lock(mutex);
    auto found = routes.find(path);
    return found == routes.end() ? Route() : found->second;
  }

  static void serve(std::shared_ptr<Impl> self, std::shared_ptr<Responder::Connection> connection) {
    // Lives across requests: bytes read beyond one request are the start of the next and must be
    // kept.
    beast::flat_buffer buffer;
    for (;;) {
      beast::error_code error;
      beast::http::request_parser<beast::http::string_body> parser;
      parser.body_limit(64 * 1024 * 1024);
      beast::http::read(connection->socket, buffer, parser, error);
      if (error)
        break;
      auto message = parser.release();
      ScriptedRequest request;
      request.method = std::string(message.method_string());
      request.target = std::string(message.target());
      for (const auto& field : message) {
        request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      request.body = std::move(message.body());

      Responder responder(*connection, message.keep_alive(), message.method() == beast::http::verb::head);
      if (Route route = self->find_route(request.target)) {
        route(request, responder);
      } else {
        responder.respond(404, {}, "no route for " + request.target);
      }
      // Another request can follow only after a complete reply. An unfinished body would leave the
      // client unable to tell where the next reply starts, so the connection is dropped instead.
      if (!responder.done_ || !responder.keep_alive_ || self->is_stopping())
        break;
    }
    beast::error_code ignored;
    connection->socket.shutdown(tcp::socket::shutdown_both, ignored);
    {
      // Erasing, closing and counting happen under one lock. Once closed, the descriptor number
      // can be given to a new socket, so a stale entry would make stop() shut down the wrong
      // connection. Counting under the lock keeps a waiter from missing the change between its
      // check and its sleep.
      std::lock_guard lock(self->mutex);
      self->live.erase(connection->socket.native_handle());
      connection->socket.close(ignored);
      self->closed.fetch_add(1);
    }
    self->changed.notify_all();
  }

  static void accept_loop(std::shared_ptr<Impl> self) {
    for (;;) {
      auto connection = std::make_shared<Responder::Connection>(self->io, *self);
      beast::error_code error;
      self->acceptor.accept(connection->socket, error);
      {
        std::lock_guard lock(self->mutex);
        // The flag is checked under the same lock that adds to live: either stop() finds this
        // connection in the map, or this thread sees the flag and drops it.
        if (self->stopping)
          return;
        if (error)
          continue;
        self->live.emplace(connection->socket.native_handle(), connection);
      }
      // Small scripted chunks must leave at once, not wait for the peer's delayed acknowledgement.
      connection->socket.set_option(tcp::no_delay(true), error);
      // Counted before the serving thread starts, so a client that already holds a reply finds its
      // connection counted.
      self->accepted.fetch_add(1);
      // Nobody joins this thread; stop() learns of its end from the live map, and the shared
      // pointers keep its state alive.
      std::thread(&Impl::serve, self, connection).detach();
    }
  }
};

// Leaves out the blank line that ends the head, so the caller can still add its framing header.
std::string Responder::head_text(int status, const ResponseHeaders& headers) const {
  auto reason = beast::http::obsolete_reason(static_cast<beast::http::status>(status));
  std::string text = fmt::format("HTTP/1.1 {} {}\r\n", status, std::string_view(reason.data(), reason.size()));
  for (const auto& [name, value] : headers)
    text += fmt::format("{}: {}\r\n", name, value);
  if (!keep_alive_)
    text += "Connection: close\r\n";
  return text;
}

bool Responder::write(std::string_view bytes) {
  beast::error_code error;
  asio::write(connection_.socket, asio::buffer(bytes.data(), bytes.size()), error);
  return !error;
}

// A HEAD request gets the length of the full body but no body bytes.
void Responder::respond(int status, const ResponseHeaders& headers, std::string_view body) {
  std::string text = head_text(status, headers);
  text += fmt::format("Content-Length: {}\r\n\r\n", body.size());
  if (!head_only_)
    text += body;
  done_ = write(text);
}

void Responder::start(int status, const ResponseHeaders& headers) {
  write(head_text(status, headers) + "Transfer-Encoding: chunked\r\n\r\n");
}

bool Responder::chunk(std::string_view bytes) {
  // The size goes out in hexadecimal: 26 bytes are announced as "1a".
  if (bytes.empty())
    return true; // an empty chunk would end the body
  return write(fmt::format("{:x}\r\n{}\r\n", bytes.size(), bytes));
}

void Responder::finish() {
  done_ = write("0\r\n\r\n");
}

bool Responder::wait_until_peer_closes(std::chrono::milliseconds limit) {
  const int descriptor = connection_.socket.native_handle();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd watched{descriptor, POLLIN, 0};
    // Short slices so a stopping server is noticed (stop() also shuts the socket down, which wakes us).
    if (::poll(&watched, 1, 50) <= 0) {
      if (connection_.server.is_stopping())
        return false;
      continue;
    }
    char byte = 0;
    ssize_t got = ::recv(descriptor, &byte, 1, MSG_DONTWAIT);
    if (got == 0)
      return true; // orderly close
    if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
      return true; // reset
    // Bytes from the peer (a pipelined request) are dropped: this connection is only held open.
  }
  return false;
}

bool Responder::sleep_for(std::chrono::milliseconds pause) {
  auto& server = connection_.server;
  std::unique_lock lock(server.mutex);
  // The predicate keeps a notification about a closed connection from cutting the pause short.
  // wait_for returns the predicate's value, true when stopping, hence the negation.
  return !server.changed.wait_for(lock, pause, [&] { return server.stopping; });
}

TestServer::TestServer() : impl_(std::make_shared<Impl>()) {
  // Port 0 lets the system pick a free port, which is read back after bind. The accepting thread
  // starts last, once the socket listens.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->acceptor_thread = std::thread(&Impl::accept_loop, impl_);
}

TestServer::~TestServer() {
  stop();
}

void TestServer::route(std::string path, Route route) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[std::move(path)] = std::move(route);
}

std::string TestServer::url(std::string_view path) const {
  return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

int TestServer::accepted_connections() const {
  return impl_->accepted.load();
}
int TestServer::closed_connections() const {
  return impl_->closed.load();
}

bool TestServer::wait_for_closed_connections(int count, std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mutex);
  // The count is a running total since the server started, not the closings during this wait.
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->closed.load() >= count; });
}

void TestServer::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopping)
      return;
    impl_->stopping = true;
    // Shutting a socket down wakes a thread blocked on it: the acceptor in accept(), each connection in
    // its read or its wait for the peer.
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    for (auto& [descriptor, connection] : impl_->live)
      ::shutdown(descriptor, SHUT_RDWR);
  }
  impl_->changed.notify_all();
  // Joined without the mutex, because accept_loop() needs it to see the flag and leave.
  if (impl_->acceptor_thread.joinable())
    impl_->acceptor_thread.join();
  std::unique_lock lock(impl_->mutex);
  // This wait has no limit: a route that ignores the stop holds it up, and a route must not call
  // stop() itself, since its own connection would stay in live.
  impl_->changed.wait(lock, [&] { return impl_->live.empty(); });
}

std::string gzip(std::string_view text) {
  z_stream stream{};
  // Window bits of 15 plus 16 ask zlib for a gzip header and trailer instead of the zlib ones.
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // deflateBound gives the worst-case size, so a single deflate call with Z_FINISH can complete;
  // the unused tail is cut off below.
  std::string out(deflateBound(&stream, text.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int result = deflate(&stream, Z_FINISH);
  deflateEnd(&stream);
  if (result != Z_STREAM_END)
    throw std::runtime_error("deflate failed");
  out.resize(stream.total_out);
  return out;
}

} // namespace morvane::testing
