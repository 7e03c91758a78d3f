// The remote-access server in process: a headless application, the server on a free port of 127.0.0.1's machine,
// and raw Beast clients speaking HTTP and WebSocket to it.

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "remote/relay.hpp"
#include "remote/routes.hpp"
#include "remote/server.hpp"
#include "remote/ws_client.hpp"
#include "shell/harness.hpp"
#include "shell/ui_assets.hpp"
#include "json/write.hpp"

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

// The next message that is not a forwarded event (a browser hears its own sign-in as "ws-client-connected"), as
// the text the browser received; none when the connection ended.
std::optional<std::string> next_answer_text(WsClient& client) {
  for (;;) {
    std::optional<std::string> text = client.receive();
    json got = parse(text);
    if (!got.is_object() || got["type"] != "Event")
      return text;
  }
}

json next_answer(WsClient& client) {
  return parse(next_answer_text(client));
}

std::string auth(std::string_view pin) {
  return json{{"type", "Auth"}, {"pin", pin}}.dump();
}
std::string invoke(std::string_view id, std::string_view command, const json& args = json::object()) {
  return json{{"type", "Invoke"}, {"id", id}, {"command", command}, {"args", args}}.dump();
}
std::string auth_token(std::string_view token) {
  return json{{"type", "AuthToken"}, {"token", token}}.dump();
}
json refused(std::string_view error) {
  return {{"type", "AuthResult"}, {"success", false}, {"error", error}};
}
const json kRefused = refused("Invalid PIN");
// A login with the PIN is answered with a token to sign in with later; one with a token is answered without.
const json kAccepted = json::parse(R"({"type":"AuthResult","success":true,"error":null})");
bool accepted_with_token(const json& answer) {
  if (!answer.is_object() || !answer.contains("token"))
    return false;
  json rest = answer;
  rest.erase("token");
  return rest == kAccepted && std::regex_match(answer["token"].get<std::string>(), std::regex("[0-9a-f]{64}"));
}

// Waits until `condition` holds or `limit` passes.
// The status as the windows read it.
json status() {
  return json::parse(morvane::json::write_compact(remote::get_remote_server_status()));
}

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

  // No wait after a wrong PIN and no pause, unless a test asks for them.
  static remote::ServerLimits fast() {
    remote::ServerLimits limits;
    limits.first_delay = milliseconds(0);
    limits.max_delay = milliseconds(0);
    limits.wrong_pins_before_pause = 1000;
    return limits;
  }

  std::unique_ptr<WsClient> authenticated(const std::string& source = "127.0.0.1") {
    auto client = std::make_unique<WsClient>(port, WsOptions{std::nullopt, std::nullopt, source, ""});
    client->send(auth(kPin));
    EXPECT_TRUE(accepted_with_token(parse(client->receive())));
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
  // Malformed messages, and calls before the PIN, get no answer: the next answer is the one to the login.
  for (const char* text : {"not json", R"({"type":"Nope"})", R"({"type":"Auth"})", R"({"type":"invoke","id":"1"})"})
    client.send(text);
  client.send(invoke("early", "get_chats"));
  client.send(auth("000000"));
  EXPECT_EQ(parse(client.receive()), kRefused);
  client.send(auth(kPin));
  json answer = parse(client.receive());
  EXPECT_TRUE(accepted_with_token(answer)) << answer;
  EXPECT_TRUE(relay_requests().empty());

  // The token signs in without the PIN, on any later connection; a wrong one signs in nothing.
  WsClient later(port);
  std::string wrong = answer["token"];
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  later.send(auth_token(wrong));
  EXPECT_EQ(parse(later.receive()), refused("Invalid token"));
  // A token that is no text is a wrong token too: the page that sent it is answered, not left waiting.
  for (const char* odd : {R"({"type":"AuthToken","token":123})", R"({"type":"AuthToken","token":null})",
                          R"({"type":"AuthToken","token":["x"]})"}) {
    later.send(odd);
    EXPECT_EQ(parse(later.receive()), refused("Invalid token")) << odd;
  }
  later.send(auth_token(answer["token"].get<std::string>()));
  EXPECT_EQ(parse(later.receive()), kAccepted);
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

// A try too soon after a wrong PIN from the same address is answered at once with the wait, on any of the address's
// connections, and the wait doubles with each wrong PIN; a browser of another address is not held up.
TEST_F(RemoteServer, WrongPinsFromOneAddressWaitLongerEachTime) {
  auto limits = fast();
  limits.first_delay = milliseconds(3000);
  limits.max_delay = std::chrono::hours(1);
  start(limits);
  // The wait the server names, in seconds, for a try sent now; -1 when the try was judged.
  const auto wait_named = [](WsClient& client) {
    client.send(auth("333333"));
    std::smatch number;
    std::string error = parse(client.receive()).value("error", "");
    return std::regex_match(error, number, std::regex("too many tries, wait ([0-9]+) s")) ? std::stoi(number[1]) : -1;
  };
  WsClient client(port, WsOptions{std::nullopt, std::nullopt, "127.0.0.2", ""});
  client.send(auth("111111"));
  EXPECT_EQ(parse(client.receive()), kRefused);
  WsClient second(port, WsOptions{std::nullopt, std::nullopt, "127.0.0.2", ""});
  const int first_wait = wait_named(second);
  EXPECT_TRUE(first_wait == 3 || first_wait == 2) << first_wait;
  authenticated("127.0.0.3");
  // Waited out as told, the address's next wrong PIN is judged and sets twice the wait.
  std::this_thread::sleep_for(std::chrono::seconds(first_wait));
  int judged = wait_named(second);
  while (judged > 0) {
    std::this_thread::sleep_for(std::chrono::seconds(judged));
    judged = wait_named(second);
  }
  EXPECT_GE(wait_named(client), 5);
}

// After the limit of wrong PINs in all, a PIN alone no longer signs in: connections that have not signed in are
// closed, the desktop is told who guessed (and a window loaded later reads it in the status), and only the user's
// Resume (a new PIN) opens PIN logins again. Meanwhile every PIN is answered alike, and a browser whose PIN was right
// is listed for the desktop under the code its page shows, and signs in when the user allows it there. Browsers that
// signed in, and tokens, are not touched.
TEST_F(RemoteServer, TheWrongPinLimitPausesPinLoginsUntilTheUserResumes) {
  auto limits = fast();
  limits.wrong_pins_before_pause = 3;
  start(limits);
  std::vector<json> pauses, listings;
  int ended = 0;
  app.listen("remote-access-browser-waiting", [&](const json& payload) {
    std::lock_guard lock(mutex);
    listings.push_back(payload);
  });
  app.listen("remote-access-paused", [&](const json& payload) {
    std::lock_guard lock(mutex);
    pauses.push_back(payload);
  });
  app.listen("remote-access-pause-ended", [&](const json&) {
    std::lock_guard lock(mutex);
    ++ended;
  });
  EXPECT_EQ(status()["paused"], nullptr);
  auto member = authenticated();
  WsClient paired(port);
  paired.send(auth(kPin));
  const std::string token = parse(paired.receive())["token"];
  WsClient waiting(port);
  waiting.send(auth("000001"));
  EXPECT_EQ(parse(waiting.receive()), kRefused);
  for (const char* source : {"127.0.0.3", "127.0.0.4"}) {
    WsClient guesser(port, WsOptions{std::nullopt, std::nullopt, source, ""});
    guesser.send(auth("000002"));
    guesser.receive();
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return !pauses.empty();
  }));
  EXPECT_EQ(pauses[0], json::parse(R"({"addresses":["127.0.0.1","127.0.0.3","127.0.0.4"],
      "message":"Remote access paused: 3 wrong PINs from 127.0.0.1, 127.0.0.3, 127.0.0.4","wrong_pins":3})"));
  EXPECT_EQ(status()["paused"], pauses[0]);
  EXPECT_FALSE(next_answer_text(waiting));
  EXPECT_TRUE(waiting.closed_by_server());

  // The right PIN and a wrong one get the same answer, each with a code; only the right one's browser is listed.
  // The code comes again on its own, with the seconds the page waits for the Allow, so the page can show a wait.
  const auto code_in = [](const json& answer) {
    std::smatch code;
    const std::string error = answer.value("error", "");
    const bool shaped = answer.value("success", true) == false &&
                        std::regex_match(error, code,
                                         std::regex("Remote access is paused\\. If your PIN is right, allow "
                                                    "([A-Z2-9]{4}) on the desktop under Settings, Remote access"));
    const bool waits = shaped && answer.value("code", "") == code[1].str() &&
                       answer.value("wait_seconds", 0) == remote::ServerLimits{}.login_time.count() / 1000;
    return waits ? code[1].str() : std::string();
  };
  WsClient user(port, WsOptions{std::nullopt, std::nullopt, "127.0.0.5", ""});
  user.send(auth(kPin));
  const std::string code = code_in(parse(user.receive()));
  WsClient stranger(port, WsOptions{std::nullopt, std::nullopt, "127.0.0.6", ""});
  stranger.send(auth("000003"));
  const std::string other = code_in(parse(stranger.receive()));
  ASSERT_FALSE(code.empty());
  ASSERT_FALSE(other.empty());
  const json listed = {{"code", code}, {"address", "127.0.0.5"}};
  EXPECT_EQ(status()["waiting"], json::array({listed}));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return listings.size() == 1;
  }));
  EXPECT_EQ(listings[0], listed);
  if (other != code) {
    EXPECT_EQ(remote::allow_remote_browser(app, other).error().message, "No browser waits under " + other);
  }
  ASSERT_TRUE(remote::allow_remote_browser(app, code));
  EXPECT_TRUE(accepted_with_token(next_answer(user)));
  EXPECT_EQ(status()["waiting"], json::array());
  EXPECT_FALSE(remote::allow_remote_browser(app, code));

  // The token and the browser that signed in go on.
  WsClient returning(port);
  returning.send(auth_token(token));
  EXPECT_EQ(parse(returning.receive()), kAccepted);
  member->send(invoke("still", "get_chats"));
  ASSERT_TRUE(eventually([&] { return relay_requests().size() == 1; }));

  auto resumed = remote::resume_remote_server(app);
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->port, port);
  EXPECT_EQ(remote::get_remote_server_status().pin, resumed->pin);
  EXPECT_FALSE(remote::get_remote_server_status().paused);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    return ended == 1;
  }));
  WsClient after(port);
  if (resumed->pin != kPin) {
    after.send(auth(kPin));
    EXPECT_EQ(parse(after.receive()), kRefused);
  }
  after.send(auth(resumed->pin));
  EXPECT_TRUE(accepted_with_token(parse(after.receive())));
  remote::stop_server();
  EXPECT_EQ(remote::resume_remote_server(app).error().message, "Remote access is not running");
}

// A person reads the code on the page and walks to the desktop: the login time counts from the code, not from the
// connection. The browser here connected a while before its PIN, and is allowed after more than the login time since
// then.
TEST_F(RemoteServer, TheTimeToAllowABrowserCountsFromItsCode) {
  auto limits = fast();
  limits.wrong_pins_before_pause = 1;
  limits.login_time = milliseconds(4000);
  start(limits);
  WsClient guesser(port, WsOptions{std::nullopt, std::nullopt, "127.0.0.3", ""});
  guesser.send(auth("000002"));
  guesser.receive();
  ASSERT_TRUE(eventually([&] { return !status()["paused"].is_null(); }));
  WsClient user(port);
  std::this_thread::sleep_for(milliseconds(2500));
  user.send(auth(kPin));
  std::smatch code;
  const std::string error = next_answer(user).value("error", "");
  ASSERT_TRUE(std::regex_search(error, code, std::regex("allow ([A-Z2-9]{4}) on the desktop"))) << error;
  std::this_thread::sleep_for(milliseconds(2500));
  ASSERT_TRUE(remote::allow_remote_browser(app, code[1].str()));
  EXPECT_TRUE(accepted_with_token(next_answer(user)));
}

// Regenerate PIN is a stop and a start: a new PIN the user drew, which answers guessing as Resume does. The pause
// ends with the stopped server, and the windows hear so, whatever starts next.
TEST_F(RemoteServer, AStopEndsAPauseForTheWindows) {
  auto limits = fast();
  limits.wrong_pins_before_pause = 1;
  start(limits);
  std::atomic<int> paused{0}, ended{0};
  app.listen("remote-access-paused", [&](const json&) { ++paused; });
  app.listen("remote-access-pause-ended", [&](const json&) { ++ended; });
  WsClient guesser(port);
  guesser.send(auth("000002"));
  guesser.receive();
  ASSERT_TRUE(eventually([&] { return paused == 1; }));
  EXPECT_EQ(status()["paused"]["wrong_pins"], 1);
  remote::stop_server();
  ASSERT_TRUE(eventually([&] { return ended == 1; }));
  EXPECT_EQ(status(),
            json::parse(R"({"running":false,"port":0,"pin":"","connected_clients":0,"paused":null,"waiting":[]})"));
  start(limits);
  EXPECT_EQ(status()["paused"], nullptr);
  // A stop without a pause has nothing to end: the events come in order, so none came before the marker.
  std::atomic<bool> marked{false};
  app.listen("marker", [&](const json&) { marked = true; });
  remote::stop_server();
  app.emit("marker", json::object());
  ASSERT_TRUE(eventually([&] { return marked.load(); }));
  EXPECT_EQ(ended, 1);
}

TEST_F(RemoteServer, AnUpgradeFromAnotherSiteIsRefused) {
  start();
  struct Case {
    std::string origin;
    bool accepted;
    std::string host; // the Host header; the server's address when empty
  };
  const std::string own = ":" + std::to_string(port);
  for (const auto& c : std::vector<Case>{{"http://127.0.0.1" + own, true},
                                         {"http://localhost" + own, true},
                                         {"http://evil.test", false},
                                         {"http://127.0.0.1:1", false},
                                         {"null", false},
                                         // A name the attacker pointed at this machine: Host and Origin agree.
                                         {"http://evil.test" + own, false, "evil.test" + own}}) {
    WsClient client(port, WsOptions{c.origin, std::nullopt, "127.0.0.1", c.host});
    EXPECT_EQ(!client.handshake_error(), c.accepted) << c.origin;
    if (!c.accepted) {
      EXPECT_EQ(client.handshake_status(), 403u) << c.origin;
    }
  }
}

// Guessers open many connections, from many addresses, and send their tries at the same moment. Each case sends one
// wrong PIN on every connection at once; every try is answered at once, and only as many are judged as the waits of
// each address and the limit of wrong PINs allow.
TEST_F(RemoteServer, ParallelWrongPinsAreJudgedWithinTheWaitsAndTheLimit) {
  struct Case {
    const char* name;
    int addresses, connections_per_address;
    int pause_after;
    std::size_t judged;
  };
  for (const auto& c :
       std::vector<Case>{{"one address, many connections", 1, 12, 100, 1}, {"many addresses", 12, 1, 3, 3}}) {
    auto limits = fast();
    limits.first_delay = std::chrono::hours(1);
    limits.max_delay = std::chrono::hours(1);
    limits.wrong_pins_before_pause = c.pause_after;
    start(limits);
    std::vector<std::unique_ptr<WsClient>> clients;
    for (int address = 0; address < c.addresses; ++address)
      for (int n = 0; n < c.connections_per_address; ++n)
        clients.push_back(std::make_unique<WsClient>(
            port, WsOptions{std::nullopt, std::nullopt, "127.0.0." + std::to_string(address + 2), ""}));
    for (std::size_t i = 0; i < clients.size(); ++i)
      clients[i]->send(auth(fmt::format("{:06}", 900000 + i)));
    std::atomic<std::size_t> refused{0};
    std::vector<std::thread> readers;
    for (auto& client : clients)
      readers.emplace_back([&refused, &client] {
        if (auto got = client->receive(milliseconds(10000)); got && json::parse(*got) == kRefused)
          ++refused;
      });
    for (auto& reader : readers)
      reader.join();
    EXPECT_EQ(refused.load(), c.judged) << c.name;
    remote::stop_server();
  }
}

// A connection that holds a place without speaking, for as long as the server lets it.
struct Bare {
  net::io_context io;
  tcp::socket socket{io};
  Bare(std::uint16_t port, const std::string& source) {
    socket.open(tcp::v4());
    socket.bind(tcp::endpoint(net::ip::make_address(source), 0));
    socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
    timeval wait{10, 0};
    ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  // True when the server answers an HTTP request on the connection; false when it has closed it.
  bool answers() {
    beast::error_code error;
    net::write(socket, net::buffer(std::string("GET /missing.js HTTP/1.1\r\nHost: h\r\n\r\n")), error);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response, error);
    return !error && response.result_int() == 404;
  }
  // True when the server closes the connection without a word (within the ten seconds of the receive limit).
  bool closed() {
    char byte = 0;
    const auto got = ::recv(socket.native_handle(), &byte, 1, 0);
    return got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }
};

// Connections that never sign in must not take every place: when an address, or the server, has no place left, the
// oldest connection that has not signed in gives its place up (of the same address, or of the address that holds
// the most of them), and a browser that has signed in keeps its place.
TEST_F(RemoteServer, ConnectionsThatHaveNotSignedInMakeRoomForNewcomers) {
  auto limits = fast();
  limits.connections_per_address = 3;
  limits.total_connections = 5;
  limits.handshake_time = std::chrono::hours(1);
  start(limits);
  struct Step {
    std::string source;
    bool signs_in;
    int closes; // the step whose connection the newcomer pushes out, -1 for none
    bool refused = false;
  };
  const std::vector<Step> steps{
      {"127.0.0.5", true, -1},        // 0
      {"127.0.0.5", true, -1},        // 1
      {"127.0.0.2", false, -1},       // 2
      {"127.0.0.2", false, -1},       // 3
      {"127.0.0.2", false, -1},       // 4: every place taken
      {"127.0.0.3", false, 2},        // 5: the oldest of the address with the most
      {"127.0.0.2", false, 3},        // 6: the same, of its own address
      {"127.0.0.5", false, 4},        // 7: the browsers that signed in keep theirs
      {"127.0.0.5", false, 7},        // 8: its address is full: its own oldest
      {"127.0.0.5", true, 8},         // 9
      {"127.0.0.5", false, -1, true}, // its address holds only browsers that signed in
  };
  std::vector<std::unique_ptr<Bare>> bare(steps.size());
  std::vector<std::unique_ptr<WsClient>> members(steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& step = steps[i];
    if (step.signs_in)
      members[i] = authenticated(step.source);
    else {
      bare[i] = std::make_unique<Bare>(port, step.source);
      EXPECT_EQ(bare[i]->answers(), !step.refused) << i;
    }
    if (step.closes >= 0) {
      EXPECT_TRUE(bare[static_cast<std::size_t>(step.closes)]->closed()) << i;
    }
  }
  for (std::size_t i = 0; i < steps.size(); ++i)
    if (members[i]) {
      members[i]->send(auth(kPin));
      EXPECT_TRUE(accepted_with_token(next_answer(*members[i]))) << i;
    }
  // A place given back can be taken again.
  members[0].reset();
  EXPECT_TRUE(eventually([&] { return Bare(port, "127.0.0.5").answers(); }));
}

// A connection that has not sent its request within the handshake time, and a WebSocket that has not signed in
// within the login time, give their places back.
TEST_F(RemoteServer, ABrowserThatDoesNotSignInIsClosedAfterTheLoginTime) {
  auto limits = fast();
  limits.login_time = milliseconds(200);
  limits.handshake_time = milliseconds(200);
  start(limits);
  auto member = authenticated();
  WsClient stranger(port);
  EXPECT_FALSE(stranger.receive());
  EXPECT_TRUE(stranger.closed_by_server());
  Bare silent(port, "127.0.0.2");
  EXPECT_TRUE(silent.closed());
  member->send(auth(kPin));
  EXPECT_TRUE(accepted_with_token(next_answer(*member)));
}

// Calls the main window leaves unanswered pile up neither as threads nor without bound.
TEST_F(RemoteServer, RelayedCallsInFlightAreBoundedAndHoldNoThread) {
  const auto threads = [] {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
      if (line.starts_with("Threads:"))
        return std::stoi(line.substr(8));
    return 0;
  };
  auto limits = fast();
  limits.relays_per_connection = 300;
  limits.relay_wait = std::chrono::hours(1);
  start(limits);
  const int before = threads();
  auto client = authenticated();
  for (int i = 0; i < 300; ++i)
    client->send(invoke("wait-" + std::to_string(i), "get_chats"));
  ASSERT_TRUE(eventually([] { return remote::pending_invocations().size() == 300; }));
  EXPECT_LT(threads() - before, 30);
  remote::stop_server();
  // A stop forgets the calls of its browsers.
  EXPECT_EQ(remote::pending_invocations().size(), 0u);

  limits.relays_per_connection = 4;
  start(limits);
  {
    std::lock_guard lock(mutex);
    requests.clear();
  }
  client = authenticated();
  for (int i = 0; i < 40; ++i)
    client->send(invoke("call-" + std::to_string(i), "get_chats"));
  ASSERT_TRUE(eventually([&] { return relay_requests().size() == 4; }));
  EXPECT_EQ(remote::pending_invocations().size(), 4u);
  // Each answer lets one more call in.
  for (std::size_t answered = 0; answered < 8; ++answered) {
    ASSERT_TRUE(eventually([&] { return relay_requests().size() == answered + 4; }));
    ASSERT_TRUE(remote::pending_invocations().complete({relay_requests()[answered]["id"], "1", std::nullopt}));
    EXPECT_EQ(next_answer(*client)["id"], relay_requests()[answered]["id"]);
  }
  EXPECT_LE(remote::pending_invocations().size(), 4u);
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
  // The stranger's next message is the answer to its own login, not the toast.
  stranger.send(auth("000000"));
  EXPECT_EQ(parse(stranger.receive()), kRefused);
}

TEST_F(RemoteServer, ARelayedCallIsAnsweredToTheBrowserThatAskedOnly) {
  // The main window's answer keeps its keys in its own order (not byte order) all the way to the browser.
  app.listen("ws-invoke-request", [](const json& request) {
    remote::WsInvokeResult answer{request["id"], R"({"zeta":1,"echo":)" + request["args"].dump() + R"(,"alpha":[]})",
                                  std::nullopt};
    (void)remote::ws_invoke_response(std::move(answer));
  });
  start();
  auto asker = authenticated();
  auto other = authenticated();
  asker->send(invoke("call-1", "get_chats", json{{"n", 1}}));
  EXPECT_EQ(next_answer_text(*asker),
            R"({"type":"Result","id":"call-1","ok":{"zeta":1,"echo":{"n":1},"alpha":[]},"err":null})");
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
  EXPECT_FALSE(remote::pending_invocations().complete({"slow", "1", std::nullopt}));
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
