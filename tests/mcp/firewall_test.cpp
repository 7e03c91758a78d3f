// The per-workspace firewall in front of MCP tool calls from runs.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mcp/client_state.hpp"
#include "mcp/firewall.hpp"
#include "mcp/servers_file.hpp"
#include "support/captured_log.hpp"
#include "support/files.hpp"
#include "support/temp_app.hpp"

namespace {

using namespace morvane::commands::mcp_client::manager;
using morvane::commands::tool_executor::call_mcp_behind_firewall;
using morvane::test_support::CapturedLog;
using morvane::test_support::TempApp;
namespace servers = morvane::user_settings::mcp_servers;

// A server whose program does not exist: a call that gets past the firewall fails in the MCP client's own words,
// which shows it was admitted without needing a live server.
McpServerConfig unreachable(std::string id, bool enabled) {
  // The display name differs from the id, so the expected messages show which of the two a refusal
  // uses. The flag is the global switch, separate from those of the profiles.
  return McpServerConfig{id, "Name of " + id,
                         transport_config::Stdio{"no-such-mcp-server-program", {}, {}, std::nullopt, std::nullopt},
                         enabled, true};
}

constexpr const char* kAdmitted = "admitted";

class McpFirewall : public ::testing::Test {
protected:
  void SetUp() override {
    // Spelling out the first pair fixes the element type for the braced ones after it. "unstored"
    // is known to the manager but gets no entry in the settings file.
    for (auto [id, enabled] : {std::pair{"on", true}, {"off", false}, {"p3off", true}, {"unstored", true}}) {
      manager.register_lazy_server(unreachable(id, enabled));
      // id is a const char*, so it is made a string to compare the text and not the pointers.
      if (std::string(id) != "unstored") {
        ASSERT_TRUE(servers::upsert_config(temp.app, unreachable(id, enabled)));
      }
    }
    ASSERT_TRUE(servers::set_profile_enabled(temp.app, 3, "p3off", false));
    // The profile switches on a server that is off globally; the refusal expected below shows that
    // the global switch wins.
    ASSERT_TRUE(servers::set_profile_enabled(temp.app, 3, "off", true));
    // -1 is handled as a profile like any other: "on" is refused there and admitted under 3.
    ASSERT_TRUE(servers::set_profile_enabled(temp.app, -1, "on", false));
  }
  // Reduces a call to one word or to the refusal's text. The failed reconnection is reported only
  // by the client behind the firewall, so finding that phrase means the call got through.
  std::string outcome(const std::string& server, std::int32_t profile) {
    auto answer = call_mcp_behind_firewall(manager, temp.app, server, "echo", nlohmann::json::object(), profile);
    if (answer)
      return "answered";
    const auto& text = answer.error().message;
    return text.find("is not connected and reconnection failed") != std::string::npos ? kAdmitted : text;
  }
  TempApp temp;
  McpClientManager manager;
};

TEST_F(McpFirewall, RefusesUnknownDisabledAndSwitchedOffServersAndAdmitsTheRest) {
  struct Case {
    std::string server;
    std::int32_t profile;
    std::string outcome;
    std::string warning;
  };
  // The last three rows show what is admitted: "p3off" under profile 4, since its switch was set
  // only for 3; "on" under 3, since it was switched off only for -1; and "unstored", which has no
  // stored entry that could refuse it. An unknown server is named by its id, the others by their
  // display name.
  const std::vector<Case> cases = {
      {"gone", 3,
       "MCP server 'gone' not found. It may have been removed or never connected. Use list_mcp_servers to see "
       "available servers.",
       "Blocked: Server 'gone' not found in manager list"},
      {"off", 3,
       "MCP server 'Name of off' is globally disabled. Enable it in Settings \xE2\x86\x92 MCP Servers before using its "
       "tools.",
       "Blocked: Server 'Name of off' is globally disabled"},
      {"p3off", 3,
       "MCP server 'Name of p3off' is not enabled for the current workspace profile. Use list_mcp_servers with "
       "scope='global' to see all available servers, then enable it in the workspace profile settings.",
       "Blocked: Server 'Name of p3off' not enabled for workspace profile 3"},
      {"on", -1,
       "MCP server 'Name of on' is not enabled for the current workspace profile. Use list_mcp_servers with "
       "scope='global' to see all available servers, then enable it in the workspace profile settings.",
       "Blocked: Server 'Name of on' not enabled for workspace profile -1"},
      {"p3off", 4, kAdmitted, ""},
      {"on", 3, kAdmitted, ""},
      {"unstored", 3, kAdmitted, ""},
  };
  for (const auto& c : cases) {
    // Fetched anew for each case, because the checks below expect this case's warning alone, or no
    // line at all after cases that did warn.
    auto& log = CapturedLog::of("app_lib::commands::tool_executor");
    EXPECT_EQ(outcome(c.server, c.profile), c.outcome) << c.server << " under " << c.profile;
    if (c.warning.empty())
      EXPECT_TRUE(log.lines().empty()) << c.server;
    else
      EXPECT_EQ(log.lines(), std::vector<std::string>{"WARN [ToolExecutor][Firewall] " + c.warning}) << c.server;
  }
}

// An unreadable server list leaves the profile's switches unknown: the call is refused with the store's text.
TEST_F(McpFirewall, AnUnreadableServerListRefusesTheCall) {
  // Replaces the valid list that SetUp stored. "on" under profile 3 is admitted in the test above,
  // so the refusal here comes from the broken file alone.
  morvane::test_support::write_file(temp.settings() / "mcp_servers.json", "[{");
  auto text = outcome("on", 3);
  // Only the start is compared, as the rest is the parser's own description of the error.
  EXPECT_EQ(text.rfind("Failed to parse mcp_servers.json: ", 0), 0u) << text;
}

} // namespace
