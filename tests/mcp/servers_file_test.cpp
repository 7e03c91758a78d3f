// The stored MCP server list: whole-file reads and changes of mcp_servers.json.

#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mcp/servers_file.hpp"
#include "support/files.hpp"
#include "support/temp_app.hpp"

namespace {

namespace servers = morvane::user_settings::mcp_servers;
using morvane::commands::mcp_client::manager::McpServerConfig;
using morvane::commands::mcp_client::manager::RemoteToolSchema;
using morvane::commands::mcp_client::manager::transport_config::Http;
using morvane::commands::mcp_client::manager::transport_config::Stdio;
using morvane::test_support::mode_of;
using morvane::test_support::read_file;
using morvane::test_support::TempApp;
using morvane::test_support::write_file;

// The id is also put in the name, so "b" gives "Server b". The two empty optionals are the
// transport's resolved command and arguments, and the closing true is auto_connect. A test that
// needs a server switched off globally passes false as the second argument.
McpServerConfig stdio_server(std::string id, bool enabled = true) {
  return McpServerConfig{id, "Server " + id, Stdio{"node", {"server.js"}, {}, std::nullopt, std::nullopt}, enabled,
                         true};
}

// GoogleTest builds a new fixture object for each test, so every test starts with its own TempApp
// and no stored list.
class McpServersFile : public ::testing::Test {
protected:
  TempApp temp;
  std::filesystem::path file() const { return temp.settings() / "mcp_servers.json"; }
  nlohmann::json stored() const { return nlohmann::json::parse(read_file(file())); }
  // Gives the ids in stored order, which lets the tests check positions as well as membership.
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    // The result is held in a named variable because the loop below walks a reference into it.
    // Looping over a dereferenced temporary would leave that reference dangling.
    auto configs = servers::get_all_configs(temp.app);
    for (const auto& config : *configs)
      out.push_back(config.id);
    return out;
  }
};

TEST_F(McpServersFile, MissingFileReadsEmptyAndTheFirstChangeCreatesAPrivateFile) {
  EXPECT_TRUE(servers::load_all(temp.app)->empty());
  EXPECT_TRUE(servers::get_enabled_configs(temp.app)->empty());
  // The outer result is a success and the inner optional is empty: an id that is not stored is no
  // error.
  EXPECT_EQ(*servers::find(temp.app, "x"), std::nullopt);
  // No entry has the id "x", yet the call succeeds and still writes the list, which is why the
  // file then holds an empty array.
  ASSERT_TRUE(servers::set_enabled(temp.app, "x", true));
  EXPECT_EQ(read_file(file()), "[]");
  EXPECT_EQ(mode_of(file()), 0600u);
}

// A damaged file fails every operation, reading ones included, with the parse text, and is left as it was.
TEST_F(McpServersFile, DamagedFilesFailEveryOperationAndStayUntouched) {
  // In order: no JSON at all, an object in place of the array, an entry without "enabled", an
  // unknown transport type, a repeated "id" key, and a transport without "type". The repeated key
  // needs a strict reader, since a plain nlohmann parse would keep one of the two values and carry
  // on.
  const char* damaged[] = {
      "",
      "{}",
      R"([{"config": {"id": "a", "name": "A", "transport": {"type": "stdio", "command": "x"}}}])",
      R"([{"config": {"id": "a", "name": "A", "enabled": true, "transport": {"type": "sse", "url": "u"}}}])",
      R"([{"config": {"id": "a", "id": "b", "name": "A", "enabled": true, "transport": {"type": "http", "url": "u"}}}])",
      R"([{"config": {"id": "a", "name": "A", "enabled": true, "transport": {"command": "x"}}}])",
  };
  for (const char* text : damaged) {
    write_file(file(), text);
    // Elements of a braced list are evaluated from left to right, so three reads run first and
    // three changes after them, all on the same damaged text. The file is compared only once all
    // six have run, so a write by any of them would show.
    std::vector<std::string> failures{
        servers::load_all(temp.app).error().message,
        servers::get_profile_enabled_map(temp.app, 1).error().message,
        servers::find(temp.app, "a").error().message,
        servers::upsert_config(temp.app, stdio_server("b")).error().message,
        servers::set_profile_enabled(temp.app, 1, "a", false).error().message,
        servers::remove(temp.app, "a").error().message,
    };
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    for (const auto& failure : failures)
      EXPECT_EQ(failure.rfind("Failed to parse mcp_servers.json: ", 0), 0u) << text << " -> " << failure;
    EXPECT_EQ(read_file(file()), text);
  }
}

TEST_F(McpServersFile, ShortEntriesReadWithDefaultsAndAreWrittenBackWhole) {
  // The first entry leaves out args, env, auto_connect, the tools and the switches, puts "type"
  // after "command", and carries the unknown members "shell" and "extra". The second has a
  // "command" that an http transport does not use.
  write_file(file(), R"([{"config": {"name": "A", "transport": {"command": "npx", "type": "stdio", "shell": 1},
      "id": "a", "enabled": true, "extra": 1}},
    {"config": {"id": "h", "name": "H", "enabled": false, "auto_connect": false,
      "transport": {"type": "http", "url": "http://127.0.0.1:1/mcp", "command": "ignored"}}}])");
  auto entries = servers::load_all(temp.app);
  ASSERT_TRUE(entries) << entries.error().message;
  ASSERT_EQ(entries->size(), 2u);
  // A missing auto_connect reads as true, while a missing "enabled" makes the whole file
  // unreadable, as the damaged cases show.
  EXPECT_TRUE((*entries)[0].config.auto_connect);
  EXPECT_EQ(std::get<Stdio>((*entries)[0].config.transport), (Stdio{"npx", {}, {}, std::nullopt, std::nullopt}));
  EXPECT_EQ(std::get<Http>((*entries)[1].config.transport).url, "http://127.0.0.1:1/mcp");

  // No entry matches, so this changes no setting, but it rewrites the whole file from the entries
  // as read.
  ASSERT_TRUE(servers::set_enabled(temp.app, "none", true));
  // The defaults are now spelled out and the unknown members are gone. Comparing parsed objects
  // ignores key order, so the order is checked on the raw text below.
  EXPECT_EQ(stored()[0], nlohmann::json::parse(R"({"config": {"id": "a", "name": "A",
      "transport": {"type": "stdio", "command": "npx", "args": [], "env": {}, "resolved_command": null,
                    "resolved_args": null},
      "enabled": true, "auto_connect": true}, "cached_tools": [], "per_profile_enabled": {}})"));
  // Keys in the written order: "type" first, the entry's three keys as listed.
  EXPECT_NE(read_file(file()).find("\"transport\": {\n        \"type\": \"stdio\""), std::string::npos);
  // Reading the rewritten file gives the same entries as before the rewrite, so filling in
  // defaults changes no meaning.
  EXPECT_EQ(*servers::load_all(temp.app), *entries);
}

TEST_F(McpServersFile, UpsertReplacesInPlaceKeepingToolsAndSwitchesOrAppends) {
  for (const char* id : {"a", "b", "c"})
    ASSERT_TRUE(servers::upsert_config(temp.app, stdio_server(id)));
  const std::vector<RemoteToolSchema> tools{{"echo", "Echoes", {{"type", "object"}}}};
  ASSERT_TRUE(servers::set_cached_tools(temp.app, "b", tools));
  ASSERT_TRUE(servers::set_profile_enabled(temp.app, 2, "b", false));

  // A fresh config carries neither tools nor switches, so whatever "b" still has after the upsert
  // must come from the stored entry.
  auto renamed = stdio_server("b");
  renamed.name = "Renamed";
  ASSERT_TRUE(servers::upsert_config(temp.app, renamed));
  ASSERT_TRUE(servers::upsert_config(temp.app, stdio_server("d")));
  // "b" keeps its second place although it was replaced, and the new id "d" goes to the end.
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "b", "c", "d"}));
  auto b = *servers::find(temp.app, "b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->config.name, "Renamed");
  EXPECT_EQ(b->cached_tools, tools);
  // Overrides are keyed by the profile number written as decimal text, so profile 2 is stored
  // under "2".
  EXPECT_EQ(b->per_profile_enabled, (std::map<std::string, bool>{{"2", false}}));

  ASSERT_TRUE(servers::remove(temp.app, "b"));
  EXPECT_EQ(ids(), (std::vector<std::string>{"a", "c", "d"}));
}

TEST_F(McpServersFile, EffectiveEnablementPerProfile) {
  ASSERT_TRUE(servers::upsert_config(temp.app, stdio_server("on")));
  ASSERT_TRUE(servers::upsert_config(temp.app, stdio_server("off", false)));
  ASSERT_TRUE(servers::set_profile_enabled(temp.app, 2, "on", false));
  // A negative profile number is accepted and stored as the key "-1".
  ASSERT_TRUE(servers::set_profile_enabled(temp.app, -1, "off", true));
  EXPECT_EQ(stored()[1]["per_profile_enabled"], (nlohmann::json{{"-1", true}}));

  using Map = std::map<std::string, bool>;
  // Profile 1 has no override, so each server shows its global flag. Profile 2 overrides only
  // "on", and profile -1 only "off".
  EXPECT_EQ(*servers::get_profile_enabled_map(temp.app, 1), (Map{{"on", true}, {"off", false}}));
  EXPECT_EQ(*servers::get_profile_enabled_map(temp.app, 2), (Map{{"on", false}, {"off", false}}));
  EXPECT_EQ(*servers::get_profile_enabled_map(temp.app, -1), (Map{{"on", true}, {"off", true}}));
  // The global list ignores the overrides.
  auto global = servers::get_enabled_configs(temp.app);
  ASSERT_EQ(global->size(), 1u);
  EXPECT_EQ(global->front().id, "on");

  // The global switch carries the overrides with it.
  ASSERT_TRUE(servers::set_enabled(temp.app, "on", true));
  // The global flag was already true, so the only visible effect is that profile 2 no longer has
  // "on" switched off. The entry "off" is not touched.
  EXPECT_EQ(*servers::get_profile_enabled_map(temp.app, 2), (Map{{"on", true}, {"off", false}}));

  // Collecting adds to the set it is given: "kept" stays, "on" joins it, and "off" is left out
  // because its value is false.
  std::set<std::string> enabled{"kept"};
  servers::collect_enabled_ids(*servers::get_profile_enabled_map(temp.app, 1), enabled);
  EXPECT_EQ(enabled, (std::set<std::string>{"kept", "on"}));
}

// Changes from many threads at once all survive: each cycle holds the file's lock.
TEST_F(McpServersFile, ConcurrentChangesAreNotLost) {
  ASSERT_TRUE(servers::upsert_config(temp.app, stdio_server("a")));
  std::vector<std::thread> writers;
  // Every thread changes the same entry under a different profile key, so two overlapping
  // read-change-write cycles would leave fewer than 16 keys. The profile number is captured by
  // value because the loop variable moves on while the threads run.
  for (int profile = 0; profile < 16; ++profile)
    writers.emplace_back([&, profile] { ASSERT_TRUE(servers::set_profile_enabled(temp.app, profile, "a", false)); });
  for (auto& writer : writers)
    writer.join();
  EXPECT_EQ(stored()[0]["per_profile_enabled"].size(), 16u);
  // The private mode has to survive the rewrites too, not just the file's creation.
  EXPECT_EQ(mode_of(file()), 0600u);
}

} // namespace
