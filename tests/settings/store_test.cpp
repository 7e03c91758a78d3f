#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "settings/store.hpp"
#include "settings/store_json.hpp"
#include "support/files.hpp"
#include "support/temp_app.hpp"

namespace morvane::user_settings {
namespace {

using test_support::mode_of;
using test_support::names_in;
using test_support::read_file;
using test_support::TempApp;
using test_support::write_file;

TEST(SettingsFolder, IsCreatedPrivateAndFilesArePrivate) {
  TempApp t;
  ::umask(022); // a usual umask: only our own modes keep others out
  ASSERT_TRUE(store::write_json_file(t.app, "preferences.json", nlohmann::json{{"theme", "dark"}}));
  EXPECT_EQ(mode_of(t.settings()), 0700u);
  EXPECT_EQ(mode_of(t.root.path() / "data"), 0700u);
  EXPECT_EQ(mode_of(t.settings() / "preferences.json"), 0600u);
  // Nothing but the target is left behind.
  EXPECT_EQ(names_in(t.settings()), std::vector<std::string>{"preferences.json"});

  // A deeper target through the same write: every folder it makes is private.
  ASSERT_TRUE(store::atomic_write(t.settings() / "profiles" / "7" / "profile.json", "{}"));
  EXPECT_EQ(mode_of(t.settings() / "profiles"), 0700u);
  EXPECT_EQ(mode_of(t.settings() / "profiles" / "7"), 0700u);
  EXPECT_EQ(mode_of(t.settings() / "profiles" / "7" / "profile.json"), 0600u);
}

TEST(SettingsFolder, MissingDataFolderFailsEveryOperation) {
  AppData nowhere{std::nullopt};
  auto read = store::read_json_file<nlohmann::json>(nowhere, "preferences.json");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message.rfind("Failed to get app data dir: ", 0), 0u);
  EXPECT_FALSE(store::delete_settings_file(nowhere, "preferences.json"));
}

TEST(AtomicWrite, TemporaryNamesAreUniqueAndNeverReplaceAStaleFile) {
  TempApp t;
  const auto target = t.settings() / "preferences.json";
  EXPECT_EQ(store::temporary_path(target, 7).filename().string(),
            "preferences.tmp." + std::to_string(::getpid()) + ".7");
  // Left-over files of an earlier process that had our pid sit at the next counter values: the write must skip
  // them, not truncate or rename them.
  constexpr std::uint64_t kStale = 3000;
  for (std::uint64_t n = 0; n < kStale; ++n)
    write_file(store::temporary_path(target, n), "stale");
  ASSERT_TRUE(store::atomic_write(target, "fresh"));
  EXPECT_EQ(read_file(target), "fresh");
  for (std::uint64_t n = 0; n < kStale; ++n)
    ASSERT_EQ(read_file(store::temporary_path(target, n)), "stale") << n;
  EXPECT_EQ(names_in(t.settings()).size(), kStale + 1);
}

TEST(AtomicWrite, FailedRenameKeepsTheTargetAndLeavesNoTemporaryFile) {
  TempApp t;
  const auto target = t.settings() / "preferences.json";
  std::filesystem::create_directories(target / "inside"); // a non-empty folder cannot be replaced by a file
  auto written = store::atomic_write(target, "data");
  ASSERT_FALSE(written);
  EXPECT_TRUE(std::filesystem::is_directory(target));
  EXPECT_EQ(names_in(t.settings()), std::vector<std::string>{"preferences.json"});
}

// Temporary files of writes killed before their rename go at the next start, at any depth of the settings folder;
// those of a running process (this one, the init process) and files only named alike stay.
TEST(AtomicWrite, StaleTemporaryFilesOfEndedProcessesAreRemoved) {
  TempApp t;
  const pid_t child = ::fork();
  if (child == 0)
    ::_exit(0);
  ASSERT_GT(child, 0);
  ::waitpid(child, nullptr, 0);
  const std::string ended = std::to_string(child);
  const std::vector<std::filesystem::path> stale = {t.settings() / ("preferences.tmp." + ended + ".3"),
                                                    t.settings() / ("credentials.tmp." + ended + ".0"),
                                                    t.settings() / "profiles" / "7" / ("profile.tmp." + ended + ".12")};
  const std::vector<std::filesystem::path> kept = {
      store::temporary_path(t.settings() / "preferences.json", 5), t.settings() / "mcp_servers.tmp.1.2",
      t.settings() / "notes.tmp.txt", t.settings() / ("odd.tmp." + ended + ".x"), t.settings() / "preferences.json"};
  for (const auto& path : stale)
    write_file(path, "half");
  for (const auto& path : kept)
    write_file(path, "keep");
  EXPECT_EQ(store::remove_stale_temporaries(t.settings()), stale.size());
  for (const auto& path : stale)
    EXPECT_FALSE(std::filesystem::exists(path)) << path;
  for (const auto& path : kept)
    EXPECT_TRUE(std::filesystem::exists(path)) << path;
}

TEST(JsonFiles, ReadWriteAndDelete) {
  TempApp t;
  // Missing: not set, and reading creates nothing but the folder.
  auto missing = store::read_json_file<nlohmann::json>(t.app, "mcp_servers.json");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_FALSE(std::filesystem::exists(t.settings() / "mcp_servers.json"));

  write_file(t.settings() / "preferences.json", "{");
  auto broken = store::read_json_file<nlohmann::json>(t.app, "preferences.json");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message.rfind("Failed to parse preferences.json: ", 0), 0u) << broken.error().message;

  nlohmann::json value = {{"b", {1, 2}}, {"a", {{"x", nullptr}}}};
  ASSERT_TRUE(store::write_json_file(t.app, "preferences.json", value));
  EXPECT_EQ(read_file(t.settings() / "preferences.json"),
            "{\n  \"a\": {\n    \"x\": null\n  },\n  \"b\": [\n    1,\n    2\n  ]\n}");
  auto back = store::read_json_file<nlohmann::json>(t.app, "preferences.json");
  ASSERT_TRUE(back && *back);
  EXPECT_EQ(**back, value);

  ASSERT_TRUE(store::delete_settings_file(t.app, "preferences.json"));
  EXPECT_FALSE(std::filesystem::exists(t.settings() / "preferences.json"));
  EXPECT_TRUE(store::delete_settings_file(t.app, "preferences.json"));
}

TEST(JsonFiles, DeletedSettingsFolderIsRecreatedByTheNextWrite) {
  TempApp t;
  ASSERT_TRUE(store::write_json_file(t.app, "preferences.json", nlohmann::json::object()));
  std::filesystem::remove_all(t.settings());
  // The folder lookup sees nothing there and makes it anew; so does the write's own parent step.
  ASSERT_TRUE(store::write_json_file(t.app, "preferences.json", nlohmann::json{{"k", 1}}));
  EXPECT_EQ(mode_of(t.settings()), 0700u);
}

} // namespace
} // namespace morvane::user_settings
