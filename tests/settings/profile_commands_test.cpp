/*
 * Runs the commands that add, update, delete and list workspace profiles against an application in
 * a temporary folder, then reads the store back to see what was kept. Services supplies the
 * callbacks the commands need and records the MCP switches they set and the profile ids whose
 * executors they invalidate. The tests compare those records as a whole, so an extra or missing
 * call shows up too. Tests that depend on the check of local paths set HOME first, because that
 * check compares the path with the home folder.
 */
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "settings/profile_commands.hpp"
#include "settings/workspace_profiles.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_app.hpp"

namespace morvane::commands::semantic {
namespace {

using test_support::ScopedEnv;
using test_support::TempApp;

// The MCP server list and executor pool of the higher layers, kept in memory.
struct Services {
  // The second flag marks a child-process server, the third whether the server is switched on. A
  // local profile takes the third flag as it stands, while a remote one also turns child-process
  // servers off: "files" ends up true for profile 1 and false for profile 2.
  std::vector<McpServerSwitch> servers = {{"files", true, true}, {"web", false, true}, {"off", false, false}};
  std::map<std::pair<std::int32_t, std::string>, bool> switches;
  std::vector<std::int32_t> invalidated;
  std::mutex mutex;

  // The callbacks capture this, so the Services object must outlive whatever bind() returns. The
  // two that write take the mutex, since one test adds profiles from eight threads at once;
  // servers is only read.
  ProfileCommandServices bind() {
    return {[this](std::int32_t id) {
              std::lock_guard guard(mutex);
              invalidated.push_back(id);
            },
            [this]() -> Result<std::vector<McpServerSwitch>> { return servers; },
            [this](std::int32_t id, const std::string& server, bool on) -> Result<void> {
              std::lock_guard guard(mutex);
              switches[{id, server}] = on;
              return {};
            }};
  }
};

ProfileArgs args(std::string path, std::string name) {
  ProfileArgs a;
  a.path = std::move(path);
  a.name = std::move(name);
  return a;
}

TEST(ProfileCommands, AddStoresOnceAndSetsMcpSwitchesByType) {
  ScopedEnv home("HOME", "/home/tester/me");
  TempApp t;
  Services s;
  // Blanks around the path and the slash at its end are dropped before it is stored.
  auto first = add_workspace_profile(t.app, args(" /work/game/ ", "Game"), s.bind());
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(*first, 1);
  // The same path again, written differently: the first profile's id, nothing stored.
  auto again = args("/work/game//", "Other name");
  // A different name and port do not make a new profile; the path alone gives the match here.
  again.remote_port = 2;
  EXPECT_EQ(*add_workspace_profile(t.app, again, s.bind()), 1);
  auto stored = get_workspace_profiles(t.app);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].path, "/work/game");
  EXPECT_EQ((*stored)[0].name, "Game");

  auto remote = args("/", "Box"); // a remote path is not checked
  remote.profile_type = "remote";
  remote.remote_host = "127.0.0.1";
  ASSERT_EQ(*add_workspace_profile(t.app, remote, s.bind()), 2);

  using Key = std::pair<std::int32_t, std::string>;
  EXPECT_EQ(s.switches, (std::map<Key, bool>{{{1, "files"}, true},
                                             {{1, "web"}, true},
                                             {{1, "off"}, false},
                                             {{2, "files"}, false},
                                             {{2, "web"}, true},
                                             {{2, "off"}, false}}));

  // The path equals HOME as set above. Searching backwards from position 0 can match only at the
  // start, so this compares the beginning of the message.
  auto refused = add_workspace_profile(t.app, args("/home/tester/me", "Home"), s.bind());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message.rfind("Cannot use your home directory", 0), 0u);
}

// An SSH workspace's folder confines every path of its tools: one that is empty or relative is refused, by an add
// and an update alike, and nothing is stored.
TEST(ProfileCommands, ARemoteWorkingFolderMustBeAbsolute) {
  TempApp t;
  Services s;
  auto remote = args("/srv/box", "Box");
  remote.profile_type = "remote";
  remote.remote_host = "127.0.0.1";
  remote.remote_working_dir = "/srv/box";
  ASSERT_EQ(*add_workspace_profile(t.app, remote, s.bind()), 1);
  // The last folder would be absolute but for its leading blank: unlike the profile's path, this
  // field is not trimmed before the check.
  for (const char* folder : {"", "relative/dir", " /srv/box"}) {
    auto bad = remote;
    bad.path = "/srv/other";
    bad.remote_working_dir = folder;
    auto added = add_workspace_profile(t.app, bad, s.bind());
    ASSERT_FALSE(added) << folder;
    EXPECT_EQ(added.error().message, "The working folder must be an absolute path.");
    auto updated = update_workspace_profile(t.app, 1, bad, s.bind());
    ASSERT_FALSE(updated) << folder;
    EXPECT_EQ(updated.error().message, "The working folder must be an absolute path.");
  }
  auto stored = get_workspace_profiles(t.app);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].remote_working_dir, "/srv/box");
}

TEST(ProfileCommands, UpdateReplacesUserFieldsAndKeepsRecordedOnes) {
  ScopedEnv home("HOME", "/home/tester/me");
  TempApp t;
  Services s;
  auto remote = args("/srv/app", "App");
  remote.profile_type = "remote";
  remote.remote_port = 2222;
  remote.remote_user = "deploy";
  ASSERT_EQ(*add_workspace_profile(t.app, remote, s.bind()), 1);
  // These two fields are written straight through the store, so the update has recorded values to
  // keep that its arguments do not carry.
  ASSERT_TRUE(user_settings::workspace_profiles::patch_profile(t.app, 1, [](WorkspaceProfile& p) {
    p.remote_os = "linux";
    p.remote_key_fingerprint = "SHA256:abc";
  }));
  // Forgets the switches set by the add, so that the map compared below holds only what the update
  // wrote.
  s.switches.clear();

  // Port and user are left out on purpose: the update must clear 2222 and "deploy" instead of
  // merging them in.
  auto changed = args("/srv/app2/", "App 2");
  changed.profile_type = "remote";
  ASSERT_TRUE(update_workspace_profile(t.app, 1, changed, s.bind()));
  auto profile = user_settings::workspace_profiles::find_profile(t.app, 1)->value();
  EXPECT_EQ(profile.path, "/srv/app2");
  EXPECT_EQ(profile.remote_port, std::nullopt);
  EXPECT_EQ(profile.remote_user, std::nullopt);
  EXPECT_EQ(profile.remote_os, "linux");
  EXPECT_EQ(profile.remote_key_fingerprint, "SHA256:abc");
  // The single entry comes from the update; adding the profile invalidates nothing.
  EXPECT_EQ(s.invalidated, std::vector<std::int32_t>{1});
  // Only child-process servers are switched off; network servers keep their switch.
  using Key = std::pair<std::int32_t, std::string>;
  EXPECT_EQ(s.switches, (std::map<Key, bool>{{{1, "files"}, false}}));

  // Leaving the type out makes it local, and then the path is checked.
  auto refused = update_workspace_profile(t.app, 1, args("/srv", "App"), s.bind());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message.rfind("Path '/srv' is too broad", 0), 0u);
  // "/srv/x" is two folders deep and passes the path check, so the error comes from the unknown
  // id.
  auto missing = update_workspace_profile(t.app, 7, args("/srv/x", "X"), s.bind());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Workspace profile 7 not found");
}

TEST(ProfileCommands, DeleteDropsTheProfileAndItsExecutorAndConcurrentAddsOfOnePathStoreOne) {
  ScopedEnv home("HOME", "/home/tester/me");
  TempApp t;
  Services s;
  std::vector<std::thread> threads;
  // Sized before the threads start, so each one writes its own element and the vector never
  // reallocates under them.
  std::vector<std::int32_t> ids(8);
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { ids[i] = add_workspace_profile(t.app, args("/work/one", "One"), s.bind()).value(); });
  for (auto& thread : threads)
    thread.join();
  // One thread stores the profile and the other seven get its id back, which holds only if looking
  // up the path and inserting happen as one step.
  EXPECT_EQ(ids, std::vector<std::int32_t>(8, 1));
  EXPECT_EQ(get_workspace_profiles(t.app)->size(), 1u);

  ASSERT_TRUE(delete_workspace_profile(t.app, 1, s.bind()));
  EXPECT_TRUE(get_workspace_profiles(t.app)->empty());
  EXPECT_EQ(s.invalidated, std::vector<std::int32_t>{1});
  // A new profile never takes the deleted one's id.
  EXPECT_EQ(*add_workspace_profile(t.app, args("/work/two", "Two"), s.bind()), 2);
}

} // namespace
} // namespace morvane::commands::semantic
