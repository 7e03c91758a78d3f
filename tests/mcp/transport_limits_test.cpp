// What a hostile MCP server may send or ask for at the transport level: a redirect that would carry the configured
// headers to another host, an answer that never ends, a line that never ends.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/test_server.hpp"
#include "mcp/transports.hpp"

namespace morvane::commands::mcp_client::manager {
namespace {

using namespace std::chrono_literals;
using morvane::testing::Responder;
using morvane::testing::ScriptedRequest;
using morvane::testing::TestServer;
using nlohmann::json;

// Records what a transport delivers; waits are bounded so that a test fails instead of hanging.
class Recorder : public TransportSink {
public:
  void on_message(const json& message) override {
    note([&] { messages.push_back(message); });
  }
  // The request id and the flag are dropped, as each test sends a single request and needs only
  // the reason.
  void on_request_failed(std::int64_t, const std::string& reason, bool) override {
    note([&] { failures.push_back(reason); });
  }
  void on_closed(const std::string& reason) override {
    note([&] { closed.push_back(reason); });
  }

  // The condition runs with the mutex held, so it may read the lists directly but must not lock
  // the mutex itself. When the 60 seconds run out, the condition's last value is returned, which
  // fails the caller's assertion.
  template <class F> bool wait(F condition) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 60s, condition);
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<json> messages;
  std::vector<std::string> failures;
  std::vector<std::string> closed;

private:
  template <class F> void note(F change) {
    {
      std::lock_guard lock(mutex);
      change();
    }
    // Notifying after the inner block has released the lock lets the woken test take it at once.
    changed.notify_all();
  }
};

// The id 1 matches the one in the scripted answers, so a delivered answer belongs to this request.
const json kInitialize = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}, {"params", json::object()}};

TEST(McpTransportLimits, ConfiguredHeadersStayWithinTheOrigin) {
  TestServer server;
  TestServer elsewhere; // another port: another origin
  std::mutex mutex;
  std::vector<std::string> tokens_seen_elsewhere, tokens_seen_here;
  elsewhere.route("/mcp", [&](const ScriptedRequest& request, Responder& out) {
    std::lock_guard lock(mutex);
    // The header is recorded even when it is absent, so an empty list at the end shows that no
    // request arrived here at all, not merely that the token was missing.
    tokens_seen_elsewhere.push_back(request.header("x-auth-token"));
    out.respond(200, {{"Content-Type", "application/json"}}, R"({"jsonrpc":"2.0","id":1,"result":{}})");
  });
  // Both 307 and 308 ask the client to repeat the same method and body at the new address. This
  // one leads to the other port, while the next names only a path and so stays on the same origin.
  server.route("/away", [&](const ScriptedRequest&, Responder& out) { out.redirect(307, elsewhere.url("/mcp")); });
  server.route("/moved", [&](const ScriptedRequest&, Responder& out) { out.redirect(308, "/mcp"); });
  server.route("/mcp", [&](const ScriptedRequest& request, Responder& out) {
    std::lock_guard lock(mutex);
    tokens_seen_here.push_back(request.header("x-auth-token"));
    out.respond(200, {{"Content-Type", "application/json"}}, R"({"jsonrpc":"2.0","id":1,"result":{}})");
  });

  for (const char* path : {"/away", "/moved"}) {
    Recorder sink;
    auto transport = make_http_transport(server.url(path), {{"X-Auth-Token", "t0ps3cret"}});
    transport->start(&sink);
    ASSERT_TRUE(transport->send(kInitialize));
    // Either outcome ends the wait, so a wrong one fails the checks below at once and does not use
    // up the time limit.
    ASSERT_TRUE(sink.wait([&] { return !sink.messages.empty() || !sink.failures.empty(); })) << path;
    if (std::string_view(path) == "/away") {
      ASSERT_EQ(sink.failures.size(), 1u);
      EXPECT_EQ(sink.failures[0], "HTTP status 307: the server redirected to another origin (" + elsewhere.url("/mcp") +
                                      "); the request is not sent there");
    } else {
      EXPECT_EQ(sink.messages.size(), 1u) << (sink.failures.empty() ? "" : sink.failures[0]);
    }
    transport->close();
  }
  // The handlers write these lists under the same mutex, outside the test's own thread.
  std::lock_guard lock(mutex);
  EXPECT_TRUE(tokens_seen_elsewhere.empty());
  // Exactly one entry: "/away" was never followed, and "/moved" was followed once with the
  // configured header still attached.
  EXPECT_EQ(tokens_seen_here, std::vector<std::string>{"t0ps3cret"});
}

TEST(McpTransportLimits, AMessageThatNeverEndsFailsTheConnection) {
  TestServer server;
  // The first letter of the type picks the route and the form of the body: "application/json" is
  // served at "/json", "text/event-stream" at "/events".
  for (const char* type : {"application/json", "text/event-stream"})
    server.route(std::string("/") + (type[0] == 'a' ? "json" : "events"),
                 [type](const ScriptedRequest&, Responder& out) {
                   out.start(200, {{"Content-Type", type}});
                   // Each piece is 1 << 20 = 1,048,576 spaces. The event form has no newline, so
                   // however many pieces arrive, neither the line nor the event is complete.
                   const std::string piece = std::string(type[0] == 'a' ? "" : "data: ") + std::string(1 << 20, ' ');
                   // The server stops only when a piece can no longer be sent, so it is the
                   // transport that has to give up.
                   while (out.chunk(piece)) {
                   }
                 });
  struct Case {
    std::string name;
    std::function<tl::expected<std::unique_ptr<McpTransport>, std::string>()> make;
  };
  // Each case holds a function and not a transport, so the connection or the child process starts
  // only when its turn comes.
  const std::vector<Case> cases{
      {"HTTP body", [&] { return make_http_transport(server.url("/json"), {}); }},
      {"event", [&] { return make_http_transport(server.url("/events"), {}); }},
      // A child whose output is one endless line.
      {"stdio line",
       [] {
         // The device gives zero bytes without end and no newline among them, so no full line ever
         // reaches the reader.
         return spawn_stdio_transport({"cat", "/dev/zero"}, {}, "/usr/bin:/bin");
       }},
  };
  for (const auto& c : cases) {
    Recorder sink;
    auto transport = c.make();
    ASSERT_TRUE(transport) << c.name << ": " << transport.error();
    (*transport)->start(&sink);
    ASSERT_TRUE((*transport)->send(kInitialize)) << c.name;
    // The wait is for a closed connection, not a failed request: an oversized message ends the
    // whole transport, with the same reason for all three kinds.
    ASSERT_TRUE(sink.wait([&] { return !sink.closed.empty(); })) << c.name;
    EXPECT_EQ(sink.closed[0], kMessageTooLarge) << c.name;
    (*transport)->close();
  }
}

} // namespace
} // namespace morvane::commands::mcp_client::manager
