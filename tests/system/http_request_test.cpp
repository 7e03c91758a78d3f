// The HTTP request tool on both kinds of workspace against the loopback test server (redirects and the final
// address, the header rules, the body cap on multi-byte text, the refusals), and over SSH a hostile address, header
// and body reaching the server unchanged.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "both_ways.hpp"
#include "http/test_server.hpp"
#include "support/scoped_env.hpp"
#include "support/sshd_server.hpp"
#include "system/http_request.hpp"
#include "workspace/remote_executor.hpp"
#include "json/write.hpp"

namespace {

namespace sys = morvane::commands::system;
using morvane::testing::Responder;
using morvane::testing::ScriptedRequest;
using morvane::testing::TestServer;
using Json = nlohmann::json;

// Sends requests through the HTTP tool to a loopback server and compares two views: the answer the
// tool reports, and the request the server recorded. Routes either redirect, echo the body or
// produce text of a chosen length. The parameterised tests run once for each kind of workspace
// with the executor their fixture supplies, while the last test builds its own SSH executor to
// check quoting. Each test makes a fresh server, so recorded requests do not leak between tests.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i)
    text += piece;
  return text;
}

// The loopback server with the routes the tests use; it remembers the last request of each path.
class HttpServer {
public:
  // The handlers capture this object's address, so it has to stay in place while the server can
  // call them.
  TestServer server;
  HttpServer() {
    server.route("/start", [this](const ScriptedRequest& request, Responder& out) {
      remember(request);
      out.redirect(302, server.url("/final"));
    });
    server.route("/final", [this](const ScriptedRequest& request, Responder& out) {
      remember(request);
      // The byte e9 is "é" in ISO-8859-1 but is not valid UTF-8 by itself. In the body the
      // declared charset lets it be decoded to "café"; in X-Odd no charset applies, and the tool
      // reports an empty value. The two X-Dup spellings check that names are compared without case
      // and the last value wins.
      out.respond(
          200,
          {{"Content-Type", "text/plain; charset=iso-8859-1"}, {"X-Odd", "caf\xe9"}, {"X-Dup", "1"}, {"x-dup", "2"}},
          "caf\xe9");
    });
    server.route("/echo", [this](const ScriptedRequest& request, Responder& out) {
      remember(request);
      out.respond(201, {{"Content-Type", "text/plain"}}, request.body);
    });
    server.route("/text", [](const ScriptedRequest& request, Responder& out) {
      // The prefix "/text?n=" is 8 characters long, so what follows it is the count:
      // "/text?n=100001" answers 100001 letters, each two bytes in UTF-8.
      out.respond(200, {{"Content-Type", "text/plain; charset=utf-8"}},
                  repeat("é", std::stoul(request.target.substr(8))));
    });
  }
  // Returns a copy made under the lock. A path that was never requested gives an empty request
  // rather than an error, so a test should also check something the request must contain.
  ScriptedRequest last(const std::string& path) {
    std::lock_guard lock(mutex_);
    return requests_[path];
  }

private:
  void remember(const ScriptedRequest& request) {
    std::lock_guard lock(mutex_);
    // The query is cut off so that "/echo?q=1" is stored under "/echo"; the stored target still
    // has it. With no "?" the whole target is the key. A later request to the same path replaces
    // the earlier one.
    requests_[request.target.substr(0, request.target.find('?'))] = request;
  }
  std::mutex mutex_;
  std::map<std::string, ScriptedRequest> requests_;
};

sys::HttpRequestArgs request(std::string method, std::string url) {
  sys::HttpRequestArgs args;
  args.method = std::move(method);
  args.url = std::move(url);
  return args;
}

class HttpRequest : public morvane::test_support::BothWays {};
MORVANE_BOTH_WAYS(HttpRequest);

TEST_P(HttpRequest, FollowsRedirectsAndReportsTheFinalAddress) {
  HttpServer http;
  auto args = request("get", http.server.url("/start"));
  // Only text values become headers: the number 5 is dropped, so the server sees no X-Num, while
  // X-Str arrives.
  args.headers = std::map<std::string, Json>{{"X-Num", 5}, {"X-Str", "yes"}};
  auto response = sys::http_request(args, *executor);
  ASSERT_TRUE(response.has_value()) << response.error().message;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->status_text, "OK");
  EXPECT_EQ(response->url, http.server.url("/final"));
  EXPECT_EQ(response->body, "café");
  EXPECT_EQ(response->headers.at("x-odd"), "");
  EXPECT_EQ(response->headers.at("x-dup"), "2");
  const auto sent = http.last("/start");
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.header("X-Str"), "yes");
  EXPECT_EQ(sent.header("X-Num"), "");
  EXPECT_EQ(sent.header("User-Agent"), "Morvane-Agent/1.0");

  // A request carrying an API key is not carried to another address: the redirect is the answer.
  args.headers = std::map<std::string, Json>{{"x-api-key", "secret"}};
  auto kept = sys::http_request(args, *executor);
  ASSERT_TRUE(kept.has_value()) << kept.error().message;
  EXPECT_EQ(kept->status, 302);
  EXPECT_EQ(kept->status_text, "Found");
  EXPECT_EQ(kept->url, http.server.url("/start"));
}

TEST_P(HttpRequest, BodiesRefusalsAndLimits) {
  HttpServer http;
  auto post = request("Post", http.server.url("/echo"));
  // curl's data options take a leading "@" as the name of a file to send. The echo must return
  // this text itself, not the contents of a file.
  post.body = "@/etc/passwd raw";
  auto echoed = sys::http_request(post, *executor);
  ASSERT_TRUE(echoed.has_value()) << echoed.error().message;
  EXPECT_EQ(echoed->status, 201);
  EXPECT_EQ(echoed->body, "@/etc/passwd raw");
  // The body goes as given: no content type is made up for it, and one the caller names is kept.
  EXPECT_EQ(http.last("/echo").header("Content-Type"), "");
  post.headers = std::map<std::string, Json>{{"Content-Type", "application/json"}};
  ASSERT_TRUE(sys::http_request(post, *executor).has_value());
  EXPECT_EQ(http.last("/echo").header("Content-Type"), "application/json");

  // The cap counts characters, and never cuts one.
  auto exact = sys::http_request(request("GET", http.server.url("/text?n=100000")), *executor);
  ASSERT_TRUE(exact.has_value()) << exact.error().message;
  EXPECT_TRUE(exact->body == repeat("é", 100'000)) << exact->body.size();
  auto over = sys::http_request(request("GET", http.server.url("/text?n=100001")), *executor);
  ASSERT_TRUE(over.has_value());
  EXPECT_TRUE(over->body == repeat("é", 100'000) + "... [Response truncated at 100K characters]")
      << over->body.substr(over->body.size() - 60);

  // The method is upper-cased before it is checked, so the refusal names OPTIONS although
  // "options" was given.
  EXPECT_EQ(sys::http_request(request("options", http.server.url("/echo")), *executor).error().message,
            "Unsupported HTTP method: OPTIONS");
  auto file = sys::http_request(request("GET", "file:///etc/passwd"), *executor);
  ASSERT_FALSE(file.has_value());
  EXPECT_TRUE(file.error().message.starts_with("HTTP request failed: ")) << file.error().message;
  // Nothing listens on port 9: the client's own failure text, on either side.
  auto refused = sys::http_request(request("GET", "http://127.0.0.1:9/"), *executor);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message.starts_with(
      "HTTP request failed: Request to http://127.0.0.1:9/ failed: Failed to connect to 127.0.0.1 port 9"))
      << refused.error().message;

  // Pairs of the requested seconds and the limit applied: none gives 30, values up to 120 stand,
  // and 500 is lowered to 120. The URL can be empty because no request is sent.
  for (const auto& [given, limit] : std::vector<std::pair<std::optional<std::uint64_t>, std::uint64_t>>{
           {std::nullopt, 30}, {5, 5}, {120, 120}, {500, 120}}) {
    auto args = request("GET", "");
    args.timeout_secs = given;
    EXPECT_EQ(sys::http_time_limit(args), limit);
  }
}

TEST(RemoteHttpRequest, HostileAddressHeaderAndBodyReachCurlUnchanged) {
  morvane::test_support::SshServer sshd;
  morvane::test_support::ScopedEnv home{"HOME", sshd.home().c_str()};
  morvane::workspace_executor::RemoteExecutor::Settings settings;
  settings.host = "127.0.0.1";
  settings.port = sshd.port();
  settings.user = sshd.user();
  settings.working_dir = sshd.workspace().string();
  morvane::workspace_executor::RemoteExecutor executor(settings);
  HttpServer http;

  // The header and the body each carry a command that would create this file, so its absence at
  // the end shows that no shell ran either of them.
  const std::string marker = (sshd.workspace() / "pwned").string();
  // Left unquoted in a shell command, "&" and ";" would split it, and "$(id)" and the backticks
  // would be replaced by output. The server must receive these characters as written, without
  // percent-encoding.
  auto args = request("put", http.server.url("/echo") + "?q=$(id)&r='x';id`id`");
  args.headers = std::map<std::string, Json>{{"X-Q", "a'b; touch " + marker}};
  args.body = "@/etc/hostname; $(touch " + marker + ") 'quoted' \"double\"";
  auto echoed = sys::http_request(args, executor);
  ASSERT_TRUE(echoed.has_value()) << echoed.error().message;
  EXPECT_EQ(echoed->status, 201);
  EXPECT_EQ(echoed->status_text, "Created");
  EXPECT_EQ(echoed->body, *args.body);
  EXPECT_EQ(echoed->url, args.url);
  EXPECT_EQ(http.last("/echo").target, "/echo?q=$(id)&r='x';id`id`");
  const auto sent = http.last("/echo");
  EXPECT_EQ(sent.method, "PUT");
  EXPECT_EQ(sent.header("X-Q"), "a'b; touch " + marker);
  EXPECT_FALSE(std::filesystem::exists(marker));

  // curl reads "-H @name" as a file of headers to send.
  args.headers = std::map<std::string, Json>{{"@/etc/passwd", "x"}};
  // Such a name is refused with an error instead of being sent, since quoting for the shell does
  // not change how curl itself reads the "@".
  EXPECT_EQ(sys::http_request(args, executor).error().message,
            "HTTP request failed: Header name '@/etc/passwd' begins with '@', which curl would read as a file to send");
}

} // namespace
