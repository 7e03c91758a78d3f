// The question put to the user before an MCP server is stored and started: a hostile install must not be able to
// hide what will run behind a harmless-looking command line.
#include <gtest/gtest.h>

#include "mcp/install_question.hpp"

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
            (std::vector<std::string>{"URL: https://mcp.example.test/mcp", "Header: X-Auth-Token (value hidden)",
                                      "Replaces the installed server 'Old web' (web)"}));
}

} // namespace
} // namespace morvane::mcp
