// The executor pool and the routing by workspace path, with remote profiles pointing at a real sshd.

#include <chrono>
#include <string>
#include <thread>

#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "settings/workspace_profiles.hpp"
#include "support/captured_log.hpp"
#include "support/scoped_env.hpp"
#include "support/sshd_server.hpp"
#include "support/temp_app.hpp"
#include "workspace/pool.hpp"
#include "workspace/remote_executor.hpp"
#include "workspace/remote_router.hpp"

namespace {

namespace profiles = morvane::user_settings::workspace_profiles;
namespace router = morvane::commands::remote_router;
using morvane::never_cancelled;
using morvane::test_support::CapturedLog;
using morvane::test_support::ScopedEnv;
using morvane::test_support::SshServer;
using morvane::test_support::TempApp;
using morvane::workspace_executor::ExecutorPool;
using morvane::workspace_executor::RemoteExecutor;
using morvane::workspace_executor::RemoteProfile;

TEST(RemoteSettingsOf, FillsTheDefaults) {
  // A failure text that is not empty means that an error is expected; the fields after it are then
  // left unused.
  struct Case {
    RemoteProfile profile;
    std::string failure;
    std::uint16_t port = 0;
    std::string method, working_dir;
    std::size_t permits = 0;
  };
  // Sets just the type, the host and the user. Whatever a case leaves out has to come from the
  // defaults.
  auto profile = [](std::optional<std::string> host, std::optional<std::string> user) {
    RemoteProfile p;
    p.profile_type = "remote";
    p.host = std::move(host);
    p.user = std::move(user);
    return p;
  };
  RemoteProfile full = profile("h", "dev");
  full.port = 2200;
  full.auth_method = "password";
  full.working_dir = "/srv/app";
  full.max_channels = 3;
  // Zero channels would let nothing run, so it counts as unset and gives the default of 10.
  RemoteProfile zero = profile("h", "dev");
  zero.max_channels = 0;
  // Left for the connection to make the home folder.
  RemoteProfile empty = profile("h", "dev");
  empty.working_dir = "";
  // A relative folder is not joined to a guessed home folder: the setting comes out empty, the
  // same as for a folder stored as empty.
  RemoteProfile relative = profile("h", "dev");
  relative.working_dir = "relative/dir";
  // Without a stored folder the guess depends on the user: "/root" for root and "/home/dev" for
  // dev.
  const Case cases[] = {
      {profile(std::nullopt, "dev"), "Remote profile missing host"},
      {profile("h", std::nullopt), "Remote profile missing user"},
      {profile("h", "root"), "", 22, "key", "/root", 10},
      {profile("h", "dev"), "", 22, "key", "/home/dev", 10},
      {zero, "", 22, "key", "/home/dev", 10},
      {full, "", 2200, "password", "/srv/app", 3},
      {empty, "", 22, "key", "", 10},
      {relative, "", 22, "key", "", 10},
  };
  for (const auto& c : cases) {
    auto settings = morvane::workspace_executor::remote_settings_of(c.profile);
    if (!c.failure.empty()) {
      ASSERT_FALSE(settings.has_value());
      EXPECT_EQ(settings.error().message, c.failure);
      continue;
    }
    ASSERT_TRUE(settings.has_value());
    EXPECT_EQ(settings->port, c.port);
    EXPECT_EQ(settings->auth_method, c.method);
    EXPECT_EQ(settings->working_dir, c.working_dir);
    // The number of channels is read from an executor built on the settings, so the test covers
    // the value really in use.
    EXPECT_EQ(RemoteExecutor(*settings).channel_permits(), c.permits);
  }
}

// Every test gets a server, a HOME and an app of its own, so the login counts start at zero. The
// server is declared first because HOME is set from it, and it is destroyed last, after whatever
// may still use it.
class PoolTest : public ::testing::Test {
protected:
  // The options are there for derived fixtures that need the server to behave differently.
  explicit PoolTest(SshServer::Options options = {}) : server(std::move(options)) {}

  SshServer server;
  ScopedEnv home{"HOME", server.home().c_str()};
  TempApp app;

  // Stores a profile that points at the test's server and returns its id. A failed insert is
  // recorded as a test failure and gives 0. With with_host false the host stays unset, which makes
  // connecting fail before any network use.
  std::int32_t add_profile(const std::string& path, const std::string& type, bool with_host = true) {
    profiles::WorkspaceProfile profile;
    profile.path = path;
    profile.name = "p";
    profile.type = type;
    if (with_host)
      profile.remote_host = "127.0.0.1";
    profile.remote_port = server.port();
    profile.remote_user = server.user();
    profile.remote_working_dir = server.workspace().string();
    auto id = profiles::insert_profile(app.app, profile);
    EXPECT_TRUE(id.has_value());
    return id.value_or(0);
  }
  // Counts the logins that the server itself has logged, so a reused connection can be told from a
  // second one.
  int logins() const { return server.log_count("Accepted publickey"); }
  // sshd writes a disconnect line once it has read the message.
  bool wait_for_log(const std::string& text, int count) const {
    // Looks up to 150 times, 20 ms apart, which is about three seconds. The count is read once
    // more after the loop, so a line that comes during the last pause is not missed.
    for (int i = 0; i < 150 && server.log_count(text) < count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return server.log_count(text) >= count;
  }
};

TEST_F(PoolTest, RoutingConnectsOnceProbesTheSystemAndCloses) {
  // Taken before the first connection, so that anything the pool logs while connecting is caught.
  auto& log = CapturedLog::of("app_lib::workspace_executor::pool");
  ExecutorPool pool;
  auto id = add_profile("/projects/remote-app", "remote");
  add_profile("/projects/local-app", "local");

  // The slash at the end is not part of the stored path, yet the profile must be found, and the
  // call without the slash must then get the same executor.
  auto first = router::executor_for_path(app.app, pool, "/projects/remote-app/", never_cancelled());
  ASSERT_TRUE(first.has_value()) << first.error().message;
  ASSERT_TRUE(*first);
  EXPECT_TRUE((*first)->is_remote());
  auto second = router::executor_for_path(app.app, pool, "/projects/remote-app", never_cancelled());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->get(), first->get());
  EXPECT_EQ(logins(), 1);
  // add_profile leaves remote_os unset, so "linux" can come only from the probe made while
  // connecting.
  EXPECT_EQ(profiles::find_profile(app.app, id).value()->remote_os, "linux");
  EXPECT_EQ(morvane::workspace_executor::remote_executors().snapshot().size(), 1u);
  EXPECT_EQ(log.lines(), std::vector<std::string>{}); // a quiet host's shell is not named

  // A local profile, an unknown path and a folder below a remote one each give a success that
  // holds no executor. Callers have to test both: an error means that the lookup or the connection
  // failed, a null that the path is not remote.
  for (const char* other : {"/projects/local-app", "/projects/nowhere", "/projects/remote-app/sub"}) {
    auto none = router::executor_for_path(app.app, pool, other, never_cancelled());
    ASSERT_TRUE(none.has_value()) << other;
    EXPECT_FALSE(*none) << other;
  }

  // Updating the profile invalidates its executor: closed now, a new one on the next call.
  pool.invalidate(id);
  EXPECT_TRUE(wait_for_log("11: closing", 1)) << server.log();
  auto third = router::executor_for_path(app.app, pool, "/projects/remote-app", never_cancelled());
  ASSERT_TRUE(third.has_value());
  // The first executor is still held by this test, so its address can't have been given to the new
  // one and comparing the pointers is meaningful.
  EXPECT_NE(third->get(), first->get());
  EXPECT_EQ(logins(), 2);

  // Empties the pool's cache and closes what was in it; the list of remote executors, kept apart
  // from the pool, must be empty afterwards too.
  morvane::workspace_executor::pool::close_all(pool);
  EXPECT_TRUE(wait_for_log("11: closing", 2)) << server.log();
  EXPECT_FALSE(pool.get_cached(id));
  EXPECT_TRUE(morvane::workspace_executor::remote_executors().snapshot().empty());
  // A closed executor still works for whoever holds it: it connects again.
  EXPECT_TRUE((*third)->ping(never_cancelled()).has_value());
  EXPECT_EQ(logins(), 3);
}

// A profile stored with an empty or relative working folder works in the remote user's home folder and is confined
// to it: "etc/hostname" is a file of the home folder, never the server's /etc/hostname.
TEST_F(PoolTest, AnEmptyOrRelativeWorkingFolderIsTheRemoteHomeFolder) {
  // Taken from the user database and not from HOME, which the fixture has pointed at the server's
  // own folder.
  const std::string home_folder = ::getpwuid(::getuid())->pw_dir;
  for (const char* stored : {"", "relative/dir"}) {
    ExecutorPool pool;
    profiles::WorkspaceProfile profile;
    // Both rounds store into the same app, so each needs a path of its own. An empty string starts
    // with its zero byte, which makes the test false and picks "empty".
    profile.path = std::string("/projects/") + (*stored ? "relative" : "empty");
    profile.name = "p";
    profile.type = "remote";
    profile.remote_host = "127.0.0.1";
    profile.remote_port = server.port();
    profile.remote_user = server.user();
    profile.remote_working_dir = stored;
    ASSERT_TRUE(profiles::insert_profile(app.app, profile));
    auto executor = router::executor_for_path(app.app, pool, profile.path, never_cancelled());
    ASSERT_TRUE(executor.has_value()) << executor.error().message;
    // settings() and resolve_path() belong to the remote type, so the general executor has to be
    // cast first.
    auto* remote = morvane::workspace_executor::executor_cast<RemoteExecutor>(**executor);
    ASSERT_NE(remote, nullptr);
    // The settings held an empty folder until the connection was made. Reading the home folder
    // here shows that the answer was stored back into the executor.
    EXPECT_EQ(remote->settings().working_dir, home_folder) << stored;
    EXPECT_EQ(remote->resolve_path("etc/hostname").value_or("?"), home_folder + "/etc/hostname") << stored;
    // An absolute path outside the home folder is refused, even though that file may well exist on
    // the server.
    EXPECT_FALSE(remote->resolve_path("/etc/hostname")) << stored;
    morvane::workspace_executor::pool::close_all(pool);
  }
}

// A local profile's executor is a local one on its own folder, cached like a remote one and connecting nowhere.
TEST_F(PoolTest, ALocalProfileGetsACachedLocalExecutor) {
  ExecutorPool pool;
  RemoteProfile local;
  // This profile is never stored in the app. The id only has to be the same in both calls, since
  // the pool caches by it.
  local.id = 7;
  local.path = server.workspace().string();
  local.profile_type = "local";
  auto first = pool.get_or_connect(app.app, local, never_cancelled());
  ASSERT_TRUE(first.has_value()) << first.error().message;
  EXPECT_FALSE((*first)->is_remote());
  // "." is resolved against the profile's path, so this shows that the executor really works in
  // that folder.
  auto listed = (*first)->exists(".", never_cancelled());
  ASSERT_TRUE(listed.has_value()) << listed.error().message;
  EXPECT_TRUE(*listed);
  auto second = pool.get_or_connect(app.app, local, never_cancelled());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->get(), first->get());
  EXPECT_EQ(logins(), 0);
  morvane::workspace_executor::pool::close_all(pool);
  EXPECT_FALSE(pool.get_cached(7));
}

TEST_F(PoolTest, FailuresCacheNothing) {
  ExecutorPool pool;
  add_profile("/projects/hostless", "remote", false);
  // Asked twice, so that a failure kept by the pool would show as a different answer the second
  // time.
  for (int i = 0; i < 2; ++i) {
    auto failed = router::executor_for_path(app.app, pool, "/projects/hostless", never_cancelled());
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, "Remote profile missing host");
  }
  auto id = add_profile("/projects/down", "remote");
  // The profile is stored while the server runs, because it needs the server's port, and the
  // server is stopped just before the first connection.
  server.stop();
  auto down = router::executor_for_path(app.app, pool, "/projects/down", never_cancelled());
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().message, "SSH connection failed. Check host, port, and network connectivity.");
  EXPECT_FALSE(pool.get_cached(id));
  // The profile is unchanged and keeps the old port, so this works only if the server comes back
  // on the same one. A failure that had been cached would now hide the working server.
  server.start();
  auto up = router::executor_for_path(app.app, pool, "/projects/down", never_cancelled());
  ASSERT_TRUE(up.has_value()) << up.error().message;
  EXPECT_TRUE(*up);
  morvane::workspace_executor::pool::close_all(pool);
}

// A host whose shell prints at start-up is named once, at the profile's first connection, with the text it prints;
// the connection's own probes (the home folder, the system) read past it.
class ChattyPool : public PoolTest {
protected:
  // The script is handed over while the base class is built, because the server is already made by
  // then and could not be given it afterwards.
  ChattyPool() : PoolTest(SshServer::Options{.startup_script = morvane::test_support::kChattyStartupScript}) {}
};

TEST_F(ChattyPool, TheFirstConnectionNamesTheHostsStartUpText) {
  auto& log = CapturedLog::of("app_lib::workspace_executor::pool");
  ExecutorPool pool;
  profiles::WorkspaceProfile profile;
  profile.path = "/projects/chatty";
  profile.name = "chatty";
  profile.type = "remote";
  profile.remote_host = "127.0.0.1";
  profile.remote_port = server.port();
  profile.remote_user = server.user();
  // An empty folder makes the connection ask the host for the home folder, so that probe too has
  // to get past the start-up text.
  profile.remote_working_dir = "";
  const auto id = profiles::insert_profile(app.app, profile).value_or(0);
  // The second round gets the cached executor, so the warning checked below must still be there
  // just once.
  for (int use = 0; use < 2; ++use) {
    auto executor = router::executor_for_path(app.app, pool, "/projects/chatty", never_cancelled());
    ASSERT_TRUE(executor.has_value()) << executor.error().message;
    ASSERT_TRUE(*executor);
    auto* remote = morvane::workspace_executor::executor_cast<RemoteExecutor>(**executor);
    ASSERT_NE(remote, nullptr);
    // The exact path must come out. A single word of the start-up text left in the answer would
    // make it differ.
    EXPECT_EQ(remote->settings().working_dir, ::getpwuid(::getuid())->pw_dir);
  }
  EXPECT_EQ(profiles::find_profile(app.app, id).value()->remote_os, "linux");
  // The whole log is compared, so a second warning or any other line fails the test. The start-up
  // text is printed on several lines and appears here as one, joined with spaces.
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "WARN [ssh] the host's shell prints text at start-up: Welcome to the test host load "
                             "average: 0.42 no line end bash: warning: setlocale: LC_ALL: cannot change locale; it is "
                             "left out of every answer"});
  morvane::workspace_executor::pool::close_all(pool);
}

} // namespace
