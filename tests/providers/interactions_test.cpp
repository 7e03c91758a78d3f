// Interactions status and cancel, the proxied request streamed back over a channel, and aborts by message id
// against loopback stand-ins of the Gemini API.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "providers/interactions.hpp"
#include "settings/credentials.hpp"
#include "standins.hpp"
#include "support/temp_app.hpp"
#include "json/write.hpp"

namespace morvane::commands::interactions {
namespace {

using morvane::testing::Responder;
using morvane::testing::ScriptedRequest;
using morvane::testing::TestServer;
using nlohmann::json;
using providers::testing::ProviderEnvironment;
using providers::testing::RequestLog;

// Runs the interactions commands against scripted servers on the loopback interface and checks
// both ends: the requests that arrived and what came back to the caller. The fixture points the
// "gemini" provider at its own server before each test, and the tests add routes whose handlers
// log the requests. Received gathers the events and chunks of a proxied request in one ordered
// list. HeldProxy runs such a request on a second thread, so that the test can abort it while it
// is open. The last two tests need no server and work on the abort tables directly.
class Interactions : public ::testing::Test {
protected:
  // No key is stored here, so a test starts without one and has to call store_gemini_key if it
  // needs it.
  void SetUp() override { env.point("gemini", server.url("")); }
  // A failed assertion here returns from this helper only. The calling test is marked as failed
  // but carries on.
  void store_gemini_key(const std::string& key) {
    ASSERT_TRUE(user_settings::credentials::set_provider_key(t.app, "gemini", key));
  }

  TestServer server;
  RequestLog log;
  ProviderEnvironment env;
  test_support::TempApp t;
  http::Client client;
};

// --- status and cancel -------------------------------------------------------------------------------------------

TEST_F(Interactions, StatusAndCancelReadTheProviderAnswer) {
  struct Case {
    std::string name;
    bool cancel;
    int status;
    std::string body;
    std::string expected; // the written answer, or the failure text
    bool ok;
  };
  // The id holds a space and a slash to force escaping. The status in upper case shows that status
  // names are matched with their case, and the empty body shows that the failure text keeps its
  // prefix when there is nothing to quote.
  const std::vector<Case> cases = {
      {"only id and status", false, 200, R"({"id":"int 1/a","status":"completed"})",
       R"({"id":"int 1/a","status":"completed","previous_interaction_id":null})", true},
      {"extra keys are dropped", true, 200,
       R"({"outputs":[],"usage":{"total_tokens":3},"status":"cancelled","id":"int 1/a","previous_interaction_id":"p0"})",
       R"({"id":"int 1/a","status":"cancelled","previous_interaction_id":"p0"})", true},
      {"status in upper case", false, 200, R"({"id":"int 1/a","status":"COMPLETED"})",
       "Failed to parse interaction response: ", false},
      {"not found", false, 404, R"({"error":{"code":404,"message":"Interaction not found"}})",
       R"(Failed to get interaction status (404): {"error":{"code":404,"message":"Interaction not found"}})", false},
      {"cancel refused with an empty body", true, 400, "", "Failed to cancel interaction (400): ", false},
  };
  store_gemini_key("gm-secret");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RequestLog seen;
    // The space becomes %20 and the slash %2F, so the id stays a single path segment. The
    // "/cancel" suffix is a real segment and is added unescaped.
    const std::string path = std::string("/v1beta/interactions/int%201%2Fa") + (c.cancel ? "/cancel" : "");
    // Several cases use the same path, so the route is set again in each pass. The handler refers
    // to the seen log and the case of the current pass, and must not be used after it.
    server.route(path, [&](const ScriptedRequest& request, Responder& out) {
      seen.add(request);
      out.respond(c.status, {{"Content-Type", "application/json"}}, c.body);
    });
    auto answer =
        c.cancel ? cancel_interaction(t.app, client, "int 1/a") : get_interaction_status(t.app, client, "int 1/a");
    if (c.ok) {
      ASSERT_TRUE(answer) << answer.error().message;
      // Compared as text, which also fixes the key order of the answer. A previous_interaction_id
      // missing from the provider's answer is written as null, while keys such as "outputs"
      // disappear.
      EXPECT_EQ(morvane::json::write_compact(*answer), c.expected);
    } else {
      ASSERT_FALSE(answer);
      // Only the beginning is compared, because the parse failure continues with a detail that the
      // table does not hold.
      EXPECT_TRUE(answer.error().message.starts_with(c.expected)) << answer.error().message;
    }
    // Exactly one request for each call, so the 404 and 400 answers are not retried.
    ASSERT_EQ(seen.size(), 1u);
    const auto request = seen.all()[0];
    EXPECT_EQ(request.method, c.cancel ? "POST" : "GET");
    EXPECT_EQ(request.header("Api-Revision"), "2026-05-20");
    EXPECT_EQ(request.header("x-goog-api-key"), "gm-secret");
    // The key belongs in the header alone. In the query it would become part of the address.
    EXPECT_EQ(request.target.find("key="), std::string::npos);
  }
}

TEST_F(Interactions, StatusWithoutAKeyOrServer) {
  server.route("/v1beta/interactions/x", [&](const ScriptedRequest& request, Responder& out) {
    log.add(request);
    out.respond(200, {}, "{}");
  });
  // With no key stored, both calls fail before anything is sent, which the empty log confirms.
  EXPECT_EQ(get_interaction_status(t.app, client, "x").error().message, "API Key not found");
  EXPECT_EQ(cancel_interaction(t.app, client, "x").error().message, "API Key not found");
  EXPECT_EQ(log.size(), 0u);

  // A key is needed from here on, or the call would stop at the missing key and not reach the
  // connection failure under test.
  store_gemini_key("k");
  env.point("gemini", providers::testing::kDeadOrigin);
  auto down = get_interaction_status(t.app, client, "x");
  ASSERT_FALSE(down);
  // The message for a failed connection must show neither the request path nor the "Request to"
  // wording. The proxy differs: its refusals of bad headers do begin that way.
  EXPECT_EQ(down.error().message.find("/v1beta"), std::string::npos) << down.error().message;
  EXPECT_FALSE(down.error().message.starts_with("Request to")) << down.error().message;
}

// --- the proxied request -----------------------------------------------------------------------------------------

// Everything the proxy sent towards the interface, in order: "event:<name> <payload>" and "chunk:<text>".
struct Received {
  // In the abort tests the proxy writes from its own thread while the test polls, so access to
  // items goes through this lock.
  std::mutex mutex;
  // Events, aborts and chunks share one list, which is what lets a test check their order relative
  // to each other.
  std::vector<std::string> items;
  // The returned function holds a pointer to this object, as do those of aborted() and channel().
  // The object must therefore stay in place and outlive the call it is passed to.
  api_keys::EmitEvent emitter() {
    return [this](std::string_view name, const json& payload) {
      std::lock_guard lock(mutex);
      items.push_back("event:" + std::string(name) + " " + payload.dump());
    };
  }
  SendAborted aborted() {
    return [this](const std::string& message_id) {
      std::lock_guard lock(mutex);
      items.push_back("aborted:" + message_id);
    };
  }
  // Reports success for each text, so these tests do not cover a receiver that turns text away.
  SendText channel() {
    return [this](const std::string& text) {
      std::lock_guard lock(mutex);
      items.push_back("chunk:" + text);
      return true;
    };
  }
  // Returns a copy made under the lock, so the caller can loop over it while the other thread goes
  // on adding.
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return items;
  }
};

// The default body is an empty JSON object. A request without a body needs std::nullopt, as the
// GET tests pass. The message id is the same for each request, so a test that aborts by id has to
// set its own.
ProxyRequest make_request(std::string url, std::string method = "POST", std::optional<json> body = json::object(),
                          std::map<std::string, std::string> headers = {}) {
  return ProxyRequest{"msg-1", std::move(method), std::move(url), std::move(headers), std::move(body)};
}

TEST_F(Interactions, ProxyStreamsTheBodyKeepingSplitCharactersWhole) {
  store_gemini_key("stored-key");
  server.route("/v1beta/interactions", [&](const ScriptedRequest& request, Responder& out) {
    log.add(request);
    // X-Odd carries bytes outside ASCII. The proxy is expected to report that header with an empty
    // value and not to drop it or fail.
    out.start(200, {{"Content-Type", "text/event-stream"}, {"X-Request-Id", "r-1"}, {"X-Odd", "caf\xC3\xA9"}});
    // "é" cut after its first byte, "🙂" spread over three chunks, then a byte that starts nothing.
    for (std::string_view piece : {"data: caf\xC3", "\xA9\n\n", "data: \xF0\x9F", "\x99", "\x82 ok\n\n", "\xFF!"})
      out.chunk(piece);
    out.finish();
  });
  Received received;
  providers::AppClient app_client;
  // The method is passed as "post" and the key header in mixed case, so the test also covers how
  // both are normalized.
  const json body = {{"input", {{{"type", "text"}, {"text", "hi"}}}}, {"stream", true}};
  auto done = proxy_request(t.app, app_client, received.emitter(), received.channel(),
                            make_request(server.url("/v1beta/interactions"), "post", body,
                                         {{"X-Goog-Api-Key", "from-the-page"}, {"X-Trace", "t-9"}}));
  ASSERT_TRUE(done) << done.error().message;

  const auto items = received.all();
  // One header event and five chunks, although six pieces were sent: the piece with only the third
  // byte of the emoji completes nothing and produces no chunk.
  ASSERT_EQ(items.size(), 6u) << ::testing::PrintToString(items);
  const json headers = json::parse(items[0].substr(std::string("event:proxy-headers ").size()));
  EXPECT_EQ(headers.at("x-request-id"), "r-1");
  EXPECT_EQ(headers.at("x-odd"), "");
  EXPECT_EQ(headers.at("content-type"), "text/event-stream");
  // An incomplete character is held back until its last byte arrives. "caf" goes out alone and the
  // é opens the next chunk; "data: " goes out while the emoji's first bytes wait for the rest. The
  // byte 0xFF cannot begin a character, so it is replaced at once by U+FFFD and not held.
  EXPECT_EQ(std::vector<std::string>(items.begin() + 1, items.end()),
            (std::vector<std::string>{"chunk:data: caf", "chunk:\xC3\xA9\n\n",
                                      "chunk:data: ", "chunk:\xF0\x9F\x99\x82 ok\n\n", "chunk:\xEF\xBF\xBD!"}));

  ASSERT_EQ(log.size(), 1u);
  const auto request = log.all()[0];
  EXPECT_EQ(request.method, "POST");
  // The revision header comes before the caller's headers, the stored key after them.
  std::vector<std::string> order;
  for (const auto& [name, value] : request.headers)
    if (name == "Api-Revision" || name == "X-Trace" || name == "x-goog-api-key")
      order.push_back(name);
  EXPECT_EQ(order, (std::vector<std::string>{"Api-Revision", "X-Trace", "x-goog-api-key"}));
  EXPECT_EQ(request.header("x-goog-api-key"), "stored-key");
  EXPECT_EQ(request.header("X-Trace"), "t-9");
  // The lookup by name above yields one value and would not show a second header, so the key
  // headers are counted here. The caller sent its own under a different spelling, hence the
  // comparison without regard to case.
  int key_headers = 0;
  for (const auto& [name, value] : request.headers)
    key_headers += name.size() == 14 && std::equal(name.begin(), name.end(), "x-goog-api-key", [](char a, char b) {
                     // The cast is needed because tolower is undefined for negative values other
                     // than EOF, which a plain char can hold. The size test of 14 before it keeps
                     // std::equal from reading past the literal.
                     return std::tolower(static_cast<unsigned char>(a)) == b;
                   });
  EXPECT_EQ(key_headers, 1);
  EXPECT_EQ(json::parse(request.body), body);
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  // A finished request removes its own entry, so a later abort with the same message id finds
  // nothing.
  EXPECT_EQ(app_client.requests->size(), 0u);
}

// A proxy call that meets an HTTP error or an unsupported method still returns success. The
// failure travels as a JSON chunk, so a caller that looks only at the result would miss it.
TEST_F(Interactions, ProxyFailuresArriveOnTheChannel) {
  server.route("/v1beta/interactions/gone", [&](const ScriptedRequest& request, Responder& out) {
    log.add(request);
    out.respond(404, {{"Content-Type", "text/plain"}}, "not here");
  });
  providers::AppClient app_client;
  {
    Received received;
    // No stored key: the caller's key header is dropped all the same and none is sent.
    ASSERT_TRUE(proxy_request(t.app, app_client, received.emitter(), received.channel(),
                              make_request(server.url("/v1beta/interactions/gone"), "get", std::nullopt,
                                           {{"x-goog-api-key", "from-the-page"}})));
    const auto items = received.all();
    // The headers event is sent for a 404 as well and comes before the error chunk.
    ASSERT_EQ(items.size(), 2u);
    EXPECT_TRUE(items[0].starts_with("event:proxy-headers "));
    EXPECT_EQ(items[1], R"(chunk:{"error":"HTTP 404: not here"})");
    // A header that was not sent reads as an empty string, so this shows that the caller's key did
    // not get through.
    EXPECT_EQ(log.all().at(0).header("x-goog-api-key"), "");
  }
  {
    Received received;
    ASSERT_TRUE(proxy_request(t.app, app_client, received.emitter(), received.channel(),
                              make_request(server.url("/v1beta/interactions/gone"), "PUT")));
    // Here the list holds the error alone: the method is turned down before a request is made, so
    // there is no headers event and the log stays at 1.
    EXPECT_EQ(received.all(), std::vector<std::string>{R"(chunk:{"error":"Unsupported method: PUT"})"});
    EXPECT_EQ(log.size(), 1u);
  }
}

// A header name or value carrying a line break would end its line early and start one of the caller's choosing.
TEST_F(Interactions, ProxyRefusesHeadersThatWouldInjectOthers) {
  store_gemini_key("stored-key");
  server.route("/v1beta/models", [&](const ScriptedRequest& request, Responder& out) {
    log.add(request);
    out.respond(200, {}, "ok");
  });
  // Covers both line-break characters together and singly, a NUL, and a break in the header name.
  // The NUL value is built with its length of 17, since a string made from the bare literal would
  // stop at the NUL and hold only "t".
  const std::vector<std::map<std::string, std::string>> cases = {
      {{"X-Trace", "t\r\nX-Injected: yes"}}, {{"X-Trace", "t\nX-Injected: yes"}},
      {{"X-Trace", "t\rX-Injected: yes"}},   {{"X-Trace", std::string("t\0X-Injected: yes", 17)}},
      {{"X-Trace\r\nX-Injected", "yes"}},
  };
  providers::AppClient app_client;
  for (const auto& headers : cases) {
    SCOPED_TRACE(headers.begin()->first + ": " + headers.begin()->second);
    Received received;
    ASSERT_TRUE(proxy_request(t.app, app_client, received.emitter(), received.channel(),
                              make_request(server.url("/v1beta/models"), "GET", std::nullopt, headers)));
    const auto items = received.all();
    // A single item means that no headers event was sent: the refusal comes before there is an
    // answer to report.
    ASSERT_EQ(items.size(), 1u) << ::testing::PrintToString(items);
    EXPECT_TRUE(items[0].starts_with(R"(chunk:{"error":"Request to )")) << items[0];
    EXPECT_NE(items[0].find("carriage return, line feed or NUL"), std::string::npos) << items[0];
  }
  EXPECT_EQ(log.size(), 0u) << "a refused request reached the listener";
  // Stricter than the empty log: not even a connection was opened, so the headers are checked
  // before connecting.
  EXPECT_EQ(server.accepted_connections(), 0);
}

// Bodies are checked only for the interactions path and only when they are JSON objects. A body
// sent elsewhere, an array at the top level and a missing body pass through unchecked.
TEST_F(Interactions, ProxyValidatesInteractionsBodies) {
  server.route("/v1beta/interactions", [&](const ScriptedRequest& request, Responder& out) {
    log.add(request);
    out.respond(200, {}, "ok");
  });
  server.route("/v1beta/models", [&](const ScriptedRequest& request, Responder& out) {
    log.add(request);
    out.respond(200, {}, "ok");
  });
  const std::string tools_error =
      "Validation Error: Interaction API tools must have a 'type' field. Check your payload builder.";
  const std::string input_error = "Validation Error: Interaction API input parts must have a 'type' field.";
  struct Case {
    std::string path;
    std::optional<json> body;
    // Also selects the branch below: a filled text means that the call itself must fail and
    // nothing may be sent.
    std::string error; // empty: sent
  };
  // A "type" key counts even when its value is null. The tools value {{"type", "function"}}
  // becomes an object, not an array, and is let through. When both tools and input are wrong, as
  // in the last row, the tools message is given, so tools are checked first.
  const std::vector<Case> cases = {
      {"/v1beta/models", json{{"tools", {"bad"}}}, ""},
      {"/v1beta/interactions", json::array({{{"tools", {"bad"}}}}), ""},
      {"/v1beta/interactions", std::nullopt, ""},
      {"/v1beta/interactions", json{{"tools", {"bad"}}}, tools_error},
      {"/v1beta/interactions", json{{"tools", {{{"name", "f"}}}}}, tools_error},
      {"/v1beta/interactions", json{{"tools", {{"type", "function"}}}}, ""},
      {"/v1beta/interactions", json{{"input", {{{"type", nullptr}}}}}, ""},
      {"/v1beta/interactions", json{{"input", {{{"text", "x"}}}}, {"tools", {{{"type", "x"}}}}}, input_error},
      {"/v1beta/interactions", json{{"input", {{{"text", "x"}}}}, {"tools", {1}}}, tools_error},
  };
  providers::AppClient app_client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + (c.body ? c.body->dump() : "no body"));
    // The log is shared by all the rows, so each one compares with the count before its own call.
    const auto before = log.size();
    Received received;
    auto done = proxy_request(t.app, app_client, received.emitter(), received.channel(),
                              make_request(server.url(c.path), "POST", c.body));
    if (c.error.empty()) {
      ASSERT_TRUE(done) << done.error().message;
      EXPECT_EQ(log.size(), before + 1);
    } else {
      // Unlike HTTP failures, a validation error is returned as the result of the call, and the
      // channel stays empty.
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().message, c.error);
      EXPECT_EQ(log.size(), before);
      EXPECT_TRUE(received.all().empty());
    }
  }
}

TEST_F(Interactions, ProxyRefusesEveryOtherDestination) {
  store_gemini_key("stored-key");
  // A second listener that a wrongly accepted address would reach, so its empty log shows that
  // nothing was sent there.
  TestServer elsewhere;
  RequestLog elsewhere_log;
  elsewhere.route("/v1beta/interactions", [&](const ScriptedRequest& request, Responder& out) {
    elsewhere_log.add(request);
    out.respond(200, {}, "ok");
  });
  const std::string port = std::to_string(server.port());
  // Each address differs from the configured origin in one respect: the port, a host name in place
  // of the number, the scheme, or having no host at all. The fourth begins with the text of the
  // allowed origin, but what stands before "@" is user information and the real host follows it.
  // Comparing only the start of the string would let it through.
  const std::vector<std::string> refused = {
      elsewhere.url("/v1beta/interactions"),
      "http://localhost:" + port + "/v1beta/interactions",
      "https://127.0.0.1:" + port + "/v1beta/interactions",
      "http://127.0.0.1:" + port + "@127.0.0.1:" + std::to_string(elsewhere.port()) + "/v1beta/interactions",
      "file:///etc/passwd",
      "/v1beta/interactions",
  };
  providers::AppClient app_client;
  for (const auto& url : refused) {
    SCOPED_TRACE(url);
    Received received;
    auto done = proxy_request(t.app, app_client, received.emitter(), received.channel(), make_request(url));
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().message.starts_with("Refused: ")) << done.error().message;
    EXPECT_TRUE(received.all().empty());
  }
  EXPECT_EQ(elsewhere_log.size(), 0u);

  // A plain-http Gemini address on another machine is refused as a whole (nothing is sent anywhere).
  env.point("gemini", "http://192.0.2.1");
  Received received;
  // This address matches the configured origin, so the refusal comes from using plain http to a
  // host that is not loopback and not from a mismatch.
  auto done = proxy_request(t.app, app_client, received.emitter(), received.channel(),
                            make_request("http://192.0.2.1/v1beta/interactions"));
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().message.starts_with("Refused: ")) << done.error().message;
}

// --- aborts ------------------------------------------------------------------------------------------------------

// A proxied request whose answer stays open after its first chunk, run on a thread of its own.
struct HeldProxy {
  // Declared before the future on purpose. Members are destroyed in reverse order, and the
  // destructor of a future from std::async waits for its thread, so this object is still alive
  // while the thread writes to it.
  Received received;
  std::future<Result<void>> done;
  // Keeps references to the app and the client, which must outlive this object. The thread also
  // uses a pointer to the object itself, so it must not be copied or moved.
  HeldProxy(const test_support::TempApp& t, const providers::AppClient& app_client, const std::string& url,
            const std::string& message_id) {
    auto request = make_request(url, "GET", std::nullopt);
    request.message_id = message_id;
    // The async policy is stated because the default may defer the call until get(), and then no
    // chunk would arrive while the test waits. The request is captured by value, since the local
    // variable ends with the constructor.
    done = std::async(std::launch::async, [&t, &app_client, request, this] {
      return proxy_request(t.app, app_client, received.emitter(), received.channel(), request);
    });
  }
  // Polls up to 500 times with pauses of 10 ms, so it gives up after about 5 seconds. The headers
  // event does not count; only a chunk shows that the body has begun.
  bool wait_for_first_chunk() {
    for (int i = 0; i < 500; ++i) {
      for (const auto& item : received.all())
        if (item.starts_with("chunk:"))
          return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

TEST_F(Interactions, AbortStopsTheRequestOfItsMessageAndALaterRequestReplacesIt) {
  server.route("/v1beta/interactions/held", [](const ScriptedRequest&, Responder& out) {
    out.start(200, {{"Content-Type", "text/event-stream"}});
    out.chunk("data: first\n\n");
    // Holds the answer open for up to 20 seconds, longer than the 10 seconds the test waits for an
    // aborted call. A request that was not aborted therefore fails the test and does not end by
    // itself in time.
    out.wait_until_peer_closes(std::chrono::seconds(20));
  });
  providers::AppClient app_client;
  providers::AbortHandles tool_calls;
  const std::string url = server.url("/v1beta/interactions/held");

  HeldProxy first(t, app_client, url, "msg-a");
  // The second request may start only once the first is known to be streaming. Otherwise the order
  // in which the two register would be left to the threads.
  ASSERT_TRUE(first.wait_for_first_chunk());
  HeldProxy second(t, app_client, url, "msg-a");
  // Starting a second request under the same message id stops the first one, with no call to
  // abort_request.
  ASSERT_EQ(first.done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // A stopped request counts as success and not as an error.
  EXPECT_TRUE(first.done.get());
  ASSERT_TRUE(second.wait_for_first_chunk());
  // The entry now belongs to the second request. The first one, on ending, must not have removed
  // it.
  EXPECT_TRUE(app_client.requests->contains("msg-a"));

  Received events;
  abort_request(app_client, tool_calls, events.aborted(), "msg-a");
  ASSERT_EQ(second.done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(second.done.get());
  EXPECT_EQ(events.all(), std::vector<std::string>{"aborted:msg-a"});
  EXPECT_FALSE(app_client.requests->contains("msg-a"));
  // Nothing more reached the channel after the abort.
  EXPECT_EQ(second.received.all().back(), "chunk:data: first\n\n");
}

// The abort is given a message id only. The chat is found through the run registered under that
// id, and the tool calls of that chat are then stopped along with the run.
TEST(AbortRequest, StopsTheRunAndToolCallsOfItsOwnChatOnly) {
  providers::AppClient app_client;
  providers::AbortHandles tool_calls;
  CancellationToken run_a, run_b, call_a1, call_a2, call_b, call_unowned;
  app_client.runs->insert("msg-a", run_a, "chat-a");
  app_client.runs->insert("msg-b", run_b, "chat-b");
  tool_calls.insert("call-a1", call_a1, "chat-a");
  tool_calls.insert("call-a2", call_a2, "chat-a");
  tool_calls.insert("call-b", call_b, "chat-b");
  // Registered without a chat. It must survive the abort, since it cannot be matched to chat-a.
  tool_calls.insert("call-x", call_unowned);
  auto flag_a = std::make_shared<std::atomic<bool>>(false);
  auto flag_b = std::make_shared<std::atomic<bool>>(false);
  app_client.abort_flags->insert("msg-a", flag_a);
  app_client.abort_flags->insert("msg-b", flag_b);

  Received events;
  abort_request(app_client, tool_calls, events.aborted(), "msg-a");
  EXPECT_TRUE(run_a.cancelled());
  EXPECT_TRUE(call_a1.cancelled());
  EXPECT_TRUE(call_a2.cancelled());
  EXPECT_TRUE(flag_a->load());
  EXPECT_TRUE(app_client.abort_flags->contains("msg-a")); // the run removes its own flag
  EXPECT_FALSE(run_b.cancelled());
  EXPECT_FALSE(call_b.cancelled());
  EXPECT_FALSE(call_unowned.cancelled());
  EXPECT_FALSE(flag_b->load());
  // Of four tool calls the two of chat-a are gone from the table, which leaves call-b and call-x.
  EXPECT_EQ(tool_calls.size(), 2u);
  EXPECT_EQ(events.all().size(), 1u);

  // A message with nothing registered: no event, and no chat to stop tool calls of.
  abort_request(app_client, tool_calls, events.aborted(), "msg-unknown");
  // The count is still 1 from the first abort, so the unknown id added no event.
  EXPECT_EQ(events.all().size(), 1u);
  EXPECT_FALSE(call_b.cancelled());
  EXPECT_FALSE(call_unowned.cancelled());
}

TEST(AbortHandles, EntriesAreReplacedAndRemovedOnlyByTheirOwnHandle) {
  providers::AbortHandles handles;
  CancellationToken older, newer, other;
  // The result tells whether an entry was replaced: false for the first insert, true for the
  // second, which also cancels the older token.
  EXPECT_FALSE(handles.insert("m", older, "c1"));
  EXPECT_TRUE(handles.insert("m", newer, "c2"));
  EXPECT_TRUE(older.cancelled());
  EXPECT_EQ(handles.chat_of("m"), "c2");
  handles.remove("m", older); // a finished older task must not drop the newer entry
  EXPECT_TRUE(handles.contains("m"));
  handles.insert("n", other);
  EXPECT_EQ(handles.chat_of("n"), std::nullopt);
  // An empty chat id matches nothing. In particular it must not match "n", which was registered
  // without a chat.
  EXPECT_EQ(handles.abort_chat(""), 0u);
  EXPECT_EQ(handles.abort_chat("c2"), 1u);
  EXPECT_TRUE(newer.cancelled());
  EXPECT_FALSE(other.cancelled());
  // Only "n" is left at this point, because abort_chat has already taken "m" out of the table.
  EXPECT_EQ(handles.abort_all().size(), 1u);
  EXPECT_TRUE(other.cancelled());

  // Flags follow the same ownership rule as the handles: a remove with a flag that has been
  // replaced leaves the newer entry alone.
  providers::AbortFlags flags;
  auto first = std::make_shared<std::atomic<bool>>(false);
  auto second = std::make_shared<std::atomic<bool>>(false);
  flags.insert("m", first);
  flags.insert("m", second);
  flags.remove("m", first);
  EXPECT_TRUE(flags.set("m"));
  EXPECT_TRUE(second->load());
  // Replacing a flag does not set the older one, unlike a handle, whose older token is cancelled
  // on replacement.
  EXPECT_FALSE(first->load());
  flags.remove("m", second);
  // Once the owner has removed its flag, set() finds no entry and reports that with false.
  EXPECT_FALSE(flags.set("m"));
}

} // namespace
} // namespace morvane::commands::interactions
