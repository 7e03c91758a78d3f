// The workspace-profile commands with the services the program hands them: the MCP server list of the settings
// folder, whose per-profile switches they set, and the executor pool, whose cached executor of a changed or
// deleted profile they close.
#include <atomic>
#include <fstream>
#include <sstream>

#include "app_harness.hpp"
#include "counting_executor.hpp"
#include "workspace/pool.hpp"

namespace morvane::app::testing {
namespace {

using nlohmann::json;
using workspace_executor::ExecutorPool;

json read_json(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str(), nullptr, false);
}

// Server id -> its per-profile switches, as stored.
std::map<std::string, json> switches(const std::filesystem::path& file) {
  std::map<std::string, json> out;
  for (const auto& entry : read_json(file))
    out[entry["config"]["id"].get<std::string>()] = entry["per_profile_enabled"];
  return out;
}

class ProfileCommandsTest : public AppTest {
protected:
  std::shared_ptr<CountingExecutor> cache_executor(const shell::AppHandle& app, std::int32_t id) {
    auto executor = std::make_shared<CountingExecutor>();
    app.state<ExecutorPool>().insert(id, executor);
    workspace_executor::remote_executors().insert(id, executor);
    return executor;
  }
};

TEST_F(ProfileCommandsTest, SwitchesFollowTheServersAndChangedProfilesLoseTheirExecutor) {
  // A child-process server and a network server, both on, and one that is off.
  write_text(settings_folder() / "mcp_servers.json", R"([
  {"config": {"id": "local", "name": "Local", "transport": {"type": "stdio", "command": "node"}, "enabled": true}},
  {"config": {"id": "net", "name": "Net", "transport": {"type": "http", "url": "http://127.0.0.1:9/mcp"},
              "enabled": true}},
  {"config": {"id": "off", "name": "Off", "transport": {"type": "http", "url": "http://127.0.0.1:9/off"},
              "enabled": false}, "per_profile_enabled": {"7": true}}
])");
  AppHarness app;
  app.start();
  auto handle = app.handle();
  const auto servers = settings_folder() / "mcp_servers.json";
  TempFolder local;

  // A remote profile cannot run this machine's child processes: that server is off there from the start.
  json remote = {{"path", "/srv/project"},    {"name", "Remote"},   {"profileType", "remote"},
                 {"remoteHost", "127.0.0.1"}, {"remotePort", 2222}, {"remoteUser", "me"}};
  ASSERT_EQ(app.answer("add_workspace_profile", remote), (json{{"ok", 1}}));
  ASSERT_EQ(app.answer("add_workspace_profile", {{"path", local.path().string()}, {"name", "Local"}}),
            (json{{"ok", 2}}));
  EXPECT_EQ(switches(servers), (std::map<std::string, json>{{"local", {{"1", false}, {"2", true}}},
                                                            {"net", {{"1", true}, {"2", true}}},
                                                            {"off", {{"1", false}, {"2", false}, {"7", true}}}}));
  // The rest of the file is kept as it was.
  EXPECT_EQ(read_json(servers)[1]["config"]["transport"]["url"], "http://127.0.0.1:9/mcp");

  auto first = cache_executor(handle, 1);
  auto second = cache_executor(handle, 2);
  json changed = remote;
  changed["id"] = 1;
  changed["remoteHost"] = "127.0.0.2";
  ASSERT_EQ(app.answer("update_workspace_profile", changed), (json{{"ok", nullptr}}));
  EXPECT_EQ(first->closed, 1) << "the changed profile's executor is closed before the answer";
  EXPECT_FALSE(handle.state<ExecutorPool>().get_cached(1));
  EXPECT_EQ(second->closed, 0);
  EXPECT_EQ(handle.state<ExecutorPool>().get_cached(2), second);
  EXPECT_EQ(workspace_executor::remote_executors().size(), 1u);

  ASSERT_EQ(app.answer("delete_workspace_profile", {{"id", 2}}), (json{{"ok", nullptr}}));
  EXPECT_EQ(second->closed, 1);
  EXPECT_FALSE(handle.state<ExecutorPool>().get_cached(2));
  EXPECT_EQ(workspace_executor::remote_executors().size(), 0u);
  auto profiles = app.answer("get_workspace_profiles", json::object());
  ASSERT_EQ(profiles["ok"].size(), 1u) << profiles;
  EXPECT_EQ(profiles["ok"][0]["remoteHost"], "127.0.0.2");
}

} // namespace
} // namespace morvane::app::testing
