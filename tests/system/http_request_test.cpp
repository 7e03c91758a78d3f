// The HTTP request tool: locally against the loopback test server (redirects and the final address, the header
// rules, the body cap on multi-byte text, the refusals), curl's output read back, and the remote form against the
// test sshd with a hostile address, header and body.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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

std::string repeat(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i)
    text += piece;
  return text;
}

// The loopback server with the routes the tests use; it remembers the last request of each path.
class HttpServer {
public:
  TestServer server;
  HttpServer() {
    server.route("/start", [this](const ScriptedRequest& request, Responder& out) {
      remember(request);
      out.redirect(302, server.url("/final"));
    });
    server.route("/final", [this](const ScriptedRequest& request, Responder& out) {
      remember(request);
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
      out.respond(200, {{"Content-Type", "text/plain; charset=utf-8"}},
                  repeat("é", std::stoul(request.target.substr(8))));
    });
  }
  ScriptedRequest last(const std::string& path) {
    std::lock_guard lock(mutex_);
    return requests_[path];
  }

private:
  void remember(const ScriptedRequest& request) {
    std::lock_guard lock(mutex_);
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

TEST(HttpRequest, FollowsRedirectsAndReportsTheFinalAddress) {
  HttpServer http;
  auto args = request("get", http.server.url("/start"));
  args.headers = std::map<std::string, Json>{{"X-Num", 5}, {"X-Str", "yes"}};
  auto response = sys::http_request(args);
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
  auto kept = sys::http_request(args);
  ASSERT_TRUE(kept.has_value()) << kept.error().message;
  EXPECT_EQ(kept->status, 302);
  EXPECT_EQ(kept->status_text, "Found");
  EXPECT_EQ(kept->url, http.server.url("/start"));
}

TEST(HttpRequest, BodiesRefusalsAndLimits) {
  HttpServer http;
  auto post = request("Post", http.server.url("/echo"));
  post.body = "@/etc/passwd raw";
  auto echoed = sys::http_request(post);
  ASSERT_TRUE(echoed.has_value()) << echoed.error().message;
  EXPECT_EQ(echoed->status, 201);
  EXPECT_EQ(echoed->body, "@/etc/passwd raw");
  // The body goes as given: no content type is made up for it, and one the caller names is kept.
  EXPECT_EQ(http.last("/echo").header("Content-Type"), "");
  post.headers = std::map<std::string, Json>{{"Content-Type", "application/json"}};
  ASSERT_TRUE(sys::http_request(post).has_value());
  EXPECT_EQ(http.last("/echo").header("Content-Type"), "application/json");

  // The cap counts characters, and never cuts one.
  auto exact = sys::http_request(request("GET", http.server.url("/text?n=100000")));
  ASSERT_TRUE(exact.has_value()) << exact.error().message;
  EXPECT_TRUE(exact->body == repeat("é", 100'000)) << exact->body.size();
  auto over = sys::http_request(request("GET", http.server.url("/text?n=100001")));
  ASSERT_TRUE(over.has_value());
  EXPECT_TRUE(over->body == repeat("é", 100'000) + "... [Response truncated at 100K characters]")
      << over->body.substr(over->body.size() - 60);

  EXPECT_EQ(sys::http_request(request("options", http.server.url("/echo"))).error().message,
            "Unsupported HTTP method: OPTIONS");
  auto file = sys::http_request(request("GET", "file:///etc/passwd"));
  ASSERT_FALSE(file.has_value());
  EXPECT_TRUE(file.error().message.starts_with("HTTP request failed: ")) << file.error().message;

  for (const auto& [given, limit] : std::vector<std::pair<std::optional<std::uint64_t>, std::uint64_t>>{
           {std::nullopt, 30}, {5, 5}, {120, 120}, {500, 120}}) {
    auto args = request("GET", "");
    args.timeout_secs = given;
    EXPECT_EQ(sys::http_time_limit(args), limit);
  }
}

TEST(CurlOutput, HeadAndBody) {
  struct Case {
    const char* name;
    std::string output;
    std::string response;
  };
  const std::vector<Case> cases{
      {"http/1.1", "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nX-A: 1\r\nx-a: 2\r\nX-A:  3 \r\n\r\nmissing",
       R"({"status":404,"statusText":"Not Found","headers":{"Content-Type":"text/plain","X-A":"3","x-a":"2"},"body":"missing","url":"u"})"},
      {"http/2 without reason", "HTTP/2 200\nserver: x\n\n{\"a\":1}\n\nmore",
       R"({"status":200,"statusText":"","headers":{"server":"x"},"body":"{\"a\":1}\n\nmore","url":"u"})"},
      {"code not a number", "HTTP/1.1 abc Weird reason here\r\n\r\n",
       R"({"status":0,"statusText":"Weird reason here","headers":{},"body":"","url":"u"})"},
      {"no blank line", "HTTP/1.1 204 No Content\r\nA: b",
       R"({"status":204,"statusText":"No Content","headers":{"A":"b"},"body":"","url":"u"})"},
      {"nothing", "", R"({"status":0,"statusText":"","headers":{},"body":"","url":"u"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(morvane::json::write_compact(sys::parse_curl_output(c.output, "u")), c.response);
  }

  auto hostile = request("post", "http://h/?a=1&b=$(id)");
  hostile.headers = std::map<std::string, Json>{{"X-Q", "it's \"q\"; $HOME"}, {"X-N", 1}};
  hostile.body = "@/etc/passwd";
  hostile.timeout_secs = 500;
  EXPECT_EQ(sys::curl_command_line(hostile).value(),
            R"(curl -s -i -X 'POST' --max-time 120 -H 'X-Q: it'\''s "q"; $HOME' --data-raw '@/etc/passwd' )"
            R"(--url 'http://h/?a=1&b=$(id)')");
  hostile.headers = std::map<std::string, Json>{{"@/etc/passwd", "x"}};
  EXPECT_EQ(sys::curl_command_line(hostile).error().message,
            "Header name '@/etc/passwd' begins with '@', which curl would read as a file to send");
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

  const std::string marker = (sshd.workspace() / "pwned").string();
  auto args = request("put", http.server.url("/echo") + "?q=$(id)&r='x';id`id`");
  args.headers = std::map<std::string, Json>{{"X-Q", "a'b; touch " + marker}};
  args.body = "@/etc/hostname; $(touch " + marker + ") 'quoted' \"double\"";
  auto echoed = sys::http_request_remote(args, executor);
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

  // curl is not asked to follow: the redirect is the answer.
  auto redirect = sys::http_request_remote(request("GET", http.server.url("/start")), executor);
  ASSERT_TRUE(redirect.has_value()) << redirect.error().message;
  EXPECT_EQ(redirect->status, 302);
  EXPECT_EQ(redirect->headers.at("Location"), http.server.url("/final"));

  auto refused = sys::http_request_remote(request("GET", "http://127.0.0.1:9/"), executor);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().message.starts_with("curl failed: ")) << refused.error().message;
}

} // namespace
