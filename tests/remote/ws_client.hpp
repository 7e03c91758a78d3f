#pragma once

// Raw clients of the remote-access server for tests: one WebSocket connection and one HTTP request, both to
// 127.0.0.1, with every wait bounded.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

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

} // namespace morvane::remote_test
