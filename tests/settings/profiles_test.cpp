/*
 * Exercises the store that keeps workspace profiles on disk, and the check that decides which
 * local folders may become a workspace. The store has an index.json, a last_id counter and one
 * folder per profile holding its profile.json; the tests change or damage these files directly and
 * then see what loading and inserting make of them. Older single-file data is carried over on the
 * first load that finds no profiles folder. The path check is a table of inputs with their exact
 * messages, run with a fixed HOME and with symbolic links made for the purpose.
 */
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "settings/workspace_profiles.hpp"
#include "support/captured_log.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_app.hpp"
#include "support/temp_folder.hpp"

namespace morvane::user_settings::workspace_profiles {
namespace {

using test_support::CapturedLog;
using test_support::mode_of;
using test_support::names_in;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::TempApp;
using test_support::write_file;

// An id of 0 asks insert_profile to assign the next free one; any other id used here is stored as
// given.
WorkspaceProfile local(std::string path, std::string name, std::int32_t id = 0) {
  WorkspaceProfile profile;
  profile.id = id;
  profile.path = std::move(path);
  profile.name = std::move(name);
  return profile;
}

// Keeps the order in which the store lists the profiles, so tests that compare the result directly
// also check that order.
std::vector<std::int32_t> ids_of(const AppData& app) {
  std::vector<std::int32_t> ids;
  auto all = load_all_profiles(app);
  EXPECT_TRUE(all);
  for (const auto& profile : *all)
    ids.push_back(profile.id);
  return ids;
}

TEST(ProfileStore, FirstStartCreatesNothingUntilTheFirstInsert) {
  TempApp t;
  // Reading must work without a profiles folder and must not create one; an absent profile is an
  // empty optional, not an error.
  EXPECT_TRUE(load_all_profiles(t.app)->empty());
  EXPECT_EQ(*find_profile(t.app, 1), std::nullopt);
  EXPECT_EQ(*find_profile_by_path(t.app, "/w/p"), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(t.settings() / "profiles"));

  ASSERT_EQ(*insert_profile(t.app, local("/w/p", "P")), 1);
  EXPECT_EQ(names_in(t.settings() / "profiles"), (std::vector<std::string>{"1", "index.json", "last_id"}));
  // The index repeats only id, name, type and path; the complete record is in 1/profile.json. The
  // comparison also fixes the two-space indent and the absence of a final newline.
  EXPECT_EQ(read_file(t.settings() / "profiles" / "index.json"),
            "[\n  {\n    \"id\": 1,\n    \"name\": \"P\",\n    \"type\": \"local\",\n    \"path\": \"/w/p\"\n  }\n]");
  // Files are readable and writable by the owner alone, and the profile's folder can be entered
  // only by the owner.
  for (const char* file : {"index.json", "last_id", "1/profile.json"})
    EXPECT_EQ(mode_of(t.settings() / "profiles" / file), 0600u) << file;
  EXPECT_EQ(mode_of(t.settings() / "profiles" / "1"), 0700u);
  EXPECT_EQ(find_profile(t.app, 1)->value().name, "P");
}

TEST(ProfileStore, IdsOfDeletedProfilesNeverComeBack) {
  TempApp t;
  for (std::int32_t id : {1, 2, 5})
    ASSERT_TRUE(insert_profile(t.app, local("/w/p" + std::to_string(id), "P", id)));
  // The next id follows the largest one, 5, and does not fill the gap at 3 and 4.
  ASSERT_EQ(*insert_profile(t.app, local("/w/a", "A")), 6);
  // With 6 and 5 gone the largest id in the index is 2, yet the next insert gives 7, because
  // last_id still remembers 6.
  ASSERT_TRUE(remove_profile(t.app, 6));
  ASSERT_TRUE(remove_profile(t.app, 5));
  EXPECT_EQ(*insert_profile(t.app, local("/w/b", "B")), 7);

  // Without the counter file the largest id still seen decides: a folder without index entry counts too.
  std::filesystem::remove(t.settings() / "profiles" / "last_id");
  // The index now holds 1, 2 and 7, so without this folder the next id would be 8. Reusing 40
  // would hand a new profile whatever is left in that folder.
  std::filesystem::create_directories(t.settings() / "profiles" / "40");
  EXPECT_EQ(*insert_profile(t.app, local("/w/c", "C")), 41);
  // An explicit id raises the counter.
  ASSERT_TRUE(insert_profile(t.app, local("/w/d", "D", 90)));
  // Removing 90 leaves 41 as the largest listed id; the counter alone makes the next one 91.
  ASSERT_TRUE(remove_profile(t.app, 90));
  EXPECT_EQ(*insert_profile(t.app, local("/w/e", "E")), 91);
  // Folder 40 is missing here: it counts for choosing an id, but while the index is readable only
  // index entries are listed.
  EXPECT_EQ(ids_of(t.app), (std::vector<std::int32_t>{1, 2, 7, 41, 91}));
}

TEST(ProfileStore, ConcurrentInsertsGetDistinctIdsAndAllStayIndexed) {
  TempApp t;
  constexpr int kWriters = 20;
  std::vector<std::thread> threads;
  // The index i is captured by value because the loop changes it while the threads run; the rest
  // is shared by reference.
  for (int i = 0; i < kWriters; ++i)
    threads.emplace_back([&, i] { EXPECT_TRUE(insert_profile(t.app, local("/w/p" + std::to_string(i), "P"))); });
  for (auto& thread : threads)
    thread.join();
  auto ids = ids_of(t.app);
  // Sorting makes the comparison independent of which thread's insert came first.
  std::sort(ids.begin(), ids.end());
  std::vector<std::int32_t> expected(kWriters);
  // Exactly 1 to 20 means that no id was given twice and that no writer overwrote another's index
  // entry.
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(ids, expected);
}

TEST(ProfileStore, UpdatePatchRemoveAndPathLookup) {
  TempApp t;
  ASSERT_EQ(*insert_profile(t.app, local("/Users/me/project", "Mine")), 1);
  ASSERT_EQ(*insert_profile(t.app, local("/Users/me/other", "Other")), 2);

  // The lookup trims blanks and closing slashes from its argument, but it respects case, so
  // "Project" does not find "project".
  EXPECT_EQ(find_profile_by_path(t.app, " /Users/me/project/ \t")->value().id, 1);
  EXPECT_EQ(*find_profile_by_path(t.app, "/Users/me/Project"), std::nullopt);

  ASSERT_TRUE(patch_profile(t.app, 2, [](WorkspaceProfile& p) { p.remote_os = "linux"; }));
  EXPECT_EQ(find_profile(t.app, 2)->value().remote_os, "linux");
  // Patching needs an existing profile and fails for id 9, whereas update_profile further down
  // appends a profile whose id it does not know.
  auto missing = patch_profile(t.app, 9, [](WorkspaceProfile&) {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Profile 9 not found");

  auto renamed = local("/Users/me/renamed", "Renamed", 2);
  ASSERT_TRUE(update_profile(t.app, renamed));
  EXPECT_EQ(find_profile_by_path(t.app, "/Users/me/renamed")->value().id, 2);
  ASSERT_TRUE(update_profile(t.app, local("/w/new", "New", 8))); // unknown id: appended
  EXPECT_EQ(ids_of(t.app), (std::vector<std::int32_t>{1, 2, 8}));

  // A record that went missing is still listed from its index entry.
  std::filesystem::remove(t.settings() / "profiles" / "1" / "profile.json");
  auto all = load_all_profiles(t.app);
  ASSERT_TRUE(all);
  // The index entry carries id, name, type and path, so the other fields come back with their
  // defaults. That equals a plain local() profile, as this one never had more.
  EXPECT_EQ((*all)[0], local("/Users/me/project", "Mine", 1));

  ASSERT_TRUE(remove_profile(t.app, 1));
  ASSERT_TRUE(remove_profile(t.app, 1)); // nothing left to remove
  EXPECT_FALSE(std::filesystem::exists(t.settings() / "profiles" / "1"));
  EXPECT_EQ(ids_of(t.app), (std::vector<std::int32_t>{2, 8}));
}

TEST(ProfileStore, ACorruptIndexIsKeptAsideAndRebuiltFromTheFolders) {
  TempApp t;
  // The captured log is one shared instance; clearing it keeps lines from earlier tests from
  // satisfying the checks at the end.
  auto& log = CapturedLog::instance();
  log.clear();
  ASSERT_TRUE(insert_profile(t.app, local("/w/one", "One")));
  ASSERT_TRUE(insert_profile(t.app, local("/w/two", "Two")));
  ASSERT_TRUE(insert_profile(t.app, local("/w/three", "Three")));
  // With the index unreadable as well, nothing is left from which profile 2 could be listed.
  write_file(t.settings() / "profiles" / "2" / "profile.json", "{broken");
  const auto index = t.settings() / "profiles" / "index.json";
  write_file(index, "[{\"id\": 1,");

  // A change through the corrupt index keeps every profile folder listed.
  EXPECT_EQ(*insert_profile(t.app, local("/w/four", "Four")), 4);
  // The rebuilt index takes 1 and 3 from their folders and adds the new 4. Folder 2 is left out
  // and reported in the log, and its id is not given to the new profile.
  EXPECT_EQ(ids_of(t.app), (std::vector<std::int32_t>{1, 3, 4}));
  EXPECT_EQ(find_profile_by_path(t.app, "/w/three")->value().id, 3);
  bool kept = false;
  // Only the start of the name is fixed, so the copy is searched for by prefix. It must hold the
  // damaged text unchanged, so that it can still be recovered by hand.
  for (const auto& name : names_in(t.settings() / "profiles"))
    if (name.rfind("index.json.corrupt-", 0) == 0) {
      kept = true;
      EXPECT_EQ(read_file(t.settings() / "profiles" / name), "[{\"id\": 1,");
    }
  EXPECT_TRUE(kept);
  EXPECT_TRUE(log.contains("index.json does not parse"));
  EXPECT_TRUE(log.contains("profile folder 2 has no readable profile.json"));
}

TEST(ProfileStore, LegacyMigration) {
  TempApp t;
  write_file(
      t.settings() / "workspace_profiles.json",
      R"([{"id":3,"path":"/w/three","name":"Three","type":"remote"},{"id":7,"path":"/w/seven","name":"Seven"}])");
  // The settings are keyed by profile id or "global", and the three global keys end up in three
  // separate files. The value for "3" is no object and cannot be split, so it is kept whole in
  // generation.json. Used as a folder name, "../../escape" would lead out of the profiles folder,
  // and "0x7" begins with a digit without being an id; both are dropped.
  const std::string legacy_settings = R"({"profiles":{
      "global":{"temperature":0.5,"toolsConfig":{"codeExecution":true},"summarizationModel":"m"},
      "3":"not an object",
      "../../escape":{"temperature":0.1},
      "0x7":{"temperature":0.1}}})";
  write_file(t.settings() / "workspace_settings.json", legacy_settings);

  // Loading runs the migration by itself; no separate call is needed before the first read.
  auto all = load_all_profiles(t.app);
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(ids_of(t.app), (std::vector<std::int32_t>{3, 7}));
  EXPECT_EQ((*all)[0].type, "remote");
  const auto profiles = t.settings() / "profiles";
  EXPECT_EQ(names_in(profiles / "global"),
            (std::vector<std::string>{"generation.json", "summarizer.json", "tools.json"}));
  EXPECT_EQ(read_file(profiles / "global" / "generation.json"), "{\n  \"temperature\": 0.5\n}");
  EXPECT_EQ(read_file(profiles / "3" / "generation.json"), "\"not an object\"");
  // Only profile ids name folders.
  EXPECT_FALSE(std::filesystem::exists(t.root.path() / "data" / "escape"));
  EXPECT_FALSE(std::filesystem::exists(profiles / "0x7"));
  // The legacy files stay; the migration never runs again.
  EXPECT_EQ(read_file(t.settings() / "workspace_settings.json"), legacy_settings);
  // A second migration would read the unchanged legacy settings and bring this folder back, so its
  // absence afterwards shows that nothing ran.
  std::filesystem::remove_all(profiles / "global");
  ASSERT_TRUE(migrate_if_needed(t.app));
  EXPECT_FALSE(std::filesystem::exists(profiles / "global"));
  // Migrated ids count for the next one.
  EXPECT_EQ(*insert_profile(t.app, local("/w/new", "New")), 8);
}

TEST(ProfileStore, LegacySettingsWithoutLegacyProfilesMigrateNothing) {
  TempApp t;
  // Settings alone do not start a migration: without the legacy profile list the call succeeds and
  // leaves the disk as it was.
  write_file(t.settings() / "workspace_settings.json", R"({"profiles":{"global":{"temperature":0.5}}})");
  ASSERT_TRUE(migrate_if_needed(t.app));
  EXPECT_FALSE(std::filesystem::exists(t.settings() / "profiles"));

  // The closing bracket is missing. The load has to fail here, since an empty list would look like
  // a first start and hide the user's profiles.
  write_file(t.settings() / "workspace_profiles.json", "[{\"id\":1}");
  auto broken = load_all_profiles(t.app);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message.rfind("Failed to parse workspace_profiles.json: ", 0), 0u);
}

TEST(WorkspacePath, RefusesFoldersTooBroadForAWorkspace) {
  // Fixes the home folder that the cases below are written against, whoever runs the test.
  ScopedEnv home("HOME", "/home/tester/me");
  test_support::TempFolder links;
  // The links have harmless names and lead to refused folders, so only a check of the resolved
  // target can refuse them.
  std::filesystem::create_directory_symlink("/", links.path() / "to-root");
  std::filesystem::create_directory_symlink("/usr", links.path() / "to-usr");
  const std::string in_links = links.path().string();
  struct Case {
    std::string path;
    std::string error; // empty: accepted
  };
  // Messages show the path without closing slashes but in the case it was typed, as in "/ETC",
  // although names are compared without regard to case. Refusal is for the listed folder itself,
  // not for what lies below it: "/usr" fails while "/usr/local" passes, directly or through the
  // link. The NUL case passes its length, 14, because a plain literal would end after "/work/pro".
  const std::vector<Case> cases = {
      {"/", "Cannot use root directory as workspace. Please select a project-specific subdirectory."},
      {"  \\// ", "Cannot use root directory as workspace. Please select a project-specific subdirectory."},
      {"/usr/", "Cannot use system directory '/usr' as workspace. Please select a project-specific subdirectory."},
      {"/ETC", "Cannot use system directory '/ETC' as workspace. Please select a project-specific subdirectory."},
      {"/proc", "Cannot use system directory '/proc' as workspace. Please select a project-specific subdirectory."},
      {"/run/", "Cannot use system directory '/run' as workspace. Please select a project-specific subdirectory."},
      {"/home/tester/ME/", "Cannot use your home directory as workspace — it contains too many files. Please select "
                           "a specific project subdirectory (e.g., ~/Projects/my-game)."},
      {"/HOME/tester", "Cannot use '/HOME/tester' as workspace — it contains all user directories. Please select a "
                       "specific project subdirectory."},
      {"/work", "Path '/work' is too broad. Please select a deeper project subdirectory (at least 2 folders deep)."},
      {"/work/./..", "Path '/work/./..' is too broad. Please select a deeper project subdirectory (at least 2 folders "
                     "deep)."},
      // Checked after lexical normalisation and after links are resolved, not as text only.
      {"/usr/bin/..",
       "Cannot use system directory '/usr' as workspace. Please select a project-specific subdirectory."},
      {"/home/tester/me/code/..", "Cannot use your home directory as workspace — it contains too many files. Please "
                                  "select a specific project subdirectory (e.g., ~/Projects/my-game)."},
      {in_links + "/to-root", "Cannot use root directory as workspace. Please select a project-specific subdirectory."},
      {in_links + "/to-usr/", "Cannot use system directory '/usr' as workspace. Please select a project-specific "
                              "subdirectory."},
      {"relative/path", "Cannot use relative path 'relative/path' as workspace. Please select a project directory by "
                        "its full path."},
      {"../../etc/passwd", "Cannot use relative path '../../etc/passwd' as workspace. Please select a project "
                           "directory by its full path."},
      {std::string("/work/pro\0ject", 14), "Cannot use a path containing a NUL character as workspace. Please select "
                                           "a project-specific subdirectory."},
      {in_links + "/to-usr/local", ""},
      {"/work/project/", ""},
      {"/usr/local", ""},
      {"/home/tester/me/code", ""},
  };
  for (const auto& c : cases) {
    auto checked = commands::semantic::validate_workspace_path(c.path);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << c.path << ": " << checked.error().message;
    } else {
      ASSERT_FALSE(checked) << c.path;
      EXPECT_EQ(checked.error().message, c.error) << c.path;
    }
  }
  // Backslashes at the end are stripped along with slashes, and tabs and newlines count as blanks.
  EXPECT_EQ(commands::semantic::normalize_path(" \t/a/b\\//\n"), "/a/b");
}

} // namespace
} // namespace morvane::user_settings::workspace_profiles
