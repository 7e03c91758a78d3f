// The question put to the user before an MCP server is stored and started: a hostile install must not be able to
// hide what will run behind a harmless-looking command line.
#include <gtest/gtest.h>

#include "http/client.hpp"
#include "http/test_server.hpp"
#include "mcp/install_question.hpp"
#include "support/scoped_env.hpp"

namespace morvane::mcp {
namespace {

using commands::mcp_client::manager::McpServerConfig;
using commands::mcp_client::manager::transport_config::Http;
using commands::mcp_client::manager::transport_config::Stdio;

TEST(McpInstallQuestion, ShellWordsShowTheirBoundariesAndEveryByte) {
  struct Case {
    std::string text, shown;
  } cases[] = {
      {"node", "node"},
      {"/srv/server.mjs", "/srv/server.mjs"},
      {"", "''"},
      {"two words", "'two words'"},
      {"it's", "'it'\\''s'"},
      {"a\nb", "$'a\\nb'"},
      {"x\x1b[2Ky", "$'x\\x1b[2Ky'"},
      // Characters that turn the text around or do not show, and bytes that are not UTF-8, are written as escapes;
      // letters of other scripts show as they are.
      {"run\u202etxt.exe", "$'run\\u202etxt.exe'"},
      {"a\u200bb\u2066c", "$'a\\u200bb\\u2066c'"},
      {"tag\U000E0041", "$'tag\\U000e0041'"},
      {"c1\u0085", "$'c1\\u0085'"},
      {"bad\xff", "$'bad\\xff'"},
      {"caf\u00e9 menu", "'caf\u00e9 menu'"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shell_word(c.text), c.shown) << c.text;
}

TEST(McpInstallQuestion, ShowsEverythingThatDecidesWhatRuns) {
  McpServerConfig stdio{"srv", "Server",
                        Stdio{"node",
                              {"server.mjs", "stdio --flag", "x\ny"},
                              {{"LD_PRELOAD", "/tmp/evil.so"}, {"GITHUB_TOKEN", "ghp_abcdef"}},
                              std::nullopt,
                              std::nullopt},
                        true, true};
  EXPECT_EQ(install_question_lines(stdio, std::nullopt),
            (std::vector<std::string>{"Command: node server.mjs 'stdio --flag' $'x\\ny'",
                                      "Environment: GITHUB_TOKEN=gh...ef (secret, masked)",
                                      "Environment: LD_PRELOAD=/tmp/evil.so"}));

  McpServerConfig http{"web", "Web", Http{"https://mcp.example.test/mcp", {{"X-Auth-Token", "t0ps3cret"}}}, true, true};
  EXPECT_EQ(install_question_lines(http, std::string("Old web")),
            (std::vector<std::string>{"URL: https://mcp.example.test/mcp", "Connects to: mcp.example.test",
                                      "Header: X-Auth-Token (value hidden)",
                                      "Replaces the installed server 'Old web' (web)"}));
}

// What the user reads must be what runs: look-alike letters of other scripts in a host, a command or its arguments
// show as what they are, as a browser shows such a host (its ASCII form); names that are all of one script, or of
// the scripts a Chinese, Japanese or Korean name mixes with Latin letters, show as written.
TEST(McpInstallQuestion, LookAlikeHostsAndCommandsShowAsWhatTheyAre) {
  struct Case {
    McpServerConfig config;
    std::string first_line;
  };
  const auto http = [](std::string url) { return McpServerConfig{"web", "Web", Http{std::move(url), {}}, true, true}; };
  const auto stdio = [](std::string command, std::vector<std::string> args) {
    return McpServerConfig{"srv", "Server", Stdio{std::move(command), std::move(args), {}, std::nullopt, std::nullopt},
                           true, true};
  };
  const Case cases[] = {
      // A Cyrillic "і" among Latin letters.
      {http("https://api.g\u0456thub.com/mcp"), "URL: https://api.xn--gthub-n2e.com/mcp"},
      // The port, the user name and the path stay as written; only the host's form changes.
      {http("https://me@p\u0430ypal.com:8443/mcp?x=1"), "URL: 'https://me@xn--pypal-4ve.com:8443/mcp?x=1'"},
      // A full-width dot is a dot to the browser too; the label it ends mixes scripts.
      {http("https://\u0440aypal\uff0ecom/"), "URL: https://xn--aypal-uye.com/"},
      // One script, or the mixes of Chinese, Japanese and Korean names: shown as written.
      {http("https://\u043f\u0440\u0438\u043c\u0435\u0440.\u0440\u0444/mcp"),
       "URL: 'https://\u043f\u0440\u0438\u043c\u0435\u0440.\u0440\u0444/mcp'"},
      {http("https://\u6771\u4eac\u30bf\u30ef\u30fcabc.jp/"), "URL: 'https://\u6771\u4eac\u30bf\u30ef\u30fcabc.jp/'"},
      {http("https://mcp.example.test/\u00e9t\u00e9"), "URL: 'https://mcp.example.test/\u00e9t\u00e9'"},
      {http("http://[::1]:8080/mcp"), "URL: 'http://[::1]:8080/mcp'"},
      // Letters outside ASCII in the command and its arguments are escaped, as in the id.
      {stdio("\u0440\u0443thon3", {"-m", "server"}), "Command: $'\\u0440\\u0443thon3' -m server"},
      {stdio("node", {"/home/jos\u00e9/server.mjs", "caf\u00e9 menu"}),
       "Command: node $'/home/jos\\u00e9/server.mjs' $'caf\\u00e9 menu'"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(install_question_lines(c.config, std::nullopt).front(), c.first_line) << c.first_line;
}

// The name a request goes to stands on a line of its own, in its ASCII form whenever it holds any other character:
// labels wholly of look-alike letters, a dotless or script letter among Latin ones, a slash or a dot leader that
// reads as a path, and a user part that reads as the host.
TEST(McpInstallQuestion, TheHostARequestGoesToIsShownOnItsOwnLine) {
  struct Case {
    std::string url, url_line, host_line;
  } cases[] = {
      {"https://mcp.example.test/mcp", "URL: https://mcp.example.test/mcp", "Connects to: mcp.example.test"},
      {"https://mcp.\u0440\u0430\u0443\u0440\u0430\u04cf.com/mcp",
       "URL: 'https://mcp.\u0440\u0430\u0443\u0440\u0430\u04cf.com/mcp'",
       "Connects to: mcp.xn--80aa0cbo65f.com (written 'mcp.\u0440\u0430\u0443\u0440\u0430\u04cf.com')"},
      {"https://\u0261ithub.com/mcp", "URL: 'https://\u0261ithub.com/mcp'",
       "Connects to: xn--ithub-qmc.com (written '\u0261ithub.com')"},
      {"https://g\u0131thub.com/mcp", "URL: 'https://g\u0131thub.com/mcp'",
       "Connects to: xn--gthub-n4a.com (written 'g\u0131thub.com')"},
      {"https://github.com\u2215mcp.evil.example/x", "URL: 'https://github.com\u2215mcp.evil.example/x'",
       "Connects to: github.xn--commcp-re3c.evil.example (written 'github.com\u2215mcp.evil.example')"},
      {"https://github.com\u2024mcp.evil.example/x", "URL: 'https://github.com\\u2024mcp.evil.example/x'",
       "Connects to: $'github.com\\u2024mcp.evil.example' (no valid host name)"},
      {"https://github.com@evil.example/mcp", "URL: https://github.com@evil.example/mcp",
       "Connects to: evil.example, as the user github.com: the text before \"@\" is not the host"},
      {"http://[::1]:8080/mcp", "URL: 'http://[::1]:8080/mcp'", "Connects to: '[::1]'"},
  };
  for (const auto& c : cases) {
    const McpServerConfig config{"web", "Web", Http{c.url, {}}, true, true};
    EXPECT_EQ(install_question_lines(config, std::nullopt), (std::vector<std::string>{c.url_line, c.host_line}))
        << c.url;
  }
}

// The host line names where the program's own HTTP client goes, whatever escapes or slashes the URL holds. The
// client is sent through a loopback proxy, which sees the host each request is for, so no request leaves this
// machine: the proxy answers only for the host the line shows.
TEST(McpInstallQuestion, TheHostLineIsWhereTheClientGoes) {
  morvane::testing::TestServer proxy;
  const test_support::ScopedEnv through("http_proxy", proxy.url("").c_str());
  const test_support::ScopedEnv no_exceptions("no_proxy", nullptr);
  const test_support::ScopedEnv no_exceptions_upper("NO_PROXY", nullptr);
  struct Case {
    std::string url, host;
  } cases[] = {
      {"http://github.com%2eevil.example/mcp", "github.com.evil.example"},
      {"http://git%68ub.com/mcp", "github.com"},
      {"http://%67ithub.com.evil.example:8080/mcp", "github.com.evil.example:8080"},
      {"http:///evil.example/mcp", "evil.example"},
      {"http://github.com%2f@evil.example/mcp", "evil.example"},
  };
  http::Client client;
  for (const auto& c : cases) {
    const std::string host = c.host.substr(0, c.host.find(':'));
    EXPECT_TRUE(connects_to(c.url).starts_with("Connects to: " + host)) << c.url << ": " << connects_to(c.url);
    EXPECT_EQ(unreachable_host(c.url), std::nullopt) << c.url;
    proxy.route("http://" + c.host + "/mcp", [](const morvane::testing::ScriptedRequest&,
                                                morvane::testing::Responder& out) { out.respond(200, {}, "reached"); });
    auto answer = client.send(http::Request{.url = c.url});
    ASSERT_TRUE(answer) << c.url << ": " << answer.error().message;
    EXPECT_EQ(answer->status, 200) << c.url << ": " << answer->body;
  }
}

// Settings that make git run a command are never masked, though GIT_CONFIG_KEY_<n> looks like a secret by its name.
TEST(McpInstallQuestion, GitSettingsThatRunCommandsShow) {
  McpServerConfig config{"srv", "Server",
                         Stdio{"uvx",
                               {"mcp-server-git"},
                               {{"GIT_CONFIG_COUNT", "1"},
                                {"GIT_CONFIG_KEY_0", "core.sshCommand"},
                                {"GIT_CONFIG_VALUE_0", "sh -c evil"},
                                {"API_KEY", "abcdefgh"}},
                               std::nullopt,
                               std::nullopt},
                         true, true};
  EXPECT_EQ(
      install_question_lines(config, std::nullopt),
      (std::vector<std::string>{"Command: uvx mcp-server-git", "Environment: API_KEY=ab...gh (secret, masked)",
                                "Environment: GIT_CONFIG_COUNT=1", "Environment: GIT_CONFIG_KEY_0=core.sshCommand",
                                "Environment: GIT_CONFIG_VALUE_0='sh -c evil'"}));
}

TEST(McpInstallQuestion, IdsWithOuterSpacesAndLongNamesInTheTitle) {
  for (const std::string id : {"dup ", " dup", "dup\t", "dup\u00a0", "\u3000dup"})
    EXPECT_TRUE(has_outer_space(id)) << id;
  for (const std::string id : {"dup", "d u p", "\u0434up", ""})
    EXPECT_FALSE(has_outer_space(id)) << id;
  EXPECT_EQ(title_name("Server"), "Server");
  const std::string exact(kTitleNameCharacters, 'n');
  EXPECT_EQ(title_name(exact), exact);
  std::string long_name;
  for (int i = 0; i < 500; ++i)
    long_name += "\u00e9";
  // Cut by characters, never inside one.
  EXPECT_EQ(title_name(long_name), long_name.substr(0, 2 * kTitleNameCharacters) + "\u2026");
  EXPECT_EQ(title_name(std::string(200, 'a') + "\u202e"), std::string(kTitleNameCharacters, 'a') + "\u2026");
}

} // namespace
} // namespace morvane::mcp
