// Data reset and sideloaded tools on a data folder of the test's own.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/files.hpp"
#include "support/programs.hpp"
#include "support/temp_folder.hpp"
#include "system/app_data.hpp"

namespace morvane::commands::system {
namespace {

namespace fs = std::filesystem;
using test_support::mode_of;
using test_support::read_file;
using test_support::TempFolder;
using test_support::write_file;

class DataReset : public ::testing::Test {
protected:
  // Fills the folder with files that a reset may remove and with bystanders (keep.txt, other.json,
  // the tool) that must survive a selective one. The first test also calls this by hand to restore
  // the files between rounds.
  void SetUp() override {
    for (const char* name : {"app.db", "app.db-wal", "app.db-shm", "settings.json", "settings.json.bak", "keep.txt"})
      write_file(data() / name, "x");
    for (const char* name : {"credentials.enc", "mcp_servers.json", "preferences.json", "other.json"})
      write_file(settings() / name, "x");
    write_file(settings() / "profiles" / "1" / "profile.json", "{}");
    write_file(data() / "tools" / "t" / "run", "x");
  }
  fs::path data() const { return folder_.path(); }
  fs::path settings() const { return folder_.path() / "user_settings"; }
  // symlink_status looks at the entry itself, so a link whose target is gone still counts as
  // present.
  bool has(const fs::path& path) const { return fs::exists(fs::symlink_status(path)); }

  TempFolder folder_{"data-reset"};
};

// Each flag removes what it names when true and keeps it when false; settings.json and its backup go every time.
TEST_F(DataReset, EachFlagRemovesOrKeepsWhatItNames) {
  const std::vector<fs::path> database{data() / "app.db", data() / "app.db-wal", data() / "app.db-shm"};
  // The order here must match the columns of the cases below and the first five members of
  // ClearDataOptions, since index i selects both the flag and the paths it governs.
  const std::vector<std::pair<const char*, std::vector<fs::path>>> named = {
      {"deleteDatabase", database},
      {"deleteCredentials", {settings() / "credentials.enc"}},
      {"deleteMcpServers", {settings() / "mcp_servers.json"}},
      {"deleteWorkspaceProfiles", {settings() / "profiles"}},
      {"deletePreferences", {settings() / "preferences.json"}},
  };
  // Each row is one combination of the five flags. In the third row the second and fourth are
  // true, so credentials.enc and profiles must go while the database, mcp_servers.json and
  // preferences.json stay.
  const std::vector<std::vector<bool>> cases = {
      {false, false, false, false, false}, {true, false, false, false, false}, {false, true, false, true, false},
      {true, true, false, true, false},    {false, true, true, true, true},    {true, true, true, true, true},
  };
  for (const auto& flags : cases) {
    // The previous round removed files, so they are written again; without this, a flag that
    // should keep a file would find it already missing.
    SetUp();
    const ClearDataOptions options{flags[0], flags[1], flags[2], flags[3], flags[4], false};
    ASSERT_TRUE(clear_data_files(data(), options));
    // The expectation is an equivalence: presence must be the opposite of the flag, which checks
    // removal and keeping with one comparison.
    for (std::size_t i = 0; i < named.size(); ++i) {
      for (const auto& path : named[i].second)
        EXPECT_EQ(has(path), !flags[i]) << named[i].first << " " << flags[i] << ": " << path;
    }
    for (const char* name : {"settings.json", "settings.json.bak"})
      EXPECT_FALSE(has(data() / name)) << name;
    EXPECT_TRUE(has(settings() / "other.json"));
    EXPECT_TRUE(has(data() / "keep.txt"));
    EXPECT_TRUE(has(data() / "tools" / "t" / "run"));
  }
  // The last round had all five flags on, so the database is gone already; with the settings
  // folder removed too, every choice here meets a missing file.
  fs::remove_all(settings());
  EXPECT_TRUE(clear_data_files(data(), {true, true, true, true, true, true})) << "missing files are no failure";
}

// A chosen removal that fails answers before anything else is removed: the database stays whole.
TEST_F(DataReset, AFailedChoiceLeavesEverythingElseInPlace) {
  // The file has to go first, because the next line needs a folder of the same name.
  fs::remove(settings() / "credentials.enc");
  write_file(settings() / "credentials.enc" / "inside", "x"); // a folder with content cannot be unlinked
  // All five choices are on, so the files that survive below show that the credentials are tried
  // before the database, the other settings and settings.json.
  auto cleared = clear_data_files(data(), {true, true, true, true, true, false});
  ASSERT_FALSE(cleared);
  // Only the start of the message is fixed; what follows the colon is left open and printed if the
  // check fails.
  EXPECT_TRUE(cleared.error().message.starts_with("Failed to delete credentials.enc: ")) << cleared.error().message;
  for (const char* name : {"app.db", "app.db-wal", "settings.json"})
    EXPECT_TRUE(has(data() / name)) << name;
  for (const char* name : {"mcp_servers.json", "preferences.json", "profiles"})
    EXPECT_TRUE(has(settings() / name)) << name;
}

// Unlike the selective reset, which leaves other.json alone, this one removes the settings folder
// with everything in it. Files the application does not name, such as keep.txt, and installed
// tools stay.
TEST_F(DataReset, NukeTakesTheWholeSettingsFolderButNotTools) {
  nuke_data_files(data());
  EXPECT_FALSE(has(settings()));
  EXPECT_FALSE(has(data() / "app.db"));
  EXPECT_TRUE(has(data() / "keep.txt"));
  EXPECT_TRUE(has(data() / "tools" / "t" / "run"));
}

// Keeps three separate folders: the data folder that installs write to, the source they copy from,
// and an outside folder that stands for the rest of the machine, which no install may read from or
// change.
class Sideload : public ::testing::Test {
protected:
  fs::path data() const { return data_.path(); }
  TempFolder data_{"sideload-data"};
  TempFolder source_{"sideload-source"};
  TempFolder outside_{"sideload-outside"};
};

// Walks through the life of both kinds of install in one data folder: a single program goes to
// bin, a folder goes to tools, and listing and deletion deal with tools alone.
TEST_F(Sideload, BinariesFoldersListingAndDeletion) {
  // No tools folder exists yet, and listing still gives an empty list rather than an error.
  EXPECT_EQ(list_sideloaded_tools(data())->size(), 0u);
  write_file(source_.path() / "prog", "#!/bin/sh\n");
  EXPECT_EQ(sideload_binary(data(), (source_.path() / "prog").string(), "prog"),
            "Successfully installed binary 'prog' to internal storage.");
  // The mask leaves just the permission bits for the comparison.
  EXPECT_EQ(mode_of(data() / "bin" / "prog") & 0777, 0755u);
  EXPECT_EQ(list_sideloaded_tools(data())->size(), 0u) << "a single program is no tool folder";
  // Deletion looks for a tool folder of that name, finds none and succeeds; the program of the
  // same name in bin is untouched, as the next line checks.
  EXPECT_TRUE(delete_sideloaded_tool(data(), "prog"));
  EXPECT_TRUE(fs::exists(data() / "bin" / "prog"));

  const fs::path tool = source_.path() / "tool";
  write_file(tool / "bin" / "run", "r");
  write_file(tool / "lib" / "data", "d");
  ::chmod((tool / "lib" / "data").c_str(), 0640);
  EXPECT_EQ(sideload_binary(data(), tool.string(), "tool"),
            "Successfully installed tool folder 'tool' to internal storage.");
  // The program under bin must be executable after the install, while lib/data keeps the 0640
  // given to its source above.
  EXPECT_EQ(mode_of(data() / "tools" / "tool" / "bin" / "run") & 0777, 0755u);
  EXPECT_EQ(mode_of(data() / "tools" / "tool" / "lib" / "data") & 0777, 0640u);
  auto listed = list_sideloaded_tools(data());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().name, "tool");
  EXPECT_EQ(listed->front().path, (data() / "tools" / "tool").string());
  EXPECT_TRUE(delete_sideloaded_tool(data(), "tool"));
  EXPECT_FALSE(fs::exists(data() / "tools" / "tool"));
  // Deleting a name that was not installed counts as success, so a repeated deletion does no harm.
  EXPECT_TRUE(delete_sideloaded_tool(data(), "never"));

  // The error quotes the path as it was passed in, and the comparison covers the whole text.
  EXPECT_EQ(sideload_binary(data(), "/no/such/file", "x"),
            tl::unexpected(Error("Source path not found at: /no/such/file")));
  EXPECT_EQ(sideload_archive(data(), "/no/such.tgz", "x", never_cancelled()),
            tl::unexpected(Error("Source archive not found at: /no/such.tgz")));
  // The tool folder is there although both installs named x failed, so its existence alone does
  // not prove a finished install.
  EXPECT_TRUE(fs::is_directory(data() / "tools" / "x"));
}

// A name becomes one path component below bin or tools. An empty name or a dot would mean that
// folder itself, two dots its parent, and a slash would reach into another folder.
TEST_F(Sideload, NamesThatAreNoPlainComponentAreRefused) {
  write_file(source_.path() / "prog", "p");
  // The source file exists, so a refusal of sideload_binary cannot come from a missing source.
  for (std::string name : {"", ".", "..", "a/b", "../evil"}) {
    EXPECT_FALSE(sideload_binary(data(), (source_.path() / "prog").string(), name)) << name;
    EXPECT_FALSE(sideload_archive(data(), (source_.path() / "prog").string(), name, never_cancelled())) << name;
    EXPECT_FALSE(delete_sideloaded_tool(data(), name)) << name;
  }
  // Neither folder was created, which shows that the name is checked before the install prepares
  // its destination.
  EXPECT_FALSE(fs::exists(data() / "bin"));
  EXPECT_FALSE(fs::exists(data() / "tools"));
}

// Copies replace a link at the destination instead of writing through it, and never follow a linked folder out.
TEST_F(Sideload, CopiesNeverWriteThroughADestinationLink) {
  write_file(outside_.path() / "victim", "precious");
  fs::create_directories(data() / "bin");
  // Opening bin/prog for writing would follow this link and overwrite the victim; the install has
  // to put a new file in place of the link.
  fs::create_symlink(outside_.path() / "victim", data() / "bin" / "prog");
  write_file(source_.path() / "prog", "new");
  ASSERT_TRUE(sideload_binary(data(), (source_.path() / "prog").string(), "prog"));
  EXPECT_EQ(read_file(outside_.path() / "victim"), "precious");
  EXPECT_EQ(read_file(data() / "bin" / "prog"), "new");
  EXPECT_FALSE(fs::is_symlink(data() / "bin" / "prog"));

  fs::create_directories(data() / "tools" / "tool");
  // Here the link is a folder on the way to the file: copying lib/victim into the tool would land
  // on the outside victim. This install must fail, whereas the file link above is simply replaced.
  fs::create_symlink(outside_.path(), data() / "tools" / "tool" / "lib");
  write_file(source_.path() / "tool" / "lib" / "victim", "evil");
  EXPECT_FALSE(sideload_binary(data(), (source_.path() / "tool").string(), "tool"));
  EXPECT_EQ(read_file(outside_.path() / "victim"), "precious");
}

// A tool folder's links are followed only within it: a link out (to a file or a folder) brings nothing in.
TEST_F(Sideload, LinksOutOfAToolFolderAreNotFollowed) {
  write_file(outside_.path() / "secret", "not the tool's");
  const fs::path tool = source_.path() / "tool";
  write_file(tool / "bin" / "run", "r");
  write_file(tool / "share" / "notes", "n");
  fs::create_symlink(outside_.path() / "secret", tool / "bin" / "stolen");
  fs::create_symlink(outside_.path(), tool / "elsewhere");
  // The target is relative to the link's own folder, so from tool/bin it leads to tool/share/notes
  // and stays inside the tool.
  fs::create_symlink("../share/notes", tool / "bin" / "notes");
  // The install as a whole succeeds: links that lead out are left out and do not make it fail.
  ASSERT_TRUE(sideload_binary(data(), tool.string(), "tool"));
  const fs::path installed = data() / "tools" / "tool";
  EXPECT_EQ(read_file(installed / "bin" / "run"), "r");
  EXPECT_EQ(read_file(installed / "bin" / "notes"), "n") << "a link within the folder is copied as its file";
  // The entries themselves are checked, so a copied link would be noticed even if its target could
  // not be reached.
  EXPECT_FALSE(fs::exists(fs::symlink_status(installed / "bin" / "stolen")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(installed / "elsewhere")));
}

// Hostile archives made by python3: bsdtar's default refusals keep every entry inside the tool folder.
TEST_F(Sideload, HostileArchivesStayInsideTheToolFolder) {
  // The script takes the output path, the archive kind and an outside folder. A zip gets a good
  // file and one that climbs out with two dots; a tar adds an absolute path and a link to the
  // outside folder followed by a file written through that link.
  const std::string script = R"PY(
import io, sys, tarfile, zipfile
out, kind, target = sys.argv[1], sys.argv[2], sys.argv[3]
def add(tar, name, data=b"x", link=None):
    info = tarfile.TarInfo(name)
    if link:
        info.type, info.linkname = tarfile.SYMTYPE, link
        tar.addfile(info)
    else:
        info.size = len(data)
        tar.addfile(info, io.BytesIO(data))
if kind == "zip":
    with zipfile.ZipFile(out, "w") as z:
        z.writestr("good.txt", "ok")
        z.writestr("../zip-escape.txt", "bad")
else:
    with tarfile.open(out, "w:gz" if out.endswith("gz") else "w") as tar:
        add(tar, "good.txt", b"ok")
        add(tar, "../dotdot-escape.txt")
        add(tar, target + "/absolute-escape.txt")
        add(tar, "link", link=target)
        add(tar, "link/through-link.txt")
)PY";
  write_file(source_.path() / "make.py", script);
  // One tool name serves all four archives, and the same checks apply to each.
  for (const char* name : {"tool.tar.gz", "tool.TGZ", "tool.tar", "tool.zip"}) {
    const fs::path archive = source_.path() / name;
    std::string kind = std::string(name).ends_with(".zip") ? "zip" : "tar";
    auto made = test_support::run_program(
        {"python3", (source_.path() / "make.py").string(), archive.string(), kind, outside_.path().string()});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    auto result = sideload_archive(data(), archive.string(), "tool", never_cancelled());
    // bsdtar extracts the good entries and reports the refused ones with a failure status.
    if (!result) {
      EXPECT_TRUE(result.error().message.starts_with("Tar extraction failed: ")) << name << result.error().message;
    }
    // The good entry must arrive whether or not the extraction reported a failure.
    EXPECT_EQ(read_file(data() / "tools" / "tool" / "good.txt"), "ok") << name;
    // The absolute path and the file through the link both aim at this folder, so it has to stay
    // empty.
    EXPECT_TRUE(test_support::names_in(outside_.path()).empty()) << name;
    // An entry that climbs one level from tools/tool would land directly in tools, which is where
    // these two checks look.
    EXPECT_FALSE(fs::exists(data() / "tools" / "zip-escape.txt"));
    EXPECT_FALSE(fs::exists(data() / "tools" / "dotdot-escape.txt"));
    // Removing the tools makes the next archive deliver good.txt itself, instead of passing on the
    // copy left by this one.
    fs::remove_all(data() / "tools");
  }
}

} // namespace
} // namespace morvane::commands::system
