#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvane::testing {

// A loopback HTTP/1.1 server for tests and benchmarks: it listens on 127.0.0.1 on a free port and answers
// each connection on a thread of its own, so a scripted route may block (send chunks with pauses, wait
// for the test, keep a connection idle) without holding up other connections. Connections are kept
// alive between requests unless a route closes them.

struct ScriptedRequest {
  std::string method;
  std::string target; // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header called `name` (any case); empty when absent.
  std::string header(std::string_view name) const;
};

using ResponseHeaders = std::vector<std::pair<std::string, std::string>>;

// The answering side of one exchange. Either `respond` once, or `start` then any `chunk` calls then
// `finish` (a chunked body). A route that returns without finishing closes the connection.
class Responder {
public:
  // A whole response with a Content-Length.
  void respond(int status, const ResponseHeaders& headers, std::string_view body);
  void redirect(int status, std::string_view location) { respond(status, {{"Location", std::string(location)}}, ""); }

  // Sends the head of a chunked response.
  void start(int status, const ResponseHeaders& headers);
  // Sends one chunk of the body now; false when the peer is gone.
  bool chunk(std::string_view bytes);
  void finish();

  // Holds the connection open without sending anything until the peer closes it, the server stops or
  // `limit` passes. True when the peer closed it.
  bool wait_until_peer_closes(std::chrono::milliseconds limit = std::chrono::seconds(60));

  // For routes that pause between chunks: false once the server is stopping.
  bool sleep_for(std::chrono::milliseconds pause);

private:
  friend class TestServer;
  struct Connection;
  Responder(Connection& connection, bool keep_alive, bool head_only)
      : connection_(connection), keep_alive_(keep_alive), head_only_(head_only) {}
  bool write(std::string_view bytes);
  std::string head_text(int status, const ResponseHeaders& headers) const;
  Connection& connection_;
  bool keep_alive_;
  bool head_only_;
  bool done_ = false;
};

using Route = std::function<void(const ScriptedRequest&, Responder&)>;

class TestServer {
public:
  TestServer();
  ~TestServer(); // stops the server
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Serves `path` (the target without its query) with `route`; a later route for the same path replaces
  // it. Unrouted paths answer 404.
  void route(std::string path, Route route);

  unsigned short port() const { return port_; }
  // "http://127.0.0.1:{port}{path}".
  std::string url(std::string_view path) const;

  // TCP connections accepted so far, and those whose peer has closed them (or which the server closed).
  int accepted_connections() const;
  int closed_connections() const;
  // Waits until at least `count` connections are closed; false when `limit` passes first.
  bool wait_for_closed_connections(int count, std::chrono::milliseconds limit);

  // Closes every connection and joins every thread.
  void stop();

  struct Impl;

private:
  std::shared_ptr<Impl> impl_;
  unsigned short port_ = 0;
};

// The gzip form of `text`, for routes that answer with Content-Encoding: gzip.
std::string gzip(std::string_view text);

} // namespace morvane::testing
