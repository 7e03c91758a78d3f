// The parts set-up starts on behalf of other folders: the connectivity monitor, the settings-folder watcher and
// the remote-access port preference.
#include <algorithm>
#include <fstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "app_harness.hpp"
#include "remote/auto_start.hpp"
#include "semantic/settings_watcher.hpp"
#include "system/connectivity.hpp"

namespace morvane::app::testing {
namespace {

using commands::connectivity::ProbeTarget;
using nlohmann::json;

// A TCP listener on 127.0.0.1 with a port of the system's choosing.
class Listener {
public:
  // Nothing here calls accept: once listen succeeds, the kernel completes incoming handshakes from
  // the backlog, which is enough for a client that only needs its connect to succeed.
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zero-filling leaves sin_port at 0, which asks bind for a free port; getsockname then
    // overwrites the struct with the port actually given.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { close(); }
  // May be called more than once: resetting fd_ to -1 turns the destructor's later call into a
  // no-op, so a descriptor number reused in the meantime is not closed by mistake. port_ keeps its
  // value.
  void close() {
    if (fd_ >= 0)
      ::close(fd_);
    fd_ = -1;
  }
  std::uint16_t port() const { return port_; }

private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST(ConnectivityTargets, ParseHostPortListsAndDropBadEntries) {
  using commands::connectivity::parse_targets;
  EXPECT_EQ(parse_targets("127.0.0.1:9"), (std::vector<ProbeTarget>{{"127.0.0.1", 9}}));
  // Spaces around entries are dropped, and the brackets that separate an IPv6 address from its
  // port are not part of the host.
  EXPECT_EQ(parse_targets(" 127.0.0.1:9 , [::1]:53,localhost:80"),
            (std::vector<ProbeTarget>{{"127.0.0.1", 9}, {"::1", 53}, {"localhost", 80}}));
  EXPECT_EQ(parse_targets(""), std::vector<ProbeTarget>{});
  // In turn: no port, port 0, a port above 65535, no host, IPv6 without brackets, no colon after
  // the bracket, and a port that is not a number. The valid entry comes last to show that bad ones
  // are skipped rather than ending the parse.
  EXPECT_EQ(parse_targets("127.0.0.1,127.0.0.1:0,127.0.0.1:65536,:53,::1:53,[::1]53,127.0.0.1:x,127.0.0.1:7"),
            (std::vector<ProbeTarget>{{"127.0.0.1", 7}}));
}

TEST(ConnectivityTargets, TheEnvironmentVariableReplacesThePublicDefaultsEvenWhenEmpty) {
  const char* saved = std::getenv(commands::connectivity::kTargetsVariable);
  // Copied because setenv may invalidate the pointer from getenv; afterwards saved is only tested
  // for null, which tells an unset variable from an empty one.
  std::string kept = saved ? saved : "";
  setenv(commands::connectivity::kTargetsVariable, "", 1);
  EXPECT_TRUE(commands::connectivity::probe_targets().empty());
  setenv(commands::connectivity::kTargetsVariable, "127.0.0.1:1234", 1);
  EXPECT_EQ(commands::connectivity::probe_targets(), (std::vector<ProbeTarget>{{"127.0.0.1", 1234}}));
  if (saved)
    setenv(commands::connectivity::kTargetsVariable, kept.c_str(), 1);
  else
    unsetenv(commands::connectivity::kTargetsVariable);
}

TEST(ConnectivityProbe, OnlineWhenOneTargetInOrderAccepts) {
  Listener open;
  // Both listeners are open together, so their ports must differ; closing this one then leaves a
  // port where connecting is refused.
  Listener closed;
  auto refused = closed.port();
  closed.close();
  auto timeout = std::chrono::milliseconds(3000);
  EXPECT_TRUE(commands::connectivity::probe_once({{"127.0.0.1", open.port()}}, timeout, never_cancelled()));
  EXPECT_FALSE(commands::connectivity::probe_once({{"127.0.0.1", refused}}, timeout, never_cancelled()));
  // The refusing target comes first, so the result depends on the probe going on to the next one.
  EXPECT_TRUE(commands::connectivity::probe_once({{"127.0.0.1", refused}, {"127.0.0.1", open.port()}}, timeout,
                                                 never_cancelled()));
  // With no targets nothing can accept, so the answer is offline.
  EXPECT_FALSE(commands::connectivity::probe_once({}, timeout, never_cancelled()));
}

class MonitorTest : public AppTest {};

TEST_F(MonitorTest, AChangeOfTheFlagIsStoredAndEmittedOnce) {
  // set-up starts the monitor with the targets of the environment: a closed loopback port.
  AppHarness app;
  app.start();
  auto& state = app.handle().state<commands::connectivity::ConnectivityState>();
  EXPECT_TRUE(eventually([&] { return !state.is_online(); }, std::chrono::seconds(15)));
  // The flag and the event are waited for separately, as the event may arrive after the flag has
  // changed.
  EXPECT_TRUE(eventually([&] { return app.events("connectivity-changed").size() == 1; }));
  EXPECT_EQ(app.events("connectivity-changed"), (std::vector<json>{json{{"online", false}}}));
}

TEST(SettingsChangeNames, AreRelativeToTheFolderWithoutTemporaryFiles) {
  using watcher::settings_change_name;
  const std::string prefix = "/data/user_settings";
  EXPECT_EQ(settings_change_name(prefix, "/data/user_settings/preferences.json"), "preferences.json");
  EXPECT_EQ(settings_change_name(prefix, "/data/user_settings/profiles/3/profile.json"), "profiles/3/profile.json");
  // The folder itself, with or without a trailing slash, has no relative name to report.
  EXPECT_EQ(settings_change_name(prefix, "/data/user_settings"), std::nullopt);
  EXPECT_EQ(settings_change_name(prefix, "/data/user_settings/"), std::nullopt);
  EXPECT_EQ(settings_change_name(prefix, "/data/user_settings/index.tmp"), std::nullopt);
  // The store's own temporary names ("<stem>.tmp.<pid>.<n>") are passed over too; a name merely holding ".tmp." is not.
  EXPECT_EQ(settings_change_name(prefix, "/data/user_settings/preferences.tmp.12.3"), std::nullopt);
  EXPECT_EQ(settings_change_name(prefix, "/data/user_settings/profiles/3/profile.tmp.4242.12"), std::nullopt);
  // Here ".tmp." is followed by "v1.json" and not by two numbers such as "12.3", so the file
  // counts as a real one.
  EXPECT_EQ(settings_change_name(prefix, "/data/user_settings/notes.tmp.v1.json"), "notes.tmp.v1.json");
  EXPECT_EQ(settings_change_name(prefix, "/data/user_settings/.preferences.json.lock"), std::nullopt);
  // A path outside the folder is reduced to its file name.
  EXPECT_EQ(settings_change_name(prefix, "/elsewhere/mcp_servers.json"), "mcp_servers.json");
  // The byte 0xff is not valid UTF-8 and becomes U+FFFD (EF BF BD); nlohmann::json by default
  // throws when it serialises a string with invalid UTF-8.
  EXPECT_EQ(settings_change_name(prefix, "/data/user_settings/bad\xff.json"), "bad\xEF\xBF\xBD.json");
}

class SettingsWatcherTest : public AppTest {};

TEST_F(SettingsWatcherTest, ReportsEachChangedFileOncePerBatchAndFollowsNewFolders) {
  AppHarness app;
  app.start();
  auto reports_of = [&](const std::string& file) {
    auto events = app.events("user-settings-changed");
    return std::count(events.begin(), events.end(), json{{"file", file}});
  };
  // Five changes of one file, back to back through one descriptor so that they fall in one batch however busy the
  // machine is.
  {
    std::ofstream out(settings_folder() / "preferences.json", std::ios::binary | std::ios::trunc);
    // Flushing each line makes five separate writes; without it the stream could merge them into
    // one when it closes.
    for (int i = 0; i < 5; ++i)
      out << "{\"n\": " << i << "}\n" << std::flush;
  }
  ASSERT_TRUE(eventually([&] { return reports_of("preferences.json") > 0; }));
  // A later batch comes after every report of the earlier one.
  write_text(settings_folder() / "later.json", "{}");
  ASSERT_TRUE(eventually([&] { return reports_of("later.json") > 0; }));
  // Counted only now, because a duplicate could still have been on its way when the first report
  // was seen.
  EXPECT_EQ(reports_of("preferences.json"), 1);

  // A file written at once into a folder just made is reported, though the folder was not watched yet.
  write_text(settings_folder() / "profiles" / "4" / "profile.json", "{}");
  write_text(settings_folder() / "scratch.tmp", "x");
  EXPECT_TRUE(eventually([&] {
    for (const auto& event : app.events("user-settings-changed")) {
      if (event == json{{"file", "profiles/4/profile.json"}})
        return true;
    }
    return false;
  }));
  // An event that should not come cannot be waited for, so this looks through what has arrived by
  // the time the profile's report is in.
  for (const auto& event : app.events("user-settings-changed"))
    EXPECT_NE(event, (json{{"file", "scratch.tmp"}}));
}

TEST(RemoteServerPort, ComesFromANumberOrDecimalText) {
  using commands::remote_server::port_from_preference;
  EXPECT_EQ(port_from_preference(json(9000)), 9000);
  EXPECT_EQ(port_from_preference(json("9000")), 9000);
  EXPECT_EQ(port_from_preference(json("+9000")), 9000);
  // Text may carry a leading plus but no minus, space or trailing letter. The numbers miss the
  // range 1 to 65535 or, like 80.5, are not whole; null, booleans and arrays give no port either.
  for (const json& unusable : {json(0), json(65536), json(-1), json(80.5), json(""), json("+"), json(" 80"),
                               json("80a"), json("-80"), json(nullptr), json(true), json::array({80})}) {
    EXPECT_EQ(port_from_preference(unusable), std::nullopt) << unusable;
  }
}

} // namespace
} // namespace morvane::app::testing
