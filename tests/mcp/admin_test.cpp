// The MCP administration against real servers from tests/npm, in a headless application: adding, importing,
// exporting, testing, switching, profiles, reconnecting, refreshing, the tool list, and the health monitor with a
// replaceable clock.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mcp/admin.hpp"
#include "mcp/mcp_peers.hpp"
#include "mcp/servers_file.hpp"
#include "mcp/startup.hpp"
#include "shell/harness.hpp"
#include "support/captured_log.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"

namespace {

using namespace morvane;
using namespace morvane::commands::mcp_client;
using namespace morvane::commands::mcp_client::manager;
using namespace morvane::test_support;
using namespace std::chrono_literals;
using nlohmann::json;
namespace stored = user_settings::mcp_servers;

// Without a clock `now_seconds` keeps its default. With one, the lambda holds its own share of the
// counter, so the test can move time forward through its copy while a manager reads the same
// value.
McpLimits limits_with_clock(std::shared_ptr<std::atomic<std::uint64_t>> clock = nullptr) {
  McpLimits limits;
  limits.connect_timeout = 20s;
  limits.call_timeout = 30s;
  if (clock)
    limits.now_seconds = [clock] { return clock->load(); };
  return limits;
}

// The events of one name the application emitted, in order.
class Events {
public:
  // Listening begins here, so events emitted earlier are not counted. Tests therefore create the
  // object right before the step whose events they want to see.
  Events(const shell::AppHandle& app, std::string name) {
    app.listen(std::move(name), [this](const json& payload) {
      std::lock_guard lock(mutex_);
      payloads_.push_back(payload);
      changed_.notify_all();
    });
  }
  // The first `count` payloads, once they came (fewer at the deadline).
  std::vector<json> wait(std::size_t count, std::chrono::milliseconds limit = 10s) {
    // The result is a copy of all payloads received so far, which can be more than `count`.
    // Comparing its size with `count` therefore also catches a surplus event that has already
    // arrived.
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return payloads_.size() >= count; });
    return payloads_;
  }
  // Does not wait, so it suits checks that nothing further came after a step that has returned.
  std::size_t size() {
    std::lock_guard lock(mutex_);
    return payloads_.size();
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<json> payloads_;
};

// The members are built in the order they are declared, and that order matters: the folder exists
// before XDG_DATA_HOME names it, and both variables are set before SetUp starts the application.
// They are destroyed in reverse, so the manager goes first and the folder last.
class McpAdmin : public ::testing::Test {
protected:
  void SetUp() override {
    harness.start(shell::Builder());
    app = harness.handle();
  }
  // Needs the started application, because the folder comes from its handle.
  user_settings::AppData data() const { return user_settings::AppData{app.data_folder()}; }
  // Returns a copy, so a row shows the state at the time of the call; ask again after each step.
  // An unknown id records a failure and gives a default row, and the test goes on.
  McpServerInfo row(const McpClientManager& of, const std::string& id) const {
    for (const auto& row : of.list_servers())
      if (row.id == id)
        return row;
    ADD_FAILURE() << "no row " << id;
    return {};
  }

  TempFolder home;
  ScopedEnv data_home{"XDG_DATA_HOME", home.path().c_str()};
  // A login shell that adds nothing to the servers' PATH, at once.
  ScopedEnv shell{"SHELL", "/bin/sh"};
  shell::testing::Harness harness;
  shell::AppHandle app;
  McpClientManager manager{limits_with_clock()};
};

// Connecting to this server must fail, since no such program is expected on the PATH.
// `auto_connect` decides whether that failure shows when the server is added or stays hidden until
// first use.
McpServerConfig missing_program(std::string id, bool auto_connect) {
  return McpServerConfig{id, "Server " + id,
                         transport_config::Stdio{"no-such-mcp-server-program", {}, {}, std::nullopt, std::nullopt},
                         true, auto_connect};
}

// Follows add_server through its outcomes: refused, connected, replaced, left for later, and
// registered in error. A refusal must leave both the manager and the stored list untouched.
TEST_F(McpAdmin, AddingChecksTheConfigThenStoresAndConnects) {
  auto http = [](std::string url) {
    return McpServerConfig{"web", "Web", transport_config::Http{std::move(url), {}}, true, true};
  };
  auto named = [](std::string id, std::string name) {
    auto config = missing_program(std::move(id), false);
    config.name = std::move(name);
    return config;
  };
  auto no_command = missing_program("x", true);
  std::get<transport_config::Stdio>(no_command.transport).command = "  ";
  // Each pair is a config and the exact message it must be refused with. The second row, with both
  // name and id empty, expects the name's message, which fixes the order of those two checks.
  const std::vector<std::pair<McpServerConfig, std::string>> refused{
      {named("ok", "   "), "Server name cannot be empty"},
      {named("", ""), "Server name cannot be empty"},
      {named(" \t", "Name"), "Server ID cannot be empty"},
      {named("a__b", "Name"), "Server ID cannot contain double underscores (__). This is used for tool namespacing."},
      {http(" "), "URL cannot be empty for HTTP transport"},
      {http(" https://example.invalid/mcp"), "URL must start with http:// or https://"},
      {http("HTTPS://example.invalid/mcp"), "URL must start with http:// or https://"},
      // What names no host the client could go to is refused before anyone is asked about it.
      {http("https:///"), "URL names no host to connect to: No host part in the URL"},
      {http("http://user@:8080/mcp"), "URL names no host to connect to: No host part in the URL"},
      {http("http:////evil.example/mcp"),
       "URL names no host to connect to: Unsupported number of slashes following scheme"},
      {http("https://github.com%2fevil.example/mcp"), "URL names no host to connect to: Bad hostname"},
      {http("https://github.com\u2024mcp.evil.example/x"),
       "URL names no host to connect to: $'github.com\\u2024mcp.evil.example' is no valid host name"},
      {no_command, "Command cannot be empty for stdio transport"},
  };
  for (const auto& [config, message] : refused) {
    auto added = add_server(app, manager, config);
    ASSERT_FALSE(added) << message;
    EXPECT_EQ(added.error().message, message);
  }
  // Checked after the whole table, so one refused config that slipped into either place would show
  // here.
  EXPECT_TRUE(manager.list_servers().empty());
  EXPECT_TRUE(stored::load_all(data())->empty());

  // Arguments with shell characters are warned about and kept.
  auto& log = CapturedLog::of("app_lib::commands::mcp_client::commands", logger::Level::Warn);
  // Two arguments with one shell character each are added below, hence the two warnings expected.
  // `args` is a reference into `everything`, so the later comparison with the stored entry sees
  // both additions.
  auto everything = everything_stdio("every_thing");
  auto& args = std::get<transport_config::Stdio>(everything.transport).args;
  args.push_back("a|b");
  args.push_back(">out");
  auto added = add_server(app, manager, everything);
  ASSERT_TRUE(added) << added.error().message;
  EXPECT_EQ(added->status, ConnectionStatus::connected);
  EXPECT_FALSE(added->tools.empty());
  EXPECT_EQ(log.matching("arg contains shell metacharacter").size(), 2u);
  auto entry = stored::find(data(), "every_thing");
  // Two layers: the outer result says whether the lookup worked, the inner one whether there is an
  // entry for the id.
  ASSERT_TRUE(entry && *entry);
  EXPECT_EQ(std::get<transport_config::Stdio>((*entry)->config.transport).args, args);
  // The tools found while connecting are stored along with the config.
  EXPECT_EQ((*entry)->cached_tools.size(), added->tools.size());

  // Added again under the same id: replaced, its cached tools and profile switches kept.
  ASSERT_TRUE(stored::set_profile_enabled(data(), 4, "every_thing", false));
  everything.name = "Renamed";
  // Only the name differs from the first add, so whatever else the entry held must come from
  // before.
  added = add_server(app, manager, everything);
  ASSERT_TRUE(added);
  EXPECT_EQ(added->name, "Renamed");
  entry = stored::find(data(), "every_thing");
  // The switch set for profile 4 is stored under the text "4".
  EXPECT_EQ((*entry)->per_profile_enabled, (std::map<std::string, bool>{{"4", false}}));
  EXPECT_FALSE((*entry)->cached_tools.empty());

  // A server that connects on first use and cannot start: added, disconnected, no error.
  added = add_server(app, manager, missing_program("later", false));
  ASSERT_TRUE(added);
  EXPECT_EQ(added->status, ConnectionStatus::disconnected);
  EXPECT_FALSE(added->error_msg);
  EXPECT_TRUE(added->tools.empty());
  // An automatic one: registered in error.
  added = add_server(app, manager, missing_program("broken", true));
  ASSERT_TRUE(added);
  EXPECT_EQ(added->status, ConnectionStatus::error);
  EXPECT_TRUE(added->error_msg);
}

// Exports two servers, removes them, imports the list into a second manager and exports again. The
// two exports must agree in content and order, apart from the entry added on purpose.
TEST_F(McpAdmin, AnExportedListImportsBackAsTheSameServers) {
  ASSERT_TRUE(add_server(app, manager, everything_stdio("everything")));
  ASSERT_TRUE(add_server(app, manager, missing_program("later", false)));
  auto exported = export_mcp_servers(app);
  ASSERT_TRUE(exported);
  ASSERT_EQ(exported->size(), 2u);

  // Everything removed, then the list imported into a fresh manager.
  for (const auto& config : *exported)
    ASSERT_TRUE(remove_mcp_server(app, manager, config.id));
  ASSERT_TRUE(stored::load_all(data())->empty());
  McpClientManager other(limits_with_clock());
  auto other_app = app;
  // The same id twice is stored once and answered twice; an id with "__" is not refused here.
  auto configs = *exported;
  auto odd = missing_program("odd__id", false);
  // The import list is now everything, later, everything, odd__id: four answers, but three stored
  // entries.
  configs.push_back(configs.front());
  configs.push_back(odd);
  auto imported = import_mcp_servers(other_app, other, configs);
  ASSERT_TRUE(imported) << imported.error().message;
  ASSERT_EQ(imported->size(), 4u);
  auto again = export_mcp_servers(other_app);
  ASSERT_TRUE(again);
  auto expected = *exported;
  expected.push_back(odd);
  // Whole configs are compared in order, so the repeated one must keep its first place and not
  // move behind "later".
  EXPECT_EQ(*again, expected);
  // Importing connects as adding does: the automatic server is up, the other waits for its first
  // use.
  EXPECT_EQ(row(other, "everything").status, ConnectionStatus::connected);
  EXPECT_EQ(row(other, "later").status, ConnectionStatus::disconnected);
}

TEST_F(McpAdmin, ConnectionTestsKeepNothing) {
  // The call gets only a transport, a token and limits, neither the application nor the fixture's
  // manager. The checks at the end confirm that no server is registered and no file written.
  auto live = test_mcp_connection(everything_stdio().transport, never_cancelled(), limits_with_clock());
  EXPECT_TRUE(live.success) << live.message;
  EXPECT_GT(live.tool_count, 0u);
  EXPECT_EQ(live.message, fmt::format("Connected successfully. {} tool(s) available.", live.tool_count));
  // Relies on nothing listening on port 9 of this machine, so the connection fails.
  auto closed =
      test_mcp_connection(transport_config::Http{"http://127.0.0.1:9/mcp", {}}, never_cancelled(), limits_with_clock());
  EXPECT_FALSE(closed.success);
  EXPECT_EQ(closed.tool_count, 0u);
  EXPECT_TRUE(closed.message.starts_with("HTTP connect failed: ")) << closed.message;
  EXPECT_TRUE(manager.list_servers().empty());
  // The file itself must be missing; an empty list in it would already mean that the test had
  // stored something.
  EXPECT_FALSE(std::filesystem::exists(*app.data_folder() / "user_settings" / stored::kFileName));
}

// The global switch overrides the profiles in both directions: turning it off turns their switches
// off, turning it on turns them on. After that a single profile can still opt out.
TEST_F(McpAdmin, SwitchesGlobalAndPerProfile) {
  // Created before the server is added, so the count further down covers the add as well as both
  // toggles.
  Events health(app, "mcp-server-health");
  auto lazy = everything_stdio("everything");
  lazy.auto_connect = false;
  ASSERT_TRUE(add_server(app, manager, lazy));
  ASSERT_TRUE(stored::set_profile_enabled(data(), 2, "everything", true));
  ASSERT_TRUE(stored::set_profile_enabled(data(), 3, "everything", true));

  auto off = toggle_mcp_server_enabled(app, manager, "everything", false);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->enabled);
  EXPECT_EQ(off->status, ConnectionStatus::disconnected);
  auto profile = get_workspace_profile_mcp_servers(app, manager, 2);
  ASSERT_TRUE(profile && profile->size() == 1);
  // Profile 2 was switched on explicitly before the toggle, so the global switch must have changed
  // what it reports.
  EXPECT_FALSE(profile->front().profile_enabled);
  EXPECT_EQ(profile->front().transport_type, "stdio");

  // Enabled again: every profile switch follows, and it connects though it is not automatic.
  auto on = toggle_mcp_server_enabled(app, manager, "everything", true);
  ASSERT_TRUE(on);
  EXPECT_EQ(on->status, ConnectionStatus::connected);
  // Profile 1 never had a switch of its own, while 2 and 3 were on before the server was turned
  // off. All three must now report it on.
  for (int id : {1, 2, 3}) {
    auto rows = get_workspace_profile_mcp_servers(app, manager, id);
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows->front().profile_enabled) << id;
    EXPECT_EQ(rows->front().tool_count, on->tools.size());
  }
  // Written straight to the store, and the next query must already see it, though the server stays
  // enabled globally.
  ASSERT_TRUE(stored::set_profile_enabled(data(), 3, "everything", false));
  EXPECT_FALSE(get_workspace_profile_mcp_servers(app, manager, 3)->front().profile_enabled);
  // One add and two toggles have run by now, and two events are expected in all, not three.
  EXPECT_EQ(health.wait(2).size(), 2u);

  auto unknown = toggle_mcp_server_enabled(app, manager, "nobody", true);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "Server 'nobody' not found in mcp_servers.json");
}

// Uses one server of each kind: "paged" over stdio, "web" over HTTP, and "later", which is
// registered but not connected. The steps build on each other, since later checks count the
// servers still registered and the events so far.
TEST_F(McpAdmin, ReconnectDisconnectRefreshAndTheToolList) {
  EverythingHttp web;
  ASSERT_TRUE(add_server(app, manager, scripted("paged", "paged")));
  ASSERT_TRUE(
      add_server(app, manager, McpServerConfig{"web", "Web", transport_config::Http{web.url(), {}}, true, true}));
  ASSERT_TRUE(add_server(app, manager, missing_program("later", false)));

  auto refreshed = manager.refresh_tools("paged");
  ASSERT_TRUE(refreshed) << refreshed.error().message;
  std::vector<std::string> names;
  for (const auto& tool : *refreshed)
    names.push_back(tool.name);
  // refresh_tools returns names with the prefix mcp__<server>__, while get_server_tools below
  // gives the server's own name, "page_0".
  EXPECT_EQ(names, (std::vector<std::string>{"mcp__paged__page_0", "mcp__paged__page_1", "mcp__paged__page_2"}));
  EXPECT_EQ(manager.get_server_tools("paged").front().name, "page_0");
  // Refreshing does not connect a server that waits for its first use; it answers with an error.
  auto lazy = manager.refresh_tools("later");
  ASSERT_FALSE(lazy);
  EXPECT_EQ(lazy.error().message, "Server 'later' not connected");

  auto count_mcp = [&](bool online, std::optional<std::int32_t> profile) {
    auto entries = mcp_tool_entries(app, manager, online, profile);
    EXPECT_TRUE(entries);
    std::map<std::string, int> per_server;
    for (const auto& entry : *entries) {
      auto name = entry["name"].get<std::string>();
      // Cuts the server id out of the tool name. In "mcp__paged__page_0" the prefix "mcp__" takes
      // 5 characters and the next "__" is at 10, so substr(5, 5) gives "paged". An id that itself
      // held "__" would be cut short, so the servers here have none.
      per_server[name.substr(5, name.find("__", 5) - 5)]++;
      EXPECT_TRUE(entry.contains("inputSchema"));
    }
    return per_server;
  };
  EXPECT_EQ(count_mcp(true, std::nullopt).count("web"), 1u);
  // With `online` false the HTTP server's tools drop out, while those of the stdio server stay, as
  // the next check shows.
  EXPECT_EQ(count_mcp(false, std::nullopt).count("web"), 0u);
  EXPECT_EQ(count_mcp(false, std::nullopt)["paged"], 3);
  ASSERT_TRUE(stored::set_profile_enabled(data(), 7, "web", false));
  // The switch set for profile 7 hides the server from that profile; the comparison below shows
  // that profile 8 is not affected.
  EXPECT_EQ(count_mcp(true, 7).count("web"), 0u);
  // A profile whose switches are all on sees what no profile sees.
  EXPECT_EQ(count_mcp(true, 8), count_mcp(true, std::nullopt));

  // Created only now, so events from adding the three servers are not in the counts that follow.
  Events health(app, "mcp-server-health");
  auto down = disconnect_mcp_server(app, manager, "paged");
  ASSERT_TRUE(down);
  EXPECT_EQ(down->status, ConnectionStatus::disconnected);
  // The payload lists all registered servers, not just the changed one: paged, web and later make
  // three.
  EXPECT_EQ(health.wait(1).front().size(), 3u);
  auto nobody = disconnect_mcp_server(app, manager, "nobody");
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().message, "Server not found after disconnect");
  // The failed call for an unknown id still sends an event, which makes this the second.
  EXPECT_EQ(health.wait(2).size(), 2u);

  auto up = reconnect_mcp_server(app, manager, "paged");
  ASSERT_TRUE(up);
  EXPECT_EQ(up->status, ConnectionStatus::connected);
  // Registered but no longer stored.
  ASSERT_TRUE(stored::remove(data(), "web"));
  // Reconnecting takes the config from the stored list, so it fails for a server that is
  // registered but gone from the file. The server was connected before, and its row must now say
  // disconnected.
  auto gone = reconnect_mcp_server(app, manager, "web");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "Server 'web' not found in mcp_servers.json");
  EXPECT_EQ(row(manager, "web").status, ConnectionStatus::disconnected);

  ASSERT_TRUE(remove_mcp_server(app, manager, "paged"));
  EXPECT_FALSE(stored::find(data(), "paged").value());
  // With "paged" removed the newest payload lists two servers, web and later. `back()` is used
  // because earlier payloads are still in the list.
  EXPECT_EQ(health.wait(3).back().size(), 2u);
}

// The children of this process whose command line holds `marker`.
std::vector<pid_t> children_with(std::string_view marker) {
  // Scans /proc for processes whose parent is this one, which leaves out helpers started by other
  // test runs on the same machine.
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    // Only folders with purely numeric names are processes; "self" or "sys" are passed over.
    if (name.find_first_not_of("0123456789") != std::string::npos)
      continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The program name stands in parentheses and may itself contain spaces or a ")", so the fields
    // are counted from the last one. For "42 (a) b) S 7" the text after it is " S 7", and skipping
    // two characters leaves "S 7": state S, parent 7. A process that ended during the scan gives
    // an empty line and is skipped.
    auto close = line.rfind(')');
    if (close == std::string::npos)
      continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    std::ifstream cmdline(entry.path() / "cmdline");
    // The arguments in cmdline are separated by null bytes, which the string keeps, so the marker
    // has to lie within a single argument.
    std::string command((std::istreambuf_iterator<char>(cmdline)), {});
    if (parent == ::getpid() && command.find(marker) != std::string::npos)
      found.push_back(std::stoi(name));
  }
  return found;
}

// Moves a hand-set clock to just before and then onto the idle limit of 600 seconds. The two
// servers differ only in id and `auto_connect`, so the difference in outcome comes from that flag.
TEST_F(McpAdmin, IdleServersGoDownAndStayDownUntilUsed) {
  auto clock = std::make_shared<std::atomic<std::uint64_t>>(1'000'000);
  McpClientManager timed(limits_with_clock(clock));
  // Connects through the manager directly, so neither server is in the stored list.
  ASSERT_TRUE(timed.connect_server(scripted("auto", "tools")));
  auto lazy = scripted("lazy", "tools");
  lazy.auto_connect = false;
  ASSERT_TRUE(timed.connect_server(lazy));
  Events health(app, "mcp-server-health");
  Events idle(app, "mcp-idle-disconnect");

  // Healthy and recently used: no event.
  clock->fetch_add(599);
  run_health_pass(app, timed, never_cancelled());
  // 599 + 1 makes 600 seconds since the last use, and this pass takes the automatic server down.
  clock->fetch_add(1);
  run_health_pass(app, timed, never_cancelled());
  auto names = idle.wait(1);
  // A single event also proves that the pass at 599 seconds sent none. Its payload holds display
  // names, not ids.
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names.front(), json::array({"Server auto"}));
  ASSERT_EQ(health.wait(1).size(), 1u);
  EXPECT_EQ(health.wait(1).front().size(), 2u);
  EXPECT_EQ(row(timed, "auto").status, ConnectionStatus::disconnected);
  EXPECT_EQ(row(timed, "lazy").status, ConnectionStatus::connected); // not automatic: never idle

  // Later passes leave it down; its next tool call brings it back.
  clock->fetch_add(120);
  // A server taken down for idleness must not be treated as a failed one, or the monitor would
  // start it again on its next pass.
  run_health_pass(app, timed, never_cancelled());
  EXPECT_EQ(row(timed, "auto").status, ConnectionStatus::disconnected);
  ASSERT_TRUE(timed.call_tool("auto", "echo", {{"text", "back"}}));
  EXPECT_EQ(row(timed, "auto").status, ConnectionStatus::connected);
  // Neither the later pass nor the tool call may send another idle event.
  EXPECT_EQ(idle.size(), 1u);
}

// Kills a server's process and steps the clock through the growing waits between reconnects. The
// start script fails while the first mark exists without the second, so the test decides when a
// reconnect can succeed.
TEST_F(McpAdmin, AKilledServerIsReconnectedWithBackOff) {
  auto clock = std::make_shared<std::atomic<std::uint64_t>>(2'000'000);
  McpClientManager timed(limits_with_clock(clock));
  TempFolder scratch;
  const auto mark = (scratch.path() / "up").string();
  // Starts once (touching the mark), then fails to start while the mark exists.
  auto flaky = stdio_config("flaky",
                            {"sh", "-c",
                             "if [ -e \"$MARK\" ] && [ ! -e \"$MARK.ok\" ]; then exit 7; fi; touch \"$MARK\"; "
                             "exec node \"$0\" tools",
                             (npm_folder() / "mcp_servers/scripted.mjs").string()},
                            {{"MARK", mark}});
  ASSERT_TRUE(timed.connect_server(flaky));
  auto& log = CapturedLog::of("app_lib::commands::mcp_client::manager", logger::Level::Warn);
  Events health(app, "mcp-server-health");

  // The script ends in `exec`, so node takes over the shell's process id. The one child found is
  // therefore the server itself, and the signal hits it and not a shell around it.
  auto children = children_with("scripted.mjs");
  ASSERT_EQ(children.size(), 1u);
  ::kill(children.front(), SIGKILL);
  // The failed probe and four failed reconnects, each once its back-off has passed; none before.
  std::vector<std::uint64_t> waits{0, 5, 10, 20, 40};
  // The first check comes right after the kill: its probe fails and so does the reconnect, attempt
  // 1. For the wait of 5, the clock moves by 4 and a check must not try anything; one second later
  // the next check makes attempt 2. The waits of 10, 20 and 40 go the same way, up to attempt 5.
  for (std::size_t attempt = 0; attempt < waits.size(); ++attempt) {
    if (waits[attempt] > 0) {
      clock->fetch_add(waits[attempt] - 1);
      // False alone does not show that no attempt was made; the log counts do, since an early
      // attempt would add a line.
      EXPECT_FALSE(timed.check_server_health("flaky"));
      clock->fetch_add(1);
    }
    EXPECT_FALSE(timed.check_server_health("flaky"));
    EXPECT_EQ(log.matching(fmt::format("(attempt {})", attempt + 1)).size(), 1u) << attempt;
  }
  // The probe failed once; the later checks found the server already down and only tried to
  // reconnect.
  EXPECT_EQ(log.matching("Health check failed for server 'Server flaky'").size(), 1u);
  EXPECT_EQ(log.matching("Auto-reconnect failed").size(), 5u);
  EXPECT_EQ(row(timed, "flaky").status, ConnectionStatus::error);
  // From then on every 60 seconds; the next one succeeds and the count starts again.
  std::ofstream(mark + ".ok").put('\n');
  // After 40 the wait is 60 and not 80, so the doubling stops there: 59 seconds are too few, 60
  // are enough.
  clock->fetch_add(59);
  EXPECT_FALSE(timed.check_server_health("flaky"));
  clock->fetch_add(1);
  // Uses a full pass and not check_server_health, because the pass has the application handle and
  // can report the change.
  run_health_pass(app, timed, never_cancelled());
  EXPECT_EQ(row(timed, "flaky").status, ConnectionStatus::connected);
  auto changed = health.wait(1);
  // One event for the whole outage: the direct checks before sent none.
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed.front()[0]["status"], "connected");
  EXPECT_TRUE(timed.check_server_health("flaky"));
}

// A server the user switched off stays off: the monitor neither starts it again nor reports it connected.
TEST_F(McpAdmin, TheMonitorLeavesSwitchedOffServersAlone) {
  ASSERT_TRUE(add_server(app, manager, scripted("switched", "tools")));
  ASSERT_EQ(row(manager, "switched").status, ConnectionStatus::connected);
  // Toggled before the listener below exists, so the event of the toggle itself is not counted.
  ASSERT_TRUE(toggle_mcp_server_enabled(app, manager, "switched", false));
  Events health(app, "mcp-server-health");
  run_health_pass(app, manager, never_cancelled());
  // The pass and the direct check are both tried, and neither may bring the server back.
  EXPECT_FALSE(manager.check_server_health("switched"));
  const auto after = row(manager, "switched");
  EXPECT_FALSE(after.enabled);
  EXPECT_EQ(after.status, ConnectionStatus::disconnected);
  EXPECT_EQ(health.size(), 0u);
}

TEST_F(McpAdmin, StartUpConnectsTheAutomaticServersAndRegistersTheOthers) {
  // Listens before start-up, so the event sent by init_mcp_servers cannot be missed.
  Events health(app, "mcp-server-health");
  // upsert_config only writes the stored list; nothing is connected until init_mcp_servers reads
  // it. The four entries cover an automatic server, a lazy one, one that cannot start and one
  // switched off.
  ASSERT_TRUE(stored::upsert_config(data(), scripted("auto", "tools")));
  auto lazy = scripted("lazy", "tools");
  lazy.auto_connect = false;
  ASSERT_TRUE(stored::upsert_config(data(), lazy));
  ASSERT_TRUE(stored::upsert_config(data(), missing_program("broken", true)));
  auto off = scripted("off", "tools");
  off.enabled = false;
  ASSERT_TRUE(stored::upsert_config(data(), off));
  auto shared = std::make_shared<McpClientManager>(limits_with_clock());
  CancellationToken stop;
  // Both times are an hour, so no periodic health pass can add an event while the test runs.
  init_mcp_servers(app, shared, stop, HealthTiming{std::chrono::hours(1), std::chrono::hours(1)});
  auto rows = health.wait(1);
  ASSERT_EQ(rows.size(), 1u);
  // Keyed by id, so the order of the rows does not matter. "off" must be missing altogether, since
  // a disabled server is not even registered at start-up.
  std::map<std::string, std::string> status;
  for (const auto& row : rows.front())
    status[row["id"]] = row["status"];
  EXPECT_EQ(status,
            (std::map<std::string, std::string>{{"auto", "connected"}, {"broken", "error"}, {"lazy", "disconnected"}}));
  // Cancels the token given to init_mcp_servers, so that its monitor is told to stop before the
  // fixture goes away.
  stop.cancel();
}

} // namespace
