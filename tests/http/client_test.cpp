#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <semaphore>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <dlfcn.h>
#include <link.h>

#include <gtest/gtest.h>

#include "http/client.hpp"
#include "http/test_server.hpp"

using namespace morvane;
using namespace morvane::http;
using namespace std::chrono_literals;
using morvane::testing::Responder;
using morvane::testing::ScriptedRequest;
using morvane::testing::TestServer;

namespace {

// Loopback must never go through a proxy the environment may name.
const bool kNoProxy = [] {
  return ::setenv("no_proxy", "127.0.0.1", 1) == 0 && ::setenv("NO_PROXY", "127.0.0.1", 1) == 0;
}();

Head expect_head(Stream& stream) {
  StreamEvent event = stream.receive();
  if (auto* end = std::get_if<End>(&event)) {
    ADD_FAILURE() << "stream ended before its head: " << (end->failure ? end->failure->message : "ok");
    return {};
  }
  EXPECT_TRUE(std::holds_alternative<Head>(event));
  return std::get<Head>(event);
}

// Member order matters: state the routes use outlives the server, the server outlives the client.
class HttpClient : public ::testing::Test {
protected:
  TestServer server;
  Client client;
};

TEST_F(HttpClient, StreamedChunksArriveAsTheyAreSent) {
  const std::vector<std::string> sent = {"data: one\n\n", "data: zwei \xC3\xBC\n\n", "tail"};
  auto delivered = std::make_shared<std::counting_semaphore<8>>(0);
  server.route("/events", [sent, delivered](const ScriptedRequest&, Responder& out) {
    out.start(200, {{"Content-Type", "text/event-stream"}});
    for (const auto& chunk : sent) {
      out.chunk(chunk);
      // The next chunk leaves only once the client has handed this one over, so a client that buffered
      // the body would stall here instead of passing.
      if (!delivered->try_acquire_for(10s))
        return;
    }
    out.finish();
  });

  Stream stream = client.stream({.url = server.url("/events")});
  Head head = expect_head(stream);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(find_header(head.headers, "content-type"), "text/event-stream");
  for (const auto& expected : sent) {
    StreamEvent event = stream.receive();
    ASSERT_TRUE(std::holds_alternative<BodyChunk>(event));
    EXPECT_EQ(std::get<BodyChunk>(event).bytes, expected);
    delivered->release();
  }
  StreamEvent last = stream.receive();
  ASSERT_TRUE(std::holds_alternative<End>(last));
  EXPECT_TRUE(std::get<End>(last).ok());
}

TEST_F(HttpClient, JoinedChunksArriveWholeInOrderBeforeTheEnd) {
  // Many small chunks written back to back are read together and, joined, handed over together; each of their
  // bytes, the last ones included, must reach the reader once, in order, and only then the end.
  std::string whole;
  for (int i = 0; i < 2000; ++i)
    whole += "data: {\"n\":" + std::to_string(i) + "}\n\n";
  server.route("/burst", [](const ScriptedRequest&, Responder& out) {
    out.start(200, {{"Content-Type", "text/event-stream"}});
    for (int i = 0; i < 2000; ++i)
      out.chunk("data: {\"n\":" + std::to_string(i) + "}\n\n");
    out.finish();
  });
  for (int round = 0; round < 3; ++round) {
    Stream stream = client.stream({.url = server.url("/burst"), .join_chunks = true});
    expect_head(stream);
    std::string received;
    for (;;) {
      StreamEvent event = stream.receive();
      if (auto* chunk = std::get_if<BodyChunk>(&event)) {
        received += chunk->bytes;
        continue;
      }
      ASSERT_TRUE(std::holds_alternative<End>(event));
      EXPECT_TRUE(std::get<End>(event).ok());
      break;
    }
    EXPECT_EQ(received, whole) << "round " << round;
  }
}

// A body read through `consume`: chunks that came before the reader handed its consumer over, then chunks read on the
// I/O thread as they arrive (each sent only once the last one was taken), all once and in order, then the end.
TEST_F(HttpClient, AConsumedBodyArrivesWholeInOrderOnTheThreadThatReadsIt) {
  auto taken = std::make_shared<std::counting_semaphore<64>>(0);
  server.route("/paced", [taken](const ScriptedRequest&, Responder& out) {
    out.start(200, {{"Content-Type", "text/event-stream"}});
    for (int i = 0; i < 200; ++i)
      out.chunk("data: " + std::to_string(i) + "\n\n");
    for (int i = 200; i < 220; ++i) {
      if (!taken->try_acquire_for(10s))
        return;
      out.chunk("data: " + std::to_string(i) + "\n\n");
    }
    out.finish();
  });
  std::string whole;
  for (int i = 0; i < 220; ++i)
    whole += "data: " + std::to_string(i) + "\n\n";
  Stream stream = client.stream({.url = server.url("/paced"), .join_chunks = true});
  expect_head(stream);
  std::string received;
  std::size_t elsewhere = 0;
  const auto caller = std::this_thread::get_id();
  const std::optional<End> end = stream.consume([&](const BodyChunk& chunk) {
    received += chunk.bytes;
    elsewhere += std::this_thread::get_id() == caller ? 0 : 1;
    taken->release();
    return true;
  });
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->ok());
  EXPECT_EQ(received, whole);
  EXPECT_GT(elsewhere, 0U) << "no chunk was read on the I/O thread";
}

// A consumer that stops, by its answer or by throwing, ends the reading there: nothing more reaches it, and what it
// threw comes out of `consume`.
TEST_F(HttpClient, AConsumerEndsTheReadingWhereItStops) {
  server.route("/endless", [](const ScriptedRequest&, Responder& out) {
    out.start(200, {});
    for (int i = 0; out.chunk("piece " + std::to_string(i) + "\n"); ++i)
      std::this_thread::sleep_for(2ms); // paced, as providers send
  });
  for (const bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "throws" : "answers false");
    Stream stream = client.stream({.url = server.url("/endless"), .join_chunks = true});
    expect_head(stream);
    int calls = 0;
    std::optional<End> end;
    try {
      end = stream.consume([&](const BodyChunk&) {
        if (++calls < 5)
          return true;
        if (throws)
          throw std::runtime_error("the consumer failed");
        return false;
      });
      EXPECT_FALSE(throws);
      EXPECT_FALSE(end.has_value());
    } catch (const std::runtime_error& error) {
      EXPECT_TRUE(throws);
      EXPECT_STREQ(error.what(), "the consumer failed");
    }
    EXPECT_EQ(calls, 5);
  }
}

// Cancelling a reader whose consumer runs on the I/O thread: `consume` throws only once that call has returned, and
// the consumer is never called again, however long the transfer goes on.
TEST_F(HttpClient, ACancelledConsumeReturnsOnceNoCallIsUnderWay) {
  auto closed = std::make_shared<std::binary_semaphore>(0);
  server.route("/endless", [closed](const ScriptedRequest&, Responder& out) {
    out.start(200, {});
    while (out.chunk("piece\n"))
      std::this_thread::sleep_for(2ms);
    closed->release();
  });
  CancellationToken token;
  Stream stream = client.stream({.url = server.url("/endless"), .join_chunks = true}, token);
  expect_head(stream);
  std::binary_semaphore entered(0);
  std::binary_semaphore release(0);
  std::atomic<int> calls = 0;
  std::atomic<bool> in_call = false;
  std::atomic<bool> threw_during_call = false;
  std::atomic<int> calls_at_throw = -1;
  std::thread reader([&] {
    try {
      stream.consume([&](const BodyChunk&) {
        in_call = true;
        if (++calls == 10) {
          entered.release();
          EXPECT_TRUE(release.try_acquire_for(10s));
        }
        in_call = false;
        return true;
      });
      ADD_FAILURE() << "consume ended without the cancellation";
    } catch (const Cancelled&) {
      threw_during_call = in_call.load();
      calls_at_throw = calls.load();
    }
  });
  ASSERT_TRUE(entered.try_acquire_for(10s));
  token.cancel();
  release.release();
  reader.join();
  EXPECT_FALSE(threw_during_call.load());
  ASSERT_TRUE(closed->try_acquire_for(10s)) << "the transfer went on after the cancellation";
  EXPECT_EQ(calls.load(), calls_at_throw.load());
}

enum class StopBy { CancelBeforeHead, CancelAfterHead, CancelDuringSend, DropHandle };

const char* name_of(StopBy stop) {
  switch (stop) {
  case StopBy::CancelBeforeHead:
    return "cancel_before_head";
  case StopBy::CancelAfterHead:
    return "cancel_after_head";
  case StopBy::CancelDuringSend:
    return "cancel_during_send";
  case StopBy::DropHandle:
    return "drop_handle";
  }
  return "unknown";
}

void PrintTo(const StopBy& stop, std::ostream* os) {
  *os << name_of(stop);
}

class HttpCancellation : public HttpClient, public ::testing::WithParamInterface<StopBy> {};

// An idle transfer ends for the caller as soon as it is cancelled, and the I/O thread drops it at once:
// the server sees its connection closed although it never finished the response.
TEST_P(HttpCancellation, IdleTransferEndsAndItsConnectionCloses) {
  // The cancellation comes once the server holds the request: the client's first request also loads libcurl,
  // which a loaded machine can make take longer than any fixed pause.
  std::atomic<bool> arrived{false};
  server.route("/silent", [&](const ScriptedRequest&, Responder& out) {
    arrived = true;
    out.wait_until_peer_closes();
  });
  server.route("/idle", [&](const ScriptedRequest&, Responder& out) {
    out.start(200, {{"Content-Type", "text/event-stream"}});
    arrived = true;
    out.wait_until_peer_closes();
  });
  const StopBy stop = GetParam();
  CancellationToken token;
  std::thread canceller;
  auto cancel_soon = [&] {
    canceller = std::thread([&] {
      for (auto deadline = std::chrono::steady_clock::now() + 10s;
           !arrived && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(5ms);
      std::this_thread::sleep_for(50ms);
      token.cancel();
    });
  };

  if (stop == StopBy::CancelDuringSend) {
    cancel_soon();
    EXPECT_THROW((void)client.send({.url = server.url("/idle")}, token), Cancelled);
  } else {
    Stream stream = client.stream({.url = server.url(stop == StopBy::CancelBeforeHead ? "/silent" : "/idle")}, token);
    if (stop != StopBy::CancelBeforeHead) {
      EXPECT_EQ(expect_head(stream).status, 200);
    }
    if (stop == StopBy::DropHandle) {
      Stream dropped = std::move(stream);
    } else {
      cancel_soon();
      EXPECT_THROW(stream.receive(), Cancelled);
      // The handle is still held: the cancellation alone must have removed the transfer.
      EXPECT_TRUE(server.wait_for_closed_connections(1, 10s));
    }
  }
  EXPECT_TRUE(server.wait_for_closed_connections(1, 10s));
  if (canceller.joinable())
    canceller.join();
}

INSTANTIATE_TEST_SUITE_P(Ways, HttpCancellation,
                         ::testing::Values(StopBy::CancelBeforeHead, StopBy::CancelAfterHead, StopBy::CancelDuringSend,
                                           StopBy::DropHandle),
                         [](const auto& info) { return std::string(name_of(info.param)); });

TEST_F(HttpClient, AlreadyCancelledTokenStartsNothing) {
  CancellationToken token;
  token.cancel();
  EXPECT_THROW((void)client.stream({.url = server.url("/idle")}, token), Cancelled);
  EXPECT_EQ(server.accepted_connections(), 0);
}

TEST_F(HttpClient, RedirectsAreFollowedUpToTen) {
  std::atomic<int> arrivals{0};
  for (int hop = 1; hop <= 11; ++hop) {
    server.route("/hop/" + std::to_string(hop), [hop](const ScriptedRequest&, Responder& out) {
      out.redirect(hop % 2 ? 302 : 307, "/hop/" + std::to_string(hop - 1));
    });
  }
  server.route("/hop/0", [&](const ScriptedRequest&, Responder& out) {
    ++arrivals;
    out.respond(200, {{"X-Final", "yes"}}, "arrived");
  });

  auto ten = client.send({.url = server.url("/hop/10")});
  ASSERT_TRUE(ten) << ten.error().message;
  EXPECT_EQ(ten->status, 200);
  EXPECT_EQ(ten->body, "arrived");
  // Only the final answer's head reaches the caller, not those of the redirects.
  EXPECT_EQ(find_header(ten->headers, "X-Final"), "yes");
  EXPECT_EQ(find_header(ten->headers, "Location"), std::nullopt);
  // The answer names the address that gave it, not the one asked for.
  EXPECT_EQ(ten->url, server.url("/hop/0"));

  auto eleven = client.send({.url = server.url("/hop/11")});
  ASSERT_FALSE(eleven);
  EXPECT_TRUE(eleven.error().message.starts_with("Request to " + server.url("/hop/11") + " failed: "))
      << eleven.error().message;
  EXPECT_NE(eleven.error().message.find("redirects"), std::string::npos) << eleven.error().message;
  EXPECT_EQ(arrivals.load(), 1);

  auto direct = client.send({.url = server.url("/hop/0")});
  ASSERT_TRUE(direct) << direct.error().message;
  EXPECT_EQ(direct->url, server.url("/hop/0"));
}

// An API key in a header libcurl does not guard must never follow a redirect to another host: such a request
// gets the redirect as its answer. Without the key the same redirect is followed.
TEST_F(HttpClient, RequestsWithAnApiKeyHeaderFollowNoRedirect) {
  TestServer elsewhere;
  std::atomic<int> keys_seen{0};
  elsewhere.route("/landing", [&](const ScriptedRequest& request, Responder& out) {
    if (!request.header("x-goog-api-key").empty() || !request.header("x-api-key").empty())
      ++keys_seen;
    out.respond(200, {}, "landed");
  });
  server.route("/moved", [&](const ScriptedRequest&, Responder& out) { out.redirect(302, elsewhere.url("/landing")); });

  for (const char* name : {"x-goog-api-key", "X-Api-Key", "api-key"}) {
    SCOPED_TRACE(name);
    auto keyed = client.send({.url = server.url("/moved"), .headers = {{name, "secret-key"}}});
    ASSERT_TRUE(keyed) << keyed.error().message;
    EXPECT_EQ(keyed->status, 302);
    EXPECT_EQ(find_header(keyed->headers, "Location"), elsewhere.url("/landing"));
    EXPECT_EQ(keyed->url, server.url("/moved"));
  }
  EXPECT_EQ(elsewhere.accepted_connections(), 0);

  auto plain = client.send({.url = server.url("/moved"), .headers = {{"Accept", "text/plain"}}});
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(plain->status, 200);
  EXPECT_EQ(plain->body, "landed");
  EXPECT_EQ(keys_seen.load(), 0);
}

// Transfers speak http and https only, redirects included; nothing else is fetched.
TEST_F(HttpClient, OtherSchemesAreRefused) {
  const std::string ftp_target = "ftp://127.0.0.1:" + std::to_string(server.port()) + "/file";
  server.route("/to-ftp", [&](const ScriptedRequest&, Responder& out) { out.redirect(302, ftp_target); });
  server.route("/to-file", [](const ScriptedRequest&, Responder& out) { out.redirect(301, "file:///etc/passwd"); });

  for (std::string url : {server.url("/to-ftp"), server.url("/to-file"), std::string("file:///etc/passwd")}) {
    SCOPED_TRACE(url);
    auto result = client.send({.url = url, .timeout = 5s});
    ASSERT_FALSE(result) << "body: " << result->body;
    EXPECT_TRUE(result.error().message.starts_with("Request to " + url + " failed: ")) << result.error().message;
  }
  // The ftp redirect named this server's port: a followed redirect would have opened another connection.
  EXPECT_EQ(server.accepted_connections(), 1);
}

TEST_F(HttpClient, ABodyStopsAtItsLimit) {
  // Two chunks of 1000 bytes; the limit falls before, inside, at and after them.
  server.route("/body", [](const ScriptedRequest&, Responder& out) {
    out.start(200, {});
    out.chunk(std::string(1000, 'a'));
    out.chunk(std::string(1000, 'b'));
    out.finish();
  });
  struct Case {
    std::size_t limit;
    std::size_t kept;
    bool truncated;
  };
  for (const Case& c : {Case{0, 0, true}, Case{1500, 1500, true}, Case{2000, 2000, false}, Case{5000, 2000, false}}) {
    auto response = client.send({.url = server.url("/body"), .body_limit = c.limit});
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->body.size(), c.kept) << c.limit;
    EXPECT_EQ(response->truncated, c.truncated) << c.limit;
  }
}

// A body without end read by a reader that takes nothing for now: the transfer stops once the limit is taken in,
// instead of the client queueing what the server sends for as long as it sends, and the reader then finds the body
// cut at the limit.
TEST_F(HttpClient, ABodyPastItsLimitStopsWithoutWaitingForTheReader) {
  auto ended = std::make_shared<std::binary_semaphore>(0);
  auto sent = std::make_shared<std::atomic<std::size_t>>(0);
  server.route("/endless", [ended, sent](const ScriptedRequest&, Responder& out) {
    out.start(200, {});
    const std::string piece(64 * 1024, 'x');
    while (out.chunk(piece))
      *sent += piece.size();
    ended->release();
  });
  enum class Reading { as_sent, joined, consumed };
  for (const Reading reading : {Reading::as_sent, Reading::joined, Reading::consumed}) {
    SCOPED_TRACE(static_cast<int>(reading));
    constexpr std::size_t kLimit = 4 << 20;
    Stream stream = client.stream(
        {.url = server.url("/endless"), .body_limit = kLimit, .join_chunks = reading != Reading::as_sent});
    expect_head(stream);
    std::size_t received = 0;
    if (reading == Reading::consumed) {
      // Read where it arrives: the limit is kept there too.
      const std::optional<End> end = stream.consume([&](const BodyChunk& chunk) {
        received += chunk.bytes.size();
        return true;
      });
      ASSERT_TRUE(end.has_value());
      EXPECT_TRUE(end->truncated);
      ASSERT_TRUE(ended->try_acquire_for(60s)) << "the server was read on past the limit";
    } else {
      ASSERT_TRUE(ended->try_acquire_for(60s)) << "the server was read on past the limit";
      for (;;) {
        StreamEvent event = stream.receive();
        if (auto* chunk = std::get_if<BodyChunk>(&event)) {
          received += chunk->bytes.size();
          continue;
        }
        ASSERT_TRUE(std::holds_alternative<End>(event));
        EXPECT_TRUE(std::get<End>(event).truncated);
        break;
      }
    }
    EXPECT_LT(sent->load(), 4 * kLimit);
    EXPECT_EQ(received, kLimit);
    *sent = 0;
  }
}

TEST_F(HttpClient, GzipBodyIsDecoded) {
  std::string text;
  for (int i = 0; i < 2000; ++i)
    text += "line " + std::to_string(i) + " \xE2\x9C\x93\n";
  server.route("/packed", [&](const ScriptedRequest& request, Responder& out) {
    if (request.header("Accept-Encoding").find("gzip") == std::string::npos) {
      out.respond(406, {}, "gzip not accepted");
      return;
    }
    out.respond(200, {{"Content-Encoding", "gzip"}}, morvane::testing::gzip(text));
  });
  auto response = client.send({.url = server.url("/packed")});
  ASSERT_TRUE(response) << response.error().message;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, text);
}

TEST_F(HttpClient, SequentialRequestsReuseOneConnection) {
  server.route("/hello", [](const ScriptedRequest&, Responder& out) { out.respond(200, {}, "hi"); });
  server.route("/chunked", [](const ScriptedRequest&, Responder& out) {
    out.start(200, {});
    out.chunk("a");
    out.chunk("b");
    out.finish();
  });
  auto first = client.send({.url = server.url("/hello")});
  ASSERT_TRUE(first) << first.error().message;
  Stream second = client.stream({.url = server.url("/chunked")});
  auto body = second.read_body();
  ASSERT_TRUE(body) << body.error().message;
  EXPECT_EQ(*body, "ab");
  auto third = client.send({.url = server.url("/hello")});
  ASSERT_TRUE(third) << third.error().message;
  EXPECT_EQ(server.accepted_connections(), 1);
}

struct MethodCase {
  std::string method;
  std::string body;
  std::string seen; // what the server reports: method, body length, body
};

TEST_F(HttpClient, MethodHeadersAndBodyReachTheServer) {
  server.route("/echo", [](const ScriptedRequest& request, Responder& out) {
    out.respond(201, {{"X-Echo", request.header("X-Test")}},
                request.method + " " + std::to_string(request.body.size()) + " " + request.body);
  });
  const std::vector<MethodCase> cases = {
      {"GET", "", "GET 0 "},       {"POST", "{\"a\":1}", "POST 7 {\"a\":1}"},
      {"POST", "", "POST 0 "},     {"PUT", std::string("raw\0bytes", 9), std::string("PUT 9 raw\0bytes", 15)},
      {"PATCH", "p", "PATCH 1 p"}, {"DELETE", "", "DELETE 0 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto response =
        client.send({.method = c.method, .url = server.url("/echo"), .headers = {{"X-Test", "v1"}}, .body = c.body});
    ASSERT_TRUE(response) << response.error().message;
    EXPECT_EQ(response->status, 201);
    EXPECT_EQ(response->body, c.seen);
    EXPECT_EQ(find_header(response->headers, "x-echo"), "v1");
  }

  auto head_only = client.send({.url = server.url("/echo"), .no_body = true});
  ASSERT_TRUE(head_only) << head_only.error().message;
  EXPECT_EQ(head_only->status, 201);
  EXPECT_EQ(head_only->body, "");
  EXPECT_NE(find_header(head_only->headers, "Content-Length"), "0");

  // A status that is not a success is an answer, not a failure.
  auto missing = client.send({.url = server.url("/nowhere")});
  ASSERT_TRUE(missing) << missing.error().message;
  EXPECT_EQ(missing->status, 404);
}

TEST_F(HttpClient, TransportFailuresNameTheRequestAndTheCause) {
  server.route("/idle", [](const ScriptedRequest&, Responder& out) {
    out.start(200, {});
    out.wait_until_peer_closes();
  });
  auto timed_out = client.send({.url = server.url("/idle"), .timeout = 200ms});
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().message.starts_with("Request to " + server.url("/idle") + " failed: "))
      << timed_out.error().message;
  EXPECT_NE(timed_out.error().message.find("timed out"), std::string::npos) << timed_out.error().message;

  // A port nothing listens on: this server's, once stopped.
  const std::string closed_url = server.url("/gone");
  server.stop();
  auto refused = client.send({.url = closed_url, .connect_timeout = 2s});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message.starts_with("Request to " + closed_url + " failed: ")) << refused.error().message;
}

TEST(HttpClientShutdown, PendingAndLaterTransfersFail) {
  TestServer server;
  server.route("/idle", [](const ScriptedRequest&, Responder& out) {
    out.start(200, {});
    out.wait_until_peer_closes();
  });
  Client client;
  Stream stream = client.stream({.url = server.url("/idle")});
  EXPECT_EQ(expect_head(stream).status, 200);
  client.shutdown();

  StreamEvent event = stream.receive();
  ASSERT_TRUE(std::holds_alternative<End>(event));
  ASSERT_FALSE(std::get<End>(event).ok());
  EXPECT_EQ(std::get<End>(event).failure->message,
            "Request to " + server.url("/idle") + " failed: the HTTP client was shut down");
  EXPECT_TRUE(server.wait_for_closed_connections(1, 10s));

  auto later = client.send({.url = server.url("/idle")});
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message, "Request to " + server.url("/idle") + " failed: the HTTP client was shut down");
}

// How many of this process's threads carry the client's I/O thread name, once that number is `expected` or after
// five seconds (a joined thread can stay listed for a moment).
int io_threads(int expected) {
  int count = 0;
  for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
    count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      count += name == "http-io";
    }
    if (count == expected)
      break;
    std::this_thread::sleep_for(10ms);
  }
  return count;
}

// The I/O thread (and libcurl) come with the first request: a client that never makes one holds no thread, shuts
// down at once and then refuses requests; requests racing to be the first start one thread between them.
TEST(HttpClientStart, TheFirstRequestStartsOneThreadAndAShutDownClientNeverStarts) {
  ASSERT_EQ(io_threads(0), 0);
  {
    Client idle;
    EXPECT_EQ(io_threads(0), 0);
    idle.shutdown();
    auto refused = idle.send({.url = "http://127.0.0.1:9/"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Request to http://127.0.0.1:9/ failed: the HTTP client was shut down");
    EXPECT_EQ(io_threads(0), 0);
  }

  TestServer server;
  server.route("/ok", [](const ScriptedRequest&, Responder& out) { out.respond(200, {}, "fine"); });
  Client client;
  std::atomic<int> answered{0};
  std::vector<std::thread> racers;
  for (int i = 0; i < 8; ++i) {
    racers.emplace_back([&] {
      auto response = client.send({.url = server.url("/ok")});
      answered += response && response->status == 200 && response->body == "fine";
    });
  }
  for (auto& racer : racers)
    racer.join();
  EXPECT_EQ(answered.load(), 8);
  EXPECT_EQ(io_threads(1), 1);
  client.shutdown();
  EXPECT_EQ(io_threads(0), 0);
}

// libcurl is loaded with the first request. Where it cannot be used (here a library of its name that has none of
// its functions, found first on the search path), the request fails with the cause and the program goes on. The
// check runs in a new run of this program, which reads the search path when it starts.
TEST(HttpClientStartDeathTest, AnUnusableLibcurlFailsTheRequestNotTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  void* zlib = ::dlopen("libz.so.1", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(zlib, nullptr);
  link_map* map = nullptr;
  ASSERT_EQ(::dlinfo(zlib, RTLD_DI_LINKMAP, &map), 0);
  char folder[] = "/tmp/morvane-no-curl-XXXXXX";
  ASSERT_NE(::mkdtemp(folder), nullptr);
  std::filesystem::create_symlink(map->l_name, std::filesystem::path(folder) / "libcurl.so.4");
  const char* before = std::getenv("LD_LIBRARY_PATH");
  const std::string saved = before ? before : "";
  ::setenv("LD_LIBRARY_PATH", folder, 1);
  EXPECT_EXIT(
      {
        Client client;
        auto failed = client.send({.url = "http://127.0.0.1:9/"});
        const bool as_told = !failed && failed.error().message ==
                                            "Request to http://127.0.0.1:9/ failed: libcurl could not be initialised";
        std::_Exit(as_told ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  if (before)
    ::setenv("LD_LIBRARY_PATH", saved.c_str(), 1);
  else
    ::unsetenv("LD_LIBRARY_PATH");
  std::filesystem::remove_all(folder);
}

TEST(HttpSharedClient, IsOneObject) {
  EXPECT_EQ(shared_client().get(), shared_client().get());
}

} // namespace
