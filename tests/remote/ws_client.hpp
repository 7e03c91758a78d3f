#pragma once

// Raw clients of the remote-access server for tests: one WebSocket connection and one HTTP request, both to
// 127.0.0.1, with every wait bounded.

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <poll.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace morvane::remote_test {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

struct HttpAnswer {
  unsigned status = 0;
  std::map<std::string, std::string> headers; // lower-case names
  std::string body;
};

inline HttpAnswer http_request(std::uint16_t port, http::verb method, const std::string& target,
                               const std::map<std::string, std::string>& headers = {}) {
  net::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  http::request<http::empty_body> request(method, target, 11);
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  for (const auto& [name, value] : headers)
    request.set(name, value);
  http::write(stream, request);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(stream, buffer, response);
  HttpAnswer answer{response.result_int(), {}, response.body()};
  for (const auto& field : response) {
    std::string name(field.name_string());
    for (auto& c : name)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    answer.headers[name] = std::string(field.value());
  }
  return answer;
}

struct WsOptions {
  // Sent when given.
  std::optional<std::string> origin;
  // Shrinks the socket's receive buffer so that a client that never reads stalls the server's writes soon.
  std::optional<int> receive_buffer;
  // The local address to connect from: any of 127.0.0.0/8 is this machine.
  std::string source = "127.0.0.1";
  // The Host header; "127.0.0.1:<port>" when empty.
  std::string host;
};

class WsClient {
public:
  explicit WsClient(std::uint16_t port, std::optional<std::string> origin = std::nullopt,
                    std::optional<int> receive_buffer = std::nullopt)
      : WsClient(port, WsOptions{std::move(origin), receive_buffer}) {}

  // Connects and upgrades.
  WsClient(std::uint16_t port, const WsOptions& options) : ws_(io_) {
    auto& socket = beast::get_lowest_layer(ws_).socket();
    socket.open(tcp::v4());
    if (options.receive_buffer)
      socket.set_option(net::socket_base::receive_buffer_size(*options.receive_buffer));
    socket.bind(tcp::endpoint(net::ip::make_address(options.source), 0));
    socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    ws_.set_option(websocket::stream_base::decorator([origin = options.origin](websocket::request_type& request) {
      if (origin)
        request.set(http::field::origin, *origin);
    }));
    ws_.read_message_max(128u << 20);
    ws_.handshake(response_, options.host.empty() ? "127.0.0.1:" + std::to_string(port) : options.host, "/ws", error_);
  }

  // The handshake's failure, if any, and the server's answer to it.
  const beast::error_code& handshake_error() const { return error_; }
  unsigned handshake_status() const { return response_.result_int(); }

  // A send to a connection the server has closed fails quietly; the next receive tells.
  void send(const std::string& text) {
    ws_.text(true);
    beast::error_code ignored;
    ws_.write(net::buffer(text), ignored);
  }

  // The next text message, or nullopt when none comes within `limit` or the connection has ended (`ended()`).
  std::optional<std::string> receive(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    if (ended_)
      return std::nullopt;
    std::optional<std::string> text;
    bool done = false;
    buffer_.clear();
    ws_.async_read(buffer_, [&](beast::error_code error, std::size_t) {
      done = true;
      if (error)
        ended_ = true;
      else
        text = beast::buffers_to_string(buffer_.data());
    });
    io_.restart();
    io_.run_for(limit);
    if (!done) {
      // A read cannot be abandoned halfway in Beast; the connection is given up.
      beast::get_lowest_layer(ws_).socket().cancel();
      io_.restart();
      io_.run();
      ended_ = true;
      timed_out_ = true;
      return std::nullopt;
    }
    return text;
  }

  // True once a read saw the connection end (not merely time out).
  bool closed_by_server() const { return ended_ && !timed_out_; }

private:
  net::io_context io_;
  websocket::stream<beast::tcp_stream> ws_;
  websocket::response_type response_;
  beast::error_code error_;
  beast::flat_buffer buffer_;
  bool ended_ = false;
  bool timed_out_ = false;
};

// A peer as an attacker writes it: a plain socket from a chosen address of 127.0.0.0/8 that may never read, speaking
// just enough WebSocket to be upgraded and to send text frames.
class RawPeer {
public:
  // `buffers`: the socket's send and receive buffer sizes, when given; small ones make a stalled server show soon.
  RawPeer(std::uint16_t port, const std::string& source, std::optional<int> buffers = std::nullopt) : socket_(io_) {
    beast::error_code error;
    socket_.open(tcp::v4(), error);
    if (!error && buffers) {
      socket_.set_option(net::socket_base::receive_buffer_size(*buffers), error);
      socket_.set_option(net::socket_base::send_buffer_size(*buffers), error);
    }
    if (!error)
      socket_.bind(tcp::endpoint(net::ip::make_address(source), 0), error);
    if (!error)
      socket_.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), error);
    ok_ = !error;
  }

  bool connected() const { return ok_; }
  int descriptor() { return socket_.native_handle(); }

  // Sends the upgrade and reads the server's answer up to its blank line; false when it was not "101".
  bool upgrade(std::uint16_t port) {
    std::string request = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    beast::error_code error;
    net::write(socket_, net::buffer(request), error);
    std::string answer;
    char byte = 0;
    while (!error && !answer.ends_with("\r\n\r\n") && answer.size() < 4096)
      if (net::read(socket_, net::buffer(&byte, 1), error) == 1)
        answer += byte;
    return ok_ = !error && answer.starts_with("HTTP/1.1 101");
  }

  // One text frame as a client must send it: masked, here with a mask of zeros.
  static std::string frame(const std::string& text) {
    std::string out(1, '\x81');
    if (text.size() < 126) {
      out += static_cast<char>(0x80 | text.size());
    } else {
      out += static_cast<char>(0x80 | 126);
      out += static_cast<char>(text.size() >> 8);
      out += static_cast<char>(text.size() & 0xff);
    }
    out.append(4, '\0');
    return out + text;
  }

  // Writes `bytes`, waiting while the socket's buffers are full, but never longer than `patience` at a time: false
  // when the server has stopped taking them (or closed the connection).
  bool write(std::string_view bytes, std::chrono::milliseconds patience) {
    socket_.non_blocking(true);
    while (!bytes.empty()) {
      beast::error_code error;
      auto written = socket_.write_some(net::buffer(bytes.data(), bytes.size()), error);
      bytes.remove_prefix(written);
      if (error == net::error::would_block) {
        pollfd waiting{descriptor(), POLLOUT, 0};
        if (::poll(&waiting, 1, static_cast<int>(patience.count())) <= 0)
          return false;
      } else if (error) {
        return false;
      }
    }
    return true;
  }

private:
  net::io_context io_;
  tcp::socket socket_;
  bool ok_ = false;
};

// `each` idle connections from each of `addresses` addresses (127.0.0.2 on, into 127.0.1.0 and beyond past 254),
// each opened again as soon as the server closes it, on a thread of their own until this is destroyed. `pace`: how
// long the attacker waits for a closed connection before looking again.
class IdleConnections {
public:
  IdleConnections(std::uint16_t port, int addresses, std::chrono::milliseconds pace, int each = 20)
      : thread_([this, port, addresses, pace, each] {
          const auto source = [each](std::size_t i) {
            const std::size_t n = 2 + i / static_cast<std::size_t>(each);
            return "127.0." + std::to_string(n / 256) + "." + std::to_string(n % 256);
          };
          std::vector<std::unique_ptr<RawPeer>> peers;
          for (std::size_t i = 0; i < static_cast<std::size_t>(addresses * each); ++i)
            peers.push_back(std::make_unique<RawPeer>(port, source(i)));
          while (!stop_) {
            std::vector<pollfd> watched;
            for (auto& peer : peers)
              watched.push_back({peer->descriptor(), POLLIN, 0});
            ::poll(watched.data(), watched.size(), static_cast<int>(pace.count()));
            for (std::size_t i = 0; i < peers.size(); ++i) {
              char byte = 0;
              if (watched[i].revents != 0 && ::recv(peers[i]->descriptor(), &byte, 1, MSG_DONTWAIT) <= 0) {
                peers[i] = std::make_unique<RawPeer>(port, source(i));
                ++reopened_;
              }
            }
          }
        }) {}
  ~IdleConnections() {
    stop_ = true;
    thread_.join();
  }
  IdleConnections(const IdleConnections&) = delete;
  IdleConnections& operator=(const IdleConnections&) = delete;

  // How many connections the server has closed so far.
  long reopened() const { return reopened_; }

private:
  std::atomic<bool> stop_{false};
  std::atomic<long> reopened_{0};
  std::thread thread_;
};

} // namespace morvane::remote_test
