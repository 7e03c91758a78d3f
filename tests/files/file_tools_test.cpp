// The local file tools on real temporary folders: reads with line codes and the read state, the three patches,
// writing, appending, moving and deleting (with the write faults a desktop user must never see), and the small
// read-only queries.
#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "core/regular_file.hpp"
#include "files/filesystem.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"

namespace morvane::commands::filesystem {
namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempFolder;
using test_support::write_file;

// GoogleTest builds a new fixture for each test, so each works in a temporary folder of its own
// that serves as the workspace. The read state is different: it is a global keyed by full path,
// which is why several tests clear it before they rely on it.
class FileTools : public ::testing::Test {
protected:
  TempFolder temp{"morvane-file-tools"};
  // Must stay below temp: members are initialised in the order they are declared, and this one
  // takes its value from the folder.
  std::string ws = temp.path().string();
  std::string at(const std::string& name) const { return (temp.path() / name).string(); }

  // Folds the result into one string, with "ERR " in front of a failure, so a table can hold both
  // outcomes in one column. A call also leaves the file's codes in the read state, and some tests
  // use it for just that.
  std::string read(const std::string& path, std::optional<std::uint64_t> first = {},
                   std::optional<std::uint64_t> last = {}) {
    // The filesystem:: prefix picks the tool, since the bare name read_file is also that of the
    // test helper brought in above.
    auto out = filesystem::read_file(ws, ReadFileArgs{path, first, last});
    return out ? *out : "ERR " + out.error().message;
  }
};

// The join works on text alone. An absolute path replaces the folder, one slash is put between the
// parts when the folder does not end in one, and "..", "." and "~" stay as written. An empty path
// gives the folder with a slash after it.
TEST_F(FileTools, ResolvePathJoinsWithoutNormalising) {
  struct Case {
    const char *folder, *path, *full;
  } cases[] = {
      {"/w", "a.txt", "/w/a.txt"}, {"/w/", "a.txt", "/w/a.txt"},        {"/w", "", "/w/"},
      {"/w", "/etc/x", "/etc/x"},  {"/w", "../up/./x", "/w/../up/./x"}, {"/w", "~/x", "/w/~/x"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolve_path(c.folder, c.path), c.full) << c.folder << " + " << c.path;
}

// Reading and editing split text differently. For reading, a line feed ends a line and takes one
// carriage return before it along, so "x\n" is one line. For editing, the text is cut at each line
// feed and nothing is dropped, so "x\n" gives "x" and "", and joining the pieces with line feeds
// restores the file byte for byte.
TEST_F(FileTools, LineRules) {
  struct Case {
    std::string text;
    std::vector<std::string> read, edit;
  } cases[] = {
      {"", {}, {""}},
      {"x", {"x"}, {"x"}},
      {"x\n", {"x"}, {"x", ""}},
      {"x\n\n", {"x", ""}, {"x", "", ""}},
      {"a\r\nb", {"a", "b"}, {"a\r", "b"}},
      {"a\rb\r\r\n", {"a\rb\r"}, {"a\rb\r\r", ""}},
  };
  for (const auto& c : cases) {
    const auto read = split_read_lines(c.text);
    const auto edit = split_edit_pieces(c.text);
    EXPECT_EQ(std::vector<std::string>(read.begin(), read.end()), c.read) << c.text;
    EXPECT_EQ(std::vector<std::string>(edit.begin(), edit.end()), c.edit) << c.text;
  }
}

TEST_F(FileTools, ReadShowsNumberedCodedLinesInItsWindow) {
  write_file(at("empty.txt"), "");
  // Four lines that cover the edge cases: a plain one, an empty one, one ending in carriage return
  // and line feed, and a last one without a line feed.
  write_file(at("abc.txt"), "abc\n\nthird\r\nlast");
  struct Case {
    const char* path;
    std::optional<std::uint64_t> first, last;
    std::string out;
  } cases[] = {
      {"empty.txt", {}, {}, "--- File: empty.txt (Showing lines 1 to 0 of 0 total lines) ---\n"},
      {"abc.txt", 0, 99,
       "--- File: abc.txt (Showing lines 1 to 4 of 4 total lines) ---\n1 | 7aaf7d48 | abc\n2 | 0 | \n3 | " +
           persistent_hex_code("third") + " | third\n4 | " + persistent_hex_code("last") + " | last\n"},
      {"abc.txt", 3, 2, "--- File: abc.txt (Showing lines 3 to 2 of 4 total lines) ---\n"},
      {"missing.txt", {}, {}, "ERR No such file or directory (os error 2)"},
      {"", {}, {}, "ERR Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    // abc.txt is read more than once in this table. Without clearing the state, the later read
    // would carry the [CACHED] mark in its header and the comparison would fail.
    invalidate_read_state(resolve_path(ws, c.path));
    EXPECT_EQ(read(c.path, c.first, c.last), c.out) << c.path;
  }
  // The byte E9 on its own is not valid UTF-8. The code shown for the line is worked out from the
  // text with the replacement character in it, that is, from what the reader of the output sees.
  write_file(at("latin1.txt"), "caf\xE9\n");
  EXPECT_EQ(read("latin1.txt"),
            "--- File: latin1.txt (Showing lines 1 to 1 of 1 total lines) ---\n[Not UTF-8: this "
            "file is text in another encoding (such as Latin-1): it holds bytes that are not UTF-8, "
            "shown with U+FFFD (\uFFFD) for those bytes. The patch tools leave it as it is; "
            "write_file would save it as UTF-8.]\n1 | " +
                persistent_hex_code("caf\uFFFD") + " | caf\uFFFD\n");
  // An absolute path is read whatever the workspace folder.
  EXPECT_EQ(filesystem::read_file("/nonexistent", ReadFileArgs{at("abc.txt"), 1, 1})->substr(0, 4), "--- ");
}

// A second read of an unchanged file is marked in its header, and each tool that writes must drop
// that mark. A stale entry would matter beyond the header, because patch_file_by_line checks edits
// against the stored codes.
TEST_F(FileTools, ReadStateMarksRepeatReadsAndEveryChangeClearsIt) {
  write_file(at("f.txt"), "one\ntwo\n");
  invalidate_read_state(at("f.txt"));
  const auto first = read("f.txt");
  const auto second = read("f.txt");
  EXPECT_EQ(first.find("[CACHED]"), std::string::npos);
  EXPECT_NE(second.find(") [CACHED] ---\n1 | "), std::string::npos) << second;
  // From the first line feed on, the two outputs must be equal: the mark changes the header and
  // leaves the lines and their codes alone.
  EXPECT_EQ(second.substr(second.find('\n')), first.substr(first.find('\n')));

  const std::function<void()> changes[] = {
      [&] {
        ASSERT_TRUE(filesystem::write_file(ws, {"f.txt", "one\ntwo\nthree\n"}));
      },
      [&] {
        ASSERT_TRUE(append_to_file(ws, {"f.txt", "x"}));
      },
      [&] {
        ASSERT_TRUE(patch_file(ws, {"f.txt", "one", "ONE"}));
      },
      [&] {
        ASSERT_TRUE(bulk_patch_file(ws, {"f.txt", {{"two", "TWO"}}}));
      },
      [&] {
        ASSERT_TRUE(patch_file_by_line(ws, {"f.txt", {{1, persistent_hex_code("ONE"), "1"}}}));
      },
  };
  for (const auto& change : changes) {
    // Fills the read state before the change. Without this read the next one would have nothing to
    // repeat, and the check would pass even if the change cleared nothing.
    read("f.txt");
    change();
    EXPECT_EQ(read("f.txt").find("[CACHED]"), std::string::npos);
  }
}

// Stored codes are matched to lines by position, so an entry shorter than the file cannot be used.
// It has to be dropped as a whole and the codes worked out again.
TEST_F(FileTools, ReadStateWithFewerCodesThanLinesIsIgnored) {
  write_file(at("f.txt"), "a\nb\nc\n");
  read("f.txt");
  {
    // The state is shared by the whole process, so its entries are touched under its mutex. The
    // inner block gives the lock back before the next read.
    std::lock_guard lock(READ_STATE.mutex);
    // Leaves two codes for three lines while the file on disk stays the same, so the missing code
    // is the one reason to distrust the entry.
    READ_STATE.entries[at("f.txt")].codes.pop_back();
  }
  const auto again = read("f.txt");
  EXPECT_EQ(again.find("[CACHED]"), std::string::npos);
  EXPECT_NE(again.find("3 | " + persistent_hex_code("c") + " | c\n"), std::string::npos);
}

TEST_F(FileTools, PatchByLineChecksRangeDuplicatesAndCodesBeforeWriting) {
  const std::string original = "alpha\nbeta\n";
  const auto code = [](const char* text) { return persistent_hex_code(text); };
  struct Case {
    const char* name;
    std::vector<PatchFileByLineEdit> edits;
    // result is the diff, or the error after "ERR "; file is what the disk must hold afterwards,
    // which for a refused patch is the original.
    std::string result, file;
  } cases[] = {
      {"line 0", {{0, "0", "x"}}, "ERR Error: Line number 0 is out of range (1-3).", original},
      {"line 4", {{4, "0", "x"}}, "ERR Error: Line number 4 is out of range (1-3).", original},
      {"empty piece after the last feed",
       {{3, "0", "gamma"}},
       "--- a/p.txt\n+++ b/p.txt\n@@ -1,2 +1,3 @@\n alpha\n beta\n+gamma\n\\ No newline at end of file\n",
       "alpha\nbeta\ngamma"},
      {"duplicate with right codes",
       {{1, code("alpha"), "a"}, {1, code("alpha"), "b"}},
       "ERR Error: Duplicate line number 1 in patch request.",
       original},
      {"range after mismatch",
       {{1, "bad", "a"}, {9, "0", "b"}},
       "ERR Error: Line number 9 is out of range (1-3).",
       original},
      {"two mismatches",
       {{1, "bad", "a"}, {2, "worse", "b"}},
       "ERR Error: Hash verification failed for the following lines:\nLine 1: Expected bad, but found " +
           code("alpha") + ".\nLine 2: Expected worse, but found " + code("beta") +
           ".\nThe file may have changed. Please read the file again to get updated hashes.",
       original},
      {"no edits", {}, "", original},
      {"same content", {{2, code("beta"), "beta"}}, "", original},
      {"lines from one edit",
       {{2, code("beta"), "b1\nb2"}},
       "--- a/p.txt\n+++ b/p.txt\n@@ -1,2 +1,3 @@\n alpha\n-beta\n+b1\n+b2\n",
       "alpha\nb1\nb2\n"},
  };
  for (const auto& c : cases) {
    // Each case starts from the same bytes and with no stored codes, so the outcome cannot depend
    // on the case before it.
    write_file(at("p.txt"), original);
    invalidate_read_state(at("p.txt"));
    auto out = patch_file_by_line(ws, {"p.txt", c.edits});
    EXPECT_EQ(out ? *out : "ERR " + out.error().message, c.result) << c.name;
    EXPECT_EQ(read_file(at("p.txt")), c.file) << c.name;
  }
}

TEST_F(FileTools, PatchByLineKeepsCarriageReturnsAndUsesStoredCodes) {
  write_file(at("crlf.txt"), "a\r\nb\r\nc\r\n");
  // The code is that of "b" without its carriage return, as the reader showed it, though the piece
  // being edited is "b\r". The new content has no carriage return either, and the patch puts it
  // back, so the file keeps its line endings.
  ASSERT_TRUE(patch_file_by_line(ws, {"crlf.txt", {{2, persistent_hex_code("b"), "z"}}}));
  EXPECT_EQ(read_file(at("crlf.txt")), "a\r\nz\r\nc\r\n");

  // The stored codes are what the model saw: a change behind an unchanged time is caught by them, not recomputed.
  write_file(at("s.txt"), "old\n");
  // This read stores the codes, and the next block swaps one for a value that does not come from
  // the text.
  read("s.txt");
  {
    std::lock_guard lock(READ_STATE.mutex);
    READ_STATE.entries[at("s.txt")].codes[0] = "feed";
  }
  // Passes only if "feed" is compared with the stored code. Working the code out again from "old"
  // would refuse the edit.
  EXPECT_TRUE(patch_file_by_line(ws, {"s.txt", {{1, "feed", "new"}}}));
  EXPECT_EQ(read_file(at("s.txt")), "new\n");
}

// patch_file replaces each occurrence of the text, not just the first. bulk_patch_file first looks
// for all of its search texts in the file as it was, then applies the edits in turn, and writes
// nothing if one of them is absent.
TEST_F(FileTools, TextPatches) {
  write_file(at("t.txt"), "x y x z x\n");
  EXPECT_EQ(*patch_file(ws, {"t.txt", "x", "q"}), "--- a/t.txt\n+++ b/t.txt\n@@ -1 +1 @@\n-x y x z x\n+q y q z q\n");
  EXPECT_EQ(patch_file(ws, {"t.txt", "absent", "q"}).error().message,
            "Error: The exact search_text was not found in the file.");
  // An empty search text can be found at every position of a string, so it needs a rule of its
  // own: it is reported as not found.
  EXPECT_EQ(patch_file(ws, {"t.txt", "", "q"}).error().message,
            "Error: The exact search_text was not found in the file.");
  write_file(at("b.txt"), "one\n");
  // Edit 2's text exists only after edit 1 has run: checked against the old text, so aborted.
  EXPECT_EQ(bulk_patch_file(ws, {"b.txt", {{"one", "two"}, {"two", "three"}}}).error().message,
            "Error: Aborted bulk patch. The exact search_text for edit #2 was not found in the file.");
  EXPECT_EQ(bulk_patch_file(ws, {"b.txt", {{"one", "x"}, {"", "y"}}}).error().message,
            "Error: Aborted bulk patch. The exact search_text for edit #2 was not found in the file.");
  // The first edit of both refused patches did match, so this shows that a bulk patch is never
  // half applied.
  EXPECT_EQ(read_file(at("b.txt")), "one\n");
  // Both texts occur in "one", so the check passes. The edits then run one after the other: "on"
  // becomes "tw", giving "twe", and "e" becomes "ee", giving "twee".
  ASSERT_TRUE(bulk_patch_file(ws, {"b.txt", {{"on", "tw"}, {"e", "ee"}}}));
  EXPECT_EQ(read_file(at("b.txt")), "twee\n");
  EXPECT_EQ(patch_file(ws, {"nope.txt", "a", "b"}).error().message, "No such file or directory (os error 2)");
}

TEST_F(FileTools, WriteAppendCreateMoveDelete) {
  // Missing parent folders are made on the way, and a new file is compared with an empty one,
  // hence the range -0,0. Writing the same text again gives an empty diff.
  EXPECT_EQ(*filesystem::write_file(ws, {"new/dir/f.txt", "a\nb\n"}),
            "--- a/new/dir/f.txt\n+++ b/new/dir/f.txt\n@@ -0,0 +1,2 @@\n+a\n+b\n");
  EXPECT_EQ(*filesystem::write_file(ws, {"new/dir/f.txt", "a\nb\n"}), "");
  // A new file must get the mode an ordinary program would give it, 0666 less the umask, so with a
  // umask of 022 that is 0644. A temporary file's tighter mode must not show through.
  EXPECT_EQ(
      test_support::mode_of(at("new/dir/f.txt")) & 0777, 0666u & ~[] {
        // The umask can be read only by setting it, so it is set to 0 and put back at once.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        return static_cast<unsigned>(mask);
      }());

  write_file(at("a.txt"), "a\n");
  // A line feed goes in front of the appended text whatever the file ends with, so "a\n" with "b"
  // added holds an empty line between them, and a new file starts with a line feed.
  EXPECT_EQ(*append_to_file(ws, {"a.txt", "b"}), "Successfully appended to a.txt");
  EXPECT_EQ(read_file(at("a.txt")), "a\n\nb");
  EXPECT_EQ(*append_to_file(ws, {"fresh.txt", "b"}), "Successfully appended to fresh.txt");
  EXPECT_EQ(read_file(at("fresh.txt")), "\nb");
  // Appending creates a missing file but not its missing folder, while write_file on the same path
  // makes both.
  EXPECT_EQ(append_to_file(ws, {"missing/x.txt", "b"}).error().message, "No such file or directory (os error 2)");
  EXPECT_TRUE(filesystem::write_file(ws, {"missing/x.txt", "b"}));

  EXPECT_EQ(*create_directory(ws, {"d1/d2"}), "Successfully created directory d1/d2");
  EXPECT_EQ(*create_directory(ws, {"d1/d2"}), "Successfully created directory d1/d2");
  EXPECT_EQ(create_directory(ws, {"a.txt"}).error().message, "File exists (os error 17)");
  EXPECT_EQ(create_directory(ws, {"a.txt/sub"}).error().message, "Not a directory (os error 20)");

  // The folders of the target are made as needed, as they are for a write.
  EXPECT_EQ(*move_file(ws, {"a.txt", "moved/into/b.txt"}), "Successfully moved a.txt to moved/into/b.txt");
  EXPECT_EQ(read_file(at("moved/into/b.txt")), "a\n\nb");
  EXPECT_EQ(move_file(ws, {"a.txt", "c.txt"}).error().message, "No such file or directory (os error 2)");

  write_file(at("tree/x/y/z.txt"), "z");
  EXPECT_EQ(*delete_file(ws, {"tree"}), "Successfully deleted tree");
  EXPECT_FALSE(fs::exists(at("tree")));
  EXPECT_EQ(*delete_file(ws, {"fresh.txt"}), "Successfully deleted fresh.txt");
  EXPECT_EQ(delete_file(ws, {"fresh.txt"}).error().message, "No such file or directory (os error 2)");
}

// The refusal is decided by where a path leads: "" and "." are the workspace, ".." is a folder
// above it, and home and root are refused by name. An error from the system would come too late,
// with part of the tree already gone.
TEST_F(FileTools, DeleteRefusesTheWorkspaceItsHoldersHomeAndRoot) {
  write_file(at("ws/keep.txt"), "k");
  fs::create_symlink(at("ws"), at("ws/self"));
  // The workspace is a subfolder here, so that ".." and the home folder both lie inside the
  // temporary folder. If a refusal ever failed, those two would cost test files alone.
  const std::string inner = at("ws");
  const std::string home = at("home");
  const test_support::ScopedEnv home_env("HOME", home.c_str());
  fs::create_directories(at("home"));
  struct Case {
    std::string path, error;
  } cases[] = {
      {"", "Refusing to delete the workspace root directory"},
      {".", "Refusing to delete the workspace root directory"},
      {"..", "Refusing to delete a folder that holds the workspace"},
      {"/", "Refusing to delete the root directory"},
      {at("home"), "Refusing to delete the home directory"},
  };
  for (const auto& c : cases) {
    auto out = delete_file(inner, {c.path});
    EXPECT_EQ(out ? "deleted" : out.error().message, c.error) << c.path;
  }
  EXPECT_EQ(read_file(at("ws/keep.txt")), "k");
  // A link to the workspace may go, with or without a final slash: only the link is removed.
  EXPECT_TRUE(delete_file(inner, {"self/"}));
  EXPECT_FALSE(fs::is_symlink(at("ws/self")));
  EXPECT_EQ(read_file(at("ws/keep.txt")), "k");
}

TEST_F(FileTools, DeleteNeverFollowsLinksInsideTheTree) {
  write_file(at("outside/precious.txt"), "p");
  write_file(at("doomed/sub/f.txt"), "f");
  // The links sit at two depths, one directly in the folder and one a level lower, so the rule is
  // tested at the top of the walk and further down. Following either would empty the outside
  // folder.
  fs::create_directory_symlink(at("outside"), at("doomed/link"));
  fs::create_directory_symlink(at("outside"), at("doomed/sub/deeper"));
  ASSERT_TRUE(delete_file(ws, {"doomed"}));
  EXPECT_FALSE(fs::exists(at("doomed")));
  EXPECT_EQ(read_file(at("outside/precious.txt")), "p");

  // A link to a folder named directly is removed itself.
  fs::create_directory_symlink(at("outside"), at("alias"));
  ASSERT_TRUE(delete_file(ws, {"alias"}));
  EXPECT_FALSE(fs::is_symlink(at("alias")));
  EXPECT_EQ(read_file(at("outside/precious.txt")), "p");
}

// The program's own files are refused by whatever name reaches them, judged as the system resolves the name: a last
// "." or "..", links on the way, "/" at the end. Nothing of the data folder is changed, and the worktrees and a link
// to the folder stay the user's.
TEST_F(FileTools, EverySpellingOfTheProgramsOwnFilesIsRefused) {
  // Moves the program's data folder into the temporary folder. It has to be set before the tools
  // run, and it keeps the user's real data out of the test.
  const test_support::ScopedEnv data_home("XDG_DATA_HOME", at("share").c_str());
  const std::string data = at("share/com.calderwyn.morvane");
  write_file(data + "/app.db", "SQLite format 3");
  write_file(data + "/user_settings/preferences.json", "{}");
  write_file(data + "/worktrees/chat-1/notes.txt", "n");
  write_file(at("ws/plain.txt"), "p");
  // These links make text and system disagree. Cut as text, "data-link/.." is the workspace; the
  // system follows the link first and arrives at share, which holds the data folder. A check on
  // the text alone would let it through.
  fs::create_directory_symlink(data, at("ws/data-link"));
  fs::create_directory_symlink(at("share"), at("ws/share-link"));
  const std::string ws_in = at("ws");
  // Three reasons by place: the database, including its -wal companion; the rest of the data
  // folder outside the worktrees; and folders above it, whose loss would take it along.
  const std::string database = "it is this program's own database";
  const std::string inside = "it is in this program's data folder";
  const std::string holds = "it holds this program's data folder";

  using Verb = std::function<Result<std::string>(const std::string&)>;
  const Verb remove = [&](const std::string& path) { return delete_file(ws_in, {path}); };
  // Moving is tried from both ends, since taking a file out of the data folder and putting one
  // over it are separate ways to damage it.
  const Verb move_away = [&](const std::string& path) { return move_file(ws_in, {path, "taken"}); };
  const Verb move_onto = [&](const std::string& path) { return move_file(ws_in, {"plain.txt", path}); };
  const Verb write = [&](const std::string& path) { return filesystem::write_file(ws_in, {path, "x"}); };
  const Verb append = [&](const std::string& path) { return append_to_file(ws_in, {path, "x"}); };
  const Verb create = [&](const std::string& path) { return create_directory(ws_in, {path}); };
  // word is the verb as the message gives it, and the path is repeated there exactly as the caller
  // wrote it, not as resolved.
  struct Case {
    const Verb* verb;
    std::string word, path, reason;
  } cases[] = {
      {&remove, "delete", data, inside},
      {&remove, "delete", data + "/", inside},
      {&remove, "delete", data + "/.", inside},
      {&remove, "delete", data + "/..", holds},
      {&remove, "delete", data + "/../", holds},
      {&remove, "delete", data + "/worktrees/../..", holds},
      {&remove, "delete", data + "/worktrees/..", inside},
      {&remove, "delete", "data-link/.", inside},
      {&remove, "delete", "data-link/./", inside},
      {&remove, "delete", "data-link/..", holds},
      {&remove, "delete", "share-link/.", holds},
      {&remove, "delete", "data-link/worktrees/../app.db", database},
      {&move_away, "move", "data-link/.", inside},
      {&move_away, "move", "data-link/..", holds},
      {&move_away, "move", data + "/worktrees/../user_settings", inside},
      {&move_onto, "move onto", "data-link/worktrees/../app.db", database},
      {&move_onto, "move onto", data + "/new/../planted", inside},
      {&move_onto, "move onto", "share-link/com.calderwyn.morvane/.", inside},
      {&write, "write", "data-link/worktrees/../app.db", database},
      {&write, "write", "data-link/app.db/", database},
      {&write, "write", data + "/user_settings/../planted", inside},
      {&write, "write", "share-link/./com.calderwyn.morvane/worktrees/../planted", inside},
      {&append, "append to", "data-link/./app.db-wal", database},
      {&append, "append to", data + "/worktrees/chat-1/../../planted", inside},
      {&create, "create", "data-link/planted/..", inside},
      {&create, "create", data + "/worktrees/../planted", inside},
      {&create, "create", "data-link/worktrees/chat-1/../../planted/", inside},
      // Outside, but by way of a folder that would be made in the data folder.
      {&create, "create", "data-link/new/../../planted", inside},
      {&write, "write", data + "/new/../../planted.txt", inside},
      {&move_onto, "move onto", "share-link/com.calderwyn.morvane/new/../../planted.txt", inside},
  };
  for (const auto& c : cases) {
    auto out = (*c.verb)(c.path);
    EXPECT_EQ(out ? "done: " + *out : out.error().message, "Failed to " + c.word + " '" + c.path + "': " + c.reason)
        << c.word << " " << c.path;
  }
  EXPECT_EQ(read_file(data + "/app.db"), "SQLite format 3");
  EXPECT_EQ(read_file(data + "/user_settings/preferences.json"), "{}");
  EXPECT_EQ(read_file(at("ws/plain.txt")), "p");
  EXPECT_FALSE(fs::exists(data + "/planted"));
  // Paths through new/../.. end outside the data folder, but making their missing parents would
  // first create new inside it. Checking the final place alone would miss that.
  EXPECT_FALSE(fs::exists(data + "/new"));
  // This is where "data-link/new/../../planted" would have ended: up from new to the data folder,
  // then up to share.
  EXPECT_FALSE(fs::exists(at("share/planted")));
  EXPECT_FALSE(fs::exists(at("share/planted.txt")));
  EXPECT_FALSE(fs::exists(at("ws/taken")));

  // A worktree is the user's, by any spelling; a link to the data folder goes as itself.
  EXPECT_TRUE(filesystem::write_file(ws_in, {"data-link/worktrees/chat-1/../chat-1/./notes.txt", "mine"}));
  EXPECT_EQ(read_file(data + "/worktrees/chat-1/notes.txt"), "mine");
  EXPECT_TRUE(remove("data-link/"));
  EXPECT_FALSE(fs::is_symlink(at("ws/data-link")));
  EXPECT_EQ(read_file(data + "/app.db"), "SQLite format 3");
}

TEST_F(FileTools, WritesKeepModeLinksAndHardLinks) {
  write_file(at("script.sh"), "echo 1\n");
  // 0750 is not a mode that a newly made file would get, so finding it after the write shows it
  // was carried over from the old file.
  fs::permissions(at("script.sh"), fs::perms(0750));
  ASSERT_TRUE(filesystem::write_file(ws, {"script.sh", "echo 2\n"}));
  EXPECT_EQ(test_support::mode_of(at("script.sh")) & 0777, 0750u);

  write_file(at("real.txt"), "one\n");
  fs::create_symlink("real.txt", at("link.txt"));
  // The write goes through the link to its target. Putting a new file in place of the path itself
  // would turn the link into a plain file and leave real.txt with its old text.
  ASSERT_TRUE(patch_file(ws, {"link.txt", "one", "two"}));
  EXPECT_TRUE(fs::is_symlink(at("link.txt")));
  EXPECT_EQ(read_file(at("real.txt")), "two\n");

  write_file(at("hard.txt"), "one\n");
  fs::create_hard_link(at("hard.txt"), at("hard2.txt"));
  // Both names share one file, so the new text has to go into that file. Renaming a new file over
  // hard.txt would part the two, and hard2.txt would keep "one".
  ASSERT_TRUE(filesystem::write_file(ws, {"hard.txt", "both\n"}));
  EXPECT_EQ(read_file(at("hard2.txt")), "both\n");

  // No temporary file is left beside the targets.
  for (const auto& entry : fs::directory_iterator(ws))
    EXPECT_EQ(entry.path().filename().string().find(".XXXXXX"), std::string::npos);
  EXPECT_EQ(test_support::names_in(ws),
            (std::vector<std::string>{"hard.txt", "hard2.txt", "link.txt", "real.txt", "script.sh"}));
}

// A write that fails halfway must leave the old text whole. The old text is 4096 bytes and the
// limit 1000, so a tool that emptied the file first could not even put it back.
TEST_F(FileTools, WriteCutBySizeLimitKeepsTheOldFileWhole) {
  const std::string old_text(4096, 'o');
  write_file(at("big.txt"), old_text);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The limit is set in a child because a lowered hard limit cannot normally be raised again and
  // would stay with the rest of the tests. The child leaves through _exit, so it never runs on
  // into the parent's part of the test.
  if (child == 0) {
    // By default this signal kills the process. When it is ignored, the write returns an error
    // instead, which the tool can then report.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{1000, 1000};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    const auto out = filesystem::write_file(ws, {"big.txt", std::string(100000, 'n')});
    ::_exit(!out && out.error().message == "File too large (os error 27)" ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child ended by a signal counts as a failure too, not just one that returns 1.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read_file(at("big.txt")), old_text);
  EXPECT_EQ(test_support::names_in(ws), std::vector<std::string>{"big.txt"});
}

TEST_F(FileTools, AppendKeepsBytesThatAreNotUtf8) {
  write_file(at("latin1.txt"), "caf\xE9");
  ASSERT_TRUE(append_to_file(ws, {"latin1.txt", "ok"}));
  // The old byte E9 must come through untouched. Reading the file as text and saving it again
  // would have replaced it.
  EXPECT_EQ(read_file(at("latin1.txt")), "caf\xE9\nok");
}

TEST_F(FileTools, MetadataCountAndTail) {
  // The sizes sit at the unit change: 1536 / 1024 is 1.50 KB, and exactly 1048576 bytes still
  // shows as 1024.00 KB, so MB begins above that size.
  write_file(at("k1536"), std::string(1536, 'x'));
  write_file(at("m3"), std::string(3145728, 'x'));
  write_file(at("exact"), std::string(1048576, 'x'));
  write_file(at("empty"), "");
  // Keeps the first line, because the second holds the modification time, which differs from run
  // to run.
  const auto size_line = [&](const char* name) {
    const auto out = get_file_metadata(ws, {name});
    return out ? out->substr(0, out->find('\n')) : out.error().message;
  };
  EXPECT_EQ(size_line("k1536"), "Size: 1.50 KB");
  EXPECT_EQ(size_line("m3"), "Size: 3.00 MB");
  EXPECT_EQ(size_line("exact"), "Size: 1024.00 KB");
  EXPECT_EQ(size_line("empty"), "Size: 0.00 KB");
  EXPECT_EQ(size_line("none"), "No such file or directory (os error 2)");

  // The fraction of a second takes no digits, three, six or nine, whichever is the shortest that
  // loses nothing: 120000000 ns is .120, and 5 ns needs all nine.
  struct Stamp {
    timespec time;
    const char* text;
  } stamps[] = {
      {{1700000000, 0}, "2023-11-14T22:13:20+00:00"},
      {{1700000000, 120000000}, "2023-11-14T22:13:20.120+00:00"},
      {{1700000000, 123456000}, "2023-11-14T22:13:20.123456+00:00"},
      {{1700000000, 5}, "2023-11-14T22:13:20.000000005+00:00"},
  };
  for (const auto& stamp : stamps) {
    const timespec times[2] = {stamp.time, stamp.time};
    ASSERT_EQ(::utimensat(AT_FDCWD, at("empty").c_str(), times, 0), 0);
    EXPECT_EQ(*get_file_metadata(ws, {"empty"}), std::string("Size: 0.00 KB\nLast Modified: ") + stamp.text);
  }

  write_file(at("one"), "x");
  write_file(at("one_nl"), "x\n");
  EXPECT_EQ(*count_lines(ws, {"one"}), "The file one has 1 lines.");
  EXPECT_EQ(*count_lines(ws, {"one_nl"}), "The file one_nl has 1 lines.");
  EXPECT_EQ(*count_lines(ws, {"empty"}), "The file empty has 0 lines.");
  EXPECT_EQ(count_lines(ws, {""}).error().message, "Is a directory (os error 21)");
  // Counted a piece at a time: a character cut by a piece boundary is still whole, a stray byte is not.
  for (const std::size_t before : {(1u << 20) - 1, (1u << 20) - 2, (1u << 20) - 3}) {
    // The four-byte character straddles offset 2^20. With 2^20 - 1 bytes before it, one of its
    // bytes lies ahead of that offset and three after it; the other two rounds split it two and
    // two, then three and one.
    write_file(at("cut"), std::string(before, 'x') + "\xF0\x9F\x98\x80\nlast");
    EXPECT_EQ(*count_lines(ws, {"cut"}), "The file cut has 2 lines.") << before;
    // The same character without its last byte, at the end of the file. Bytes held over from one
    // piece to the next must still be judged when no more input comes.
    write_file(at("cut"), std::string(before, 'x') + "\xF0\x9F\x98");
    EXPECT_EQ(count_lines(ws, {"cut"}).error().message, "stream did not contain valid UTF-8") << before;
  }

  write_file(at("three"), "a\nb\nc\n");
  // Asking for more lines than there are gives them all, and the header names the 3 shown, not the
  // 50 asked for.
  EXPECT_EQ(*tail_file(ws, {"three", 50}), "--- File: three (Showing last 3 lines) ---\n1 | a\n2 | b\n3 | c\n");
  EXPECT_EQ(*tail_file(ws, {"three", 0}), "--- File: three (Showing last 0 lines) ---\n");
  std::string many;
  for (int i = 1; i <= 120; ++i)
    many += "line " + std::to_string(i) + "\n";
  write_file(at("many"), many);
  // With no count given, 50 lines are shown. Of 120 lines these are 71 to 120, and they keep their
  // numbers from the whole file.
  const auto tail = *tail_file(ws, {"many", {}});
  EXPECT_EQ(tail.substr(0, tail.find('\n')), "--- File: many (Showing last 50 lines) ---");
  EXPECT_NE(tail.find("\n71 | line 71\n"), std::string::npos);
  EXPECT_EQ(tail.find("70 | "), std::string::npos);
  EXPECT_TRUE(tail.ends_with("120 | line 120\n"));
}

// Files a hostile workspace can hold in place of a text file: a FIFO would hold a call until a peer came, a device
// never ends or swallows what is written, a kernel file holds the process's secrets. Each is refused at once with a
// text naming it; if a call waits anyway, the watchdog gives the FIFO its other end so the test ends and fails.
TEST_F(FileTools, FilesThatAreNotRegularAreRefusedAtOnce) {
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0);
  std::mutex mutex;
  std::condition_variable finished_cv;
  bool finished = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    // The predicate covers both a finish that comes before this wait starts and a wake-up without
    // cause, so the thread acts only when the 30 seconds have really run out.
    if (finished_cv.wait_for(lock, std::chrono::seconds(30), [&] { return finished; }))
      return;
    // Opened for reading and writing, the FIFO gets both ends at once, so it frees a call stuck on
    // either, and the open itself does not wait for a peer.
    const int fd = ::open(at("pipe").c_str(), O_RDWR | O_NONBLOCK);
    (void)!::write(fd, "peer\n", 5);
    ::close(fd);
  });

  using Call = std::function<Result<std::string>(const std::string&)>;
  const std::vector<std::pair<std::string, Call>> calls{
      {"read_file",
       [&](const std::string& p) {
         return filesystem::read_file(ws, {p, {}, {}});
       }},
      {"count_lines", [&](const std::string& p) { return count_lines(ws, {p}); }},
      {"tail_file",
       [&](const std::string& p) {
         return tail_file(ws, {p, {}});
       }},
      {"patch_file",
       [&](const std::string& p) {
         return patch_file(ws, {p, "a", "b"});
       }},
      {"write_file",
       [&](const std::string& p) {
         return filesystem::write_file(ws, {p, "text"});
       }},
      {"append_to_file",
       [&](const std::string& p) {
         return append_to_file(ws, {p, "text"});
       }},
  };
  for (const std::string& path : std::vector<std::string>{"pipe", "/dev/zero", "/dev/null", "/proc/self/environ"})
    for (const auto& [name, call] : calls) {
      const auto out = call(path);
      ASSERT_FALSE(out) << name << " " << path << " answered " << *out;
      // The message starts with the resolved path: an absolute path stays as given, and "pipe"
      // appears with the workspace folder in front.
      EXPECT_TRUE(out.error().message.starts_with(path.front() == '/' ? path : at(path))) << out.error().message;
      EXPECT_NE(out.error().message.find("not a regular file"), std::string::npos) << out.error().message;
    }
  {
    // The flag is set under the mutex the watchdog waits with, so the change cannot slip in
    // between its check and its sleep and leave it waiting for the full time.
    std::lock_guard lock(mutex);
    finished = true;
  }
  finished_cv.notify_one();
  // The thread uses the mutex, the condition variable and the flag by reference, so it must end
  // before these locals go away.
  watchdog.join();

  // A search walks past the FIFO and still finds what the text files hold.
  write_file(at("notes.txt"), "needle\n");
  // An empty search path means the workspace itself. The FIFO still lies in that folder, so the
  // search has to skip it without opening it in a way that waits.
  EXPECT_EQ(*search_files(ws, {"needle", ""}), "notes.txt:1: needle");

  // A file past the size limit is refused before a byte of it is read (a sparse file: no disk is used).
  const int fd = ::open(at("huge.log").c_str(), O_WRONLY | O_CREAT, 0600);
  // One byte past the limit, the smallest size that must be refused. ftruncate sets the length
  // without writing data.
  ASSERT_EQ(::ftruncate(fd, regular_file::kToolFileLimit + 1), 0);
  ::close(fd);
  EXPECT_EQ(filesystem::read_file(ws, {"huge.log", {}, {}}).error().message,
            at("huge.log") + " is larger than the limit of 100 MB");
}

} // namespace
} // namespace morvane::commands::filesystem
