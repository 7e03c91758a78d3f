// The remote-access server in process: a headless application, the server on a free port of 127.0.0.1's machine,
// and raw Beast clients speaking HTTP and WebSocket to it.

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "remote/relay.hpp"
#include "remote/routes.hpp"
#include "remote/server.hpp"
#include "remote/ws_client.hpp"
#include "shell/harness.hpp"
#include "shell/ui_assets.hpp"

namespace {

using namespace morvane;
using namespace morvane::remote_test;
namespace remote = commands::remote_server;
using nlohmann::json;
using std::chrono::milliseconds;

constexpr const char* kPin = "042137";

json parse(const std::optional<std::string>& text) {
  return text ? json::parse(*text) : json();
}

// The next message that is not a forwarded event (a browser hears its own sign-in as "ws-client-connected").
json next_answer(WsClient& client) {
  for (;;) {
    json got = parse(client.receive());
    if (!got.is_object() || got["type"] != "Event")
      return got;
  }
}

std::string auth(std::string_view pin) {
  return json{{"type", "Auth"}, {"pin", pin}}.dump();
}
std::string invoke(std::string_view id, std::string_view command, const json& args = json::object()) {
  return json{{"type", "Invoke"}, {"id", id}, {"command", command}, {"args", args}}.dump();
}
const json kAccepted = json::parse(R"({"type":"AuthResult","success":true,"error":null})");
const json kRefused = json::parse(R"({"type":"AuthResult","success":false,"error":"Invalid PIN"})");

// Waits until `condition` holds or `limit` passes.
template <class F> bool eventually(F condition, milliseconds limit = milliseconds(5000)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline)
      return false;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return true;
}

class RemoteServer : public ::testing::Test {
protected:
  void SetUp() override {
    harness.start(shell::Builder());
    app = harness.handle();
    app.listen("ws-invoke-request", [this](const json& payload) {
      std::lock_guard lock(mutex);
      requests.push_back(payload);
    });
  }
  void TearDown() override { remote::stop_server(); }

  void start(remote::ServerLimits limits = fast()) {
    auto started = remote::start_server(app, kPin, 0, limits);
    ASSERT_TRUE(started) << started.error().message;
    port = remote::get_remote_server_status().port;
  }

  static remote::ServerLimits fast() {
    remote::ServerLimits limits;
    limits.first_delay = milliseconds(1);
    limits.max_delay = milliseconds(5);
    return limits;
  }

  std::unique_ptr<WsClient> authenticated() {
    auto client = std::make_unique<WsClient>(port);
    client->send(auth(kPin));
    EXPECT_EQ(parse(client->receive()), kAccepted);
    return client;
  }

  std::vector<json> relay_requests() {
    std::lock_guard lock(mutex);
    return requests;
  }

  shell::testing::Harness harness;
  shell::AppHandle app;
  std::uint16_t port = 0;
  std::mutex mutex;
  std::vector<json> requests;
};

TEST(RemoteRoutes, ContentTypesByExtensionIgnoreLetterCase) {
  struct Case {
    std::string_view path, type;
  };
  for (auto [path, type] : std::vector<Case>{{"a/b.HTML", "text/html; charset=utf-8"},
                                             {"main-1.js", "application/javascript; charset=utf-8"},
                                             {"media/KaTeX_Main.woff2", "font/woff2"},
                                             {"x.map", "application/json; charset=utf-8"},
                                             {"icon.SVG", "image/svg+xml"},
                                             {"README", "application/octet-stream"},
                                             {"archive.tar.zst", "application/octet-stream"}})
    EXPECT_EQ(remote::mime_from_extension(path), type) << path;
}

TEST_F(RemoteServer, ServesTheLoginPageTheInterfaceAndNothingElse) {
  start();
  ASSERT_NE(shell::find_ui_asset("index.html"), nullptr);
  const auto& index = *shell::find_ui_asset("index.html");
  std::string index_text(reinterpret_cast<const char*>(index.data), index.size);
  struct Case {
    std::string target;
    unsigned status;
    std::string type;
    std::string body; // exact body; empty: the login page
  };
  std::vector<Case> cases{
      {"/", 200, "text/html; charset=utf-8", ""},
      {"/?next=1", 200, "text/html; charset=utf-8", ""},
      {"/index.html", 200, "text/html; charset=utf-8", index_text},
      {"/settings/general", 200, "text/html; charset=utf-8", index_text},
      {"/missing.js", 404, "text/plain; charset=utf-8", "Not found"},
      {"/INDEX.HTML", 404, "text/plain; charset=utf-8", "Not found"},
  };
  // Every other embedded file, byte for byte, with its type.
  for (const auto& asset : shell::ui_assets())
    if (asset.path != "index.html")
      cases.push_back({"/" + std::string(asset.path), 200, std::string(remote::mime_from_extension(asset.path)),
                       std::string(reinterpret_cast<const char*>(asset.data), asset.size)});
  for (const auto& c : cases) {
    auto answer = http_request(port, http::verb::get, c.target);
    EXPECT_EQ(answer.status, c.status) << c.target;
    EXPECT_EQ(answer.headers["content-type"], c.type) << c.target;
    if (c.body.empty())
      EXPECT_NE(answer.body.find("Remote Access"), std::string::npos) << c.target;
    else
      EXPECT_EQ(answer.body, c.body) << c.target;
  }
  // The upgrade path is never a file, and no cross-origin permission is handed out.
  EXPECT_EQ(http_request(port, http::verb::get, "/ws").status, 400u);
  EXPECT_EQ(http_request(port, http::verb::post, "/ws").status, 405u);
  auto preflight = http_request(port, http::verb::options, "/index.html",
                                {{"Origin", "http://elsewhere.test"}, {"Access-Control-Request-Method", "GET"}});
  EXPECT_EQ(preflight.headers.count("access-control-allow-origin"), 0u);
}

TEST_F(RemoteServer, AWrongPinIsRefusedAndTheConnectionStaysOpenForTheRightOne) {
  start();
  WsClient client(port);
  ASSERT_FALSE(client.handshake_error()) << client.handshake_error().message();
  // Malformed messages get no answer: the next answer is the one to the call.
  for (const char* text : {"not json", R"({"type":"Nope"})", R"({"type":"Auth"})", R"({"type":"invoke","id":"1"})"})
    client.send(text);
  client.send(invoke("early", "get_chats"));
  EXPECT_EQ(parse(client.receive()),
            json::parse(R"({"type":"Result","id":"early","ok":null,"err":"Not authenticated. Enter PIN first."})"));
  client.send(auth("000000"));
  EXPECT_EQ(parse(client.receive()), kRefused);
  client.send(auth(kPin));
  EXPECT_EQ(parse(client.receive()), kAccepted);
  EXPECT_TRUE(relay_requests().empty());
}

TEST_F(RemoteServer, TheFifthWrongPinClosesTheConnection) {
  start();
  WsClient client(port);
  for (int attempt = 1; attempt <= 5; ++attempt) {
    client.send(auth("99999" + std::to_string(attempt)));
    EXPECT_EQ(parse(client.receive()), kRefused) << attempt;
  }
  EXPECT_FALSE(client.receive());
  EXPECT_TRUE(client.closed_by_server());
}

TEST_F(RemoteServer, WrongPinsFromOneAddressWaitLongerEachTime) {
  auto limits = fast();
  limits.first_delay = milliseconds(150);
  limits.max_delay = milliseconds(1000);
  start(limits);
  // The first wrong PIN sets a wait of 150 ms before the next try from this address, the second one 300 ms; the
  // waits hold across connections. Each is counted from when the server booked the failure, after `begun`.
  auto begun = std::chrono::steady_clock::now();
  WsClient client(port);
  client.send(auth("111111"));
  EXPECT_EQ(parse(client.receive()), kRefused);
  WsClient second(port);
  second.send(auth("222222"));
  EXPECT_EQ(parse(second.receive()), kRefused);
  WsClient third(port);
  third.send(auth(kPin));
  EXPECT_EQ(parse(third.receive()), kAccepted);
  EXPECT_GE(std::chrono::steady_clock::now() - begun, milliseconds(450));
}

TEST_F(RemoteServer, SpentFailureBudgetDrawsANewPin) {
  auto limits = fast();
  limits.failure_budget = 3;
  start(limits);
  for (int attempt = 0; attempt < 3; ++attempt) {
    WsClient client(port);
    client.send(auth("55555" + std::to_string(attempt)));
    EXPECT_EQ(parse(client.receive()), kRefused);
  }
  auto status = remote::get_remote_server_status();
  EXPECT_TRUE(status.running);
  EXPECT_NE(status.pin, kPin);
  EXPECT_EQ(status.pin.size(), 6u);
  WsClient late(port);
  late.send(auth(kPin));
  EXPECT_EQ(parse(late.receive()), kRefused);
  late.send(auth(status.pin));
  EXPECT_EQ(parse(late.receive()), kAccepted);
}

TEST_F(RemoteServer, AnUpgradeFromAnotherSiteIsRefused) {
  start();
  struct Case {
    std::string origin;
    bool accepted;
  };
  for (const auto& c : std::vector<Case>{{"http://127.0.0.1:" + std::to_string(port), true},
                                         {"http://evil.test", false},
                                         {"http://127.0.0.1:1", false},
                                         {"null", false}}) {
    WsClient client(port, c.origin);
    EXPECT_EQ(!client.handshake_error(), c.accepted) << c.origin;
    if (!c.accepted) {
      EXPECT_EQ(client.handshake_status(), 403u) << c.origin;
    }
  }
}

TEST_F(RemoteServer, ALargeMessageBeforeThePinClosesTheConnectionButNotAfterIt) {
  start();
  WsClient stranger(port);
  stranger.send(invoke("big", "get_chats", json{{"text", std::string(64 * 1024, 'x')}}));
  EXPECT_FALSE(stranger.receive());
  EXPECT_TRUE(stranger.closed_by_server());

  auto client = authenticated();
  client->send(invoke("big", "echo", json{{"text", std::string(1024 * 1024, 'x')}}));
  ASSERT_TRUE(eventually([&] { return relay_requests().size() == 1; }));
  EXPECT_EQ(relay_requests()[0]["args"]["text"].get<std::string>().size(), 1024u * 1024u);
}

TEST_F(RemoteServer, EventsReachAuthenticatedBrowsersOnly) {
  start();
  auto first = authenticated();
  auto second = authenticated();
  WsClient stranger(port);
  app.emit("toast-event", json{{"message", "hello"}});
  json expected = json::parse(R"({"type":"Event","event":"toast-event","data":{"message":"hello"}})");
  // Both were authenticated before the toast; the connection events of the other may come first.
  for (auto* client : {first.get(), second.get()}) {
    json got;
    do
      got = parse(client->receive());
    while (got.value("event", "") == "ws-client-connected");
    EXPECT_EQ(got, expected);
  }
  // The stranger's next message is the answer to its own call, not the toast.
  stranger.send(invoke("mine", "get_chats"));
  EXPECT_EQ(parse(stranger.receive())["id"], "mine");
}

TEST_F(RemoteServer, ARelayedCallIsAnsweredToTheBrowserThatAskedOnly) {
  app.listen("ws-invoke-request", [](const json& request) {
    remote::WsInvokeResult answer{request["id"], json{{"echo", request["args"]}}, std::nullopt};
    (void)remote::ws_invoke_response(std::move(answer));
  });
  start();
  auto asker = authenticated();
  auto other = authenticated();
  asker->send(invoke("call-1", "get_chats", json{{"n", 1}}));
  EXPECT_EQ(next_answer(*asker), json::parse(R"({"type":"Result","id":"call-1","ok":{"echo":{"n":1}},"err":null})"));
  ASSERT_TRUE(eventually([&] { return relay_requests().size() == 1; }));
  EXPECT_EQ(relay_requests()[0], json::parse(R"({"args":{"n":1},"command":"get_chats","id":"call-1"})"));
  // The other browser's next message is its own call's result.
  other->send(invoke("call-2", "get_chats"));
  EXPECT_EQ(next_answer(*other)["id"], "call-2");
}

TEST_F(RemoteServer, ACallTheMainWindowNeverAnswersTimesOut) {
  auto limits = fast();
  limits.relay_wait = milliseconds(100);
  start(limits);
  auto client = authenticated();
  client->send(invoke("slow", "get_chats"));
  EXPECT_EQ(next_answer(*client),
            json::parse(R"j({"type":"Result","id":"slow","ok":null,"err":"Command timed out (30s)"})j"));
  // A late answer finds nobody waiting and is dropped.
  EXPECT_FALSE(remote::pending_invocations().complete({"slow", json(1), std::nullopt}));
  client->send(invoke("next", "get_chats"));
  EXPECT_EQ(next_answer(*client)["id"], "next");
}

TEST_F(RemoteServer, AStalledBrowserIsDroppedWhileTheOtherKeepsReceiving) {
  auto limits = fast();
  limits.queue_bytes = 256 * 1024;
  limits.stall = milliseconds(50);
  start(limits);
  auto reader = authenticated();
  auto stalled = std::make_unique<WsClient>(port, std::nullopt, 4096);
  stalled->send(auth(kPin));
  ASSERT_TRUE(eventually([] { return remote::get_remote_server_status().connected_clients == 2; }));
  // The stalled client never reads again. Events go out in batches smaller than the limit; the reader takes each
  // batch whole before the next.
  const std::string filler(8 * 1024, 'e');
  int sent = 0;
  int received = 0;
  bool dropped = false;
  while (!dropped && sent < 8000) {
    for (int i = 0; i < 16; ++i, ++sent)
      remote::forward_event("toast-event", json{{"n", sent}, {"filler", filler}});
    while (received < sent) {
      auto got = parse(reader->receive());
      ASSERT_TRUE(got.is_object()) << "the reading browser stopped receiving after " << received;
      if (got["event"] != "toast-event")
        continue;
      ASSERT_EQ(got["data"]["n"], received);
      ++received;
    }
    dropped = remote::get_remote_server_status().connected_clients == 1;
  }
  EXPECT_TRUE(dropped) << "the stalled browser was still connected after " << sent << " events";
}

TEST_F(RemoteServer, StoppingClosesEveryConnectionAndClearsTheStatus) {
  start();
  auto client = authenticated();
  EXPECT_EQ(remote::get_remote_server_status().connected_clients, 1u);
  remote::stop_server();
  EXPECT_TRUE(next_answer(*client).is_null());
  EXPECT_TRUE(client->closed_by_server());
  auto status = remote::get_remote_server_status();
  EXPECT_FALSE(status.running);
  EXPECT_EQ(status.port, 0);
  EXPECT_EQ(status.pin, "");
  EXPECT_EQ(status.connected_clients, 0u);
}

} // namespace
