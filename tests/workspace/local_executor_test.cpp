// LocalExecutor against real programs and a real temporary folder: commands through the login shell, file
// operations, git, and what is left behind when a caller gives up.
#include <algorithm>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "process_support.hpp"
#include "support/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"
#include "workspace/local_executor.hpp"

namespace morvane::workspace_executor {
namespace {

namespace fs = std::filesystem;
using testing::OpenPipeAsStdin;
using testing::watchdog;

// Builds the text that the executor's errors are expected to carry. On Linux, ENOENT gives "No
// such file or directory (os error 2)". The tests compare whole messages, so a change to this form
// has to be made in the executor as well.
std::string os_text(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

// The members are built in the order they are declared, and each later one needs an earlier one:
// root_ is taken from folder_, HOME from home_folder_, and the executor from root_. Destruction
// runs backwards, so HOME is released before the folder it points at goes. Reordering them would
// break this.
class LocalExecutorTest : public ::testing::Test {
protected:
  // Runs a command under a token that gives up after 60 seconds, so a command that hangs ends in a
  // Cancelled exception instead of blocking the whole run. Without a folder the command runs in
  // the root.
  Result<ExecResult> exec(std::string_view command, std::optional<std::string> folder = std::nullopt,
                          OutputCallback callback = {}) {
    return executor_->exec(command, std::move(folder), std::move(callback), watchdog(std::chrono::seconds(60)));
  }

  test_support::TempFolder folder_{"morvane-local"};
  // The temporary folder may sit behind a link: the root is its canonical path, so the paths that the shell and
  // realpath print compare equal.
  std::string root_ = fs::canonical(folder_.path()).string();
  // The login shell reads the profile of an empty home, not the machine's own (which may take seconds).
  test_support::TempFolder home_folder_{"morvane-home"};
  test_support::ScopedEnv home_{"HOME", home_folder_.path().c_str()};
  std::shared_ptr<LocalExecutor> executor_ = std::make_shared<LocalExecutor>(root_);
};

// The exit code alone decides: text on stderr with code 0 is still a success. The message is the
// context, " failed: " and stderr as it came, so an empty stderr leaves "rm failed: " with its
// trailing space, and neither spaces nor a final line feed are trimmed.
TEST(ExecResult, OnlyExitCodeZeroSucceeds) {
  struct Case {
    std::int32_t exit_code;
    std::string stderr;
    std::string context;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {0, "warning: ignored\n", "write", std::nullopt},
      {2, "mkdir: cannot create directory\n", "mkdir", "mkdir failed: mkdir: cannot create directory\n"},
      {-1, "", "rm", "rm failed: "},
      {1, "  spaced  ", "mv", "mv failed:   spaced  "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.context);
    auto checked = ExecResult{"out", c.stderr, c.exit_code}.check_success(c.context);
    // error is empty when success is expected, and checked.error() may be read only when the check
    // failed.
    if (c.error)
      EXPECT_EQ(checked.error().message, *c.error);
    else
      EXPECT_TRUE(checked);
  }
}

// resolve() joins texts and does not tidy them: ".." and "~" stay as written, and an empty path
// gives the root with a slash after it. An absolute path replaces the root, a root that ends in a
// slash gets no second one, and an empty root leaves the path relative.
TEST(LocalExecutor, ResolvesRelativePathsAgainstItsRoot) {
  struct Case {
    std::string root;
    std::string path;
    std::string resolved;
  };
  const std::vector<Case> cases = {
      {"/w", "src/a.txt", "/w/src/a.txt"},
      {"/w", "/etc/hosts", "/etc/hosts"},
      {"/w", "", "/w/"},
      {"/w/", "a", "/w/a"},
      {"/w", "../x", "/w/../x"},
      {"/w", "~/x", "/w/~/x"},
      {"", "src/a.txt", "src/a.txt"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(LocalExecutor(c.root).resolve(c.path), c.resolved) << c.root << " + " << c.path;
}

TEST(LocalExecutor, NamesItselfAndCastsToItsType) {
  std::shared_ptr<WorkspaceExecutor> executor = std::make_shared<LocalExecutor>("/srv/proj");
  EXPECT_EQ(executor->label(), "local:/srv/proj");
  EXPECT_FALSE(executor->is_remote());
  // The cast gives back the very object when the type fits and a null pointer when it does not, so
  // callers have to test the result before using it.
  EXPECT_EQ(executor_cast<LocalExecutor>(*executor), executor.get());
  struct Other {};
  EXPECT_EQ(executor_cast<Other>(*executor), nullptr);
  EXPECT_TRUE(executor->close(never_cancelled()));
}

// Each case runs one command and compares both streams, the exit code and the callback's lines.
// The callback is fed from stdout alone: in "both streams" it gets "out\n" but never "err\n".
TEST_F(LocalExecutorTest, ExecReturnsTextsExitCodesAndCallbackLines) {
  fs::create_directory(folder_.path() / "sub");
  struct Case {
    std::string name;
    std::string command;
    std::optional<std::string> folder;
    // In the order stdout, stderr, exit code.
    ExecResult result;
    std::vector<std::string> lines; // what the callback receives
  };
  // Some cases need a second look. Octal 377 is the byte 0xFF, which is never valid in UTF-8 and
  // comes back as the three bytes EF BF BD. "kill -9 $$" ends the shell itself, and the output
  // from before it is kept. Brace expansion works in bash and zsh but not in a plain POSIX sh,
  // which would print "{a,b}".
  const std::vector<Case> cases = {
      {"last line gets a line feed", "printf 'one\\ntwo'", {}, {"one\ntwo\n", "", 0}, {"one\n", "two\n"}},
      {"carriage returns before line feeds dropped", "printf 'a\\r\\nb\\r\\n'", {}, {"a\nb\n", "", 0}, {"a\n", "b\n"}},
      {"both streams", "echo out; echo err >&2; exit 3", {}, {"out\n", "err\n", 3}, {"out\n"}},
      {"silent failure is a result", "exit 2", {}, {"", "", 2}, {}},
      {"a signal gives -1", "echo before; kill -9 $$", {}, {"before\n", "", -1}, {"before\n"}},
      {"invalid UTF-8 replaced", "printf 'x\\377y\\n'", {}, {"x\xEF\xBF\xBDy\n", "", 0}, {"x\xEF\xBF\xBDy\n"}},
      {"root by default", "pwd", {}, {root_ + "\n", "", 0}, {root_ + "\n"}},
      {"relative folder", "pwd", "sub", {root_ + "/sub\n", "", 0}, {root_ + "/sub\n"}},
      {"absolute folder", "pwd", root_ + "/sub", {root_ + "/sub\n", "", 0}, {root_ + "/sub\n"}},
      {"brace expansion", "echo {a,b}", {}, {"a b\n", "", 0}, {"a b\n"}},
      {"stderr read to its end after stdout closed", "exec >&-; sleep 0.2; echo late >&2", {}, {"", "late\n", 0}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    auto result = exec(c.command, c.folder, [&](std::string line) { lines.push_back(std::move(line)); });
    // ASSERT and not EXPECT: the lines below read the result's fields, which exist only on
    // success.
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(result->stdout, c.result.stdout);
    EXPECT_EQ(result->stderr, c.result.stderr);
    EXPECT_EQ(result->exit_code, c.result.exit_code);
    EXPECT_EQ(lines, c.lines);
  }
}

// A folder that can't be entered is an error of the call, not an ExecResult with an exit code,
// because no command ever ran.
TEST_F(LocalExecutorTest, ExecInAMissingFolderFailsToSpawn) {
  auto result = exec("true", "missing");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Failed to spawn: " + os_text(ENOENT));
}

TEST_F(LocalExecutorTest, ExecReadsTheLoginProfile) {
  const std::string home = (folder_.path() / "home").string();
  // sh and bash read .profile and zsh reads .zprofile, so the test holds whichever of them is the
  // login shell.
  for (const char* profile : {".profile", ".zprofile"})
    test_support::write_file(fs::path(home) / profile, "export MORVANE_PROFILE_MARK=from-profile\n");
  // Replaces the HOME set by the fixture until the test ends.
  test_support::ScopedEnv scoped_home("HOME", home.c_str());
  // The mark is taken out of this process's environment, so the command can't inherit a value and
  // the text can come only from the profile.
  test_support::ScopedEnv unset_mark("MORVANE_PROFILE_MARK", nullptr);
  auto result = exec("echo \"$MORVANE_PROFILE_MARK\"");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->stdout, "from-profile\n");
}

// cat without arguments copies its input until that ends. Empty output and exit code 0 mean that
// it met the end at once. Had it been given this process's input, it could have waited there until
// the watchdog stepped in.
TEST_F(LocalExecutorTest, ExecDoesNotReadThisProcessesStandardInput) {
  OpenPipeAsStdin stdin_pipe;
  auto result = exec("cat");
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(result->stdout, "");
  EXPECT_EQ(result->exit_code, 0);
}

// The shell, the sh it starts and the sleep in the background: a cancelled exec leaves none of them running, and
// its own child is reaped.
TEST_F(LocalExecutorTest, CancellingExecEndsTheWholeProcessGroup) {
  CancellationToken token;
  std::vector<int> pids;
  // The three lines arrive in the order they are printed: the login shell, the inner sh, then the
  // background sleep. Cancelling at the third makes sure that all three have started and that
  // their ids are known. std::stoi stops at the line feed that ends each line.
  auto on_line = [&](std::string line) {
    pids.push_back(std::stoi(line));
    if (pids.size() == 3)
      token.cancel();
  };
  auto guard = watchdog(std::chrono::seconds(60));
  // exec() takes one token and the test needs to cancel it itself, so the watchdog is tied to that
  // token instead of being passed in.
  auto registration = guard.on_cancel([token] { token.cancel(); });
  // Cancelling is reported by an exception, not by an error in the result. Callers that handle
  // only the result would let it through.
  EXPECT_THROW(
      (void)executor_->exec("echo $$; sh -c 'echo $$; sleep 1000 & echo $!; wait'", std::nullopt, on_line, token),
      Cancelled);
  ASSERT_EQ(pids.size(), 3u);
  // State 0 means that the process is gone altogether. There is no waiting here: the shell is the
  // executor's direct child and must have been reaped by the time exec() throws.
  EXPECT_EQ(testing::process_state(pids[0]), 0) << "the login shell was not reaped";
  for (int pid : pids) {
    // A killed grandchild needs a moment to die, and becomes init's to reap: a zombie is all that may remain.
    auto alive = [&] { return testing::process_state(pid) != 0 && testing::process_state(pid) != 'Z'; };
    // Waits at most 100 times 50 ms, that is five seconds, for each process.
    for (int waited = 0; waited < 100 && alive(); ++waited)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(alive()) << "process " << pid << " still runs";
  }
}

// The cap limits what the result keeps, not what the callback sees. In "lines", 99 letters and a
// line feed make 100 bytes, and 100,000,000 bytes end exactly on a line feed, so nothing is added.
// In "one line" the missing line feed is added, which gives 100,000,001. In "stderr" the callback
// gets nothing.
TEST_F(LocalExecutorTest, ExecKeepsAtMostTheCapPerStreamWhileTheCallbackGetsEverything) {
  struct Case {
    std::string name;
    std::string command;
    std::size_t callback_bytes;
  };
  // 100 MB: a million lines of 100 bytes, then the same as one line without a line feed.
  const std::vector<Case> cases = {
      {"lines", "yes " + std::string(99, 'a') + " | head -c 100000000", 100'000'000},
      {"one line", "head -c 100000000 /dev/zero | tr '\\0' a", 100'000'001},
      {"stderr", "head -c 100000000 /dev/zero | tr '\\0' a >&2", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t bytes = 0;
    std::size_t largest = 0;
    // Only sizes are kept. Storing the pieces would hold the whole 100 MB in the test.
    auto result = exec(c.command, std::nullopt, [&](std::string piece) {
      bytes += piece.size();
      largest = std::max(largest, piece.size());
    });
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_EQ(bytes, c.callback_bytes);
    // A line without an end is handed over in parts, not gathered whole. A part may pass the piece
    // size by up to 65,536 bytes.
    EXPECT_LE(largest, LocalExecutor::kLongLinePiece + 64 * 1024);
    // The marker stands at the end of stdout even when stderr was the stream that was cut. In that
    // case the marker is all that stdout holds.
    ASSERT_TRUE(result->stdout.ends_with(kExecTruncatedMarker));
    // The marker comes on top of the cap, so it is taken off before the kept text is measured.
    const std::string kept = result->stdout.substr(0, result->stdout.size() - kExecTruncatedMarker.size());
    EXPECT_LE(kept.size(), kExecOutputCap);
    EXPECT_LE(result->stderr.size(), kExecOutputCap);
    // Whichever stream overflowed must be filled exactly to the cap, so cutting too early fails as
    // well as keeping too much.
    EXPECT_EQ(std::max(kept.size(), result->stderr.size()), kExecOutputCap);
  }
}

TEST_F(LocalExecutorTest, ALongLineReachesTheCallbackInPiecesAndEndsWithALineFeed) {
  std::vector<std::string> pieces;
  auto result = exec("head -c 200000 /dev/zero | tr '\\0' a", std::nullopt,
                     [&](std::string piece) { pieces.push_back(std::move(piece)); });
  ASSERT_TRUE(result) << result.error().message;
  // 200,000 letters stay under the cap, so the result is whole and has no marker; the line feed at
  // its end is added by the executor.
  EXPECT_EQ(result->stdout, std::string(200'000, 'a') + "\n");
  EXPECT_GT(pieces.size(), 1u);
  std::string joined;
  for (const auto& piece : pieces)
    joined += piece;
  // The pieces must join up to the same text as stdout, added line feed included: nothing lost,
  // repeated or put between them.
  EXPECT_EQ(joined, result->stdout);
}

TEST_F(LocalExecutorTest, CapCutsAtACharacterBoundary) {
  // One byte, then 300,000 two-byte characters: the cap falls inside a character, which is left out whole.
  auto result = exec("printf x; head -c 300000 /dev/zero | tr '\\0' x | sed 's/x/é/g'");
  ASSERT_TRUE(result) << result.error().message;
  // The first x is printed outside the pipeline, so sed leaves it alone and the text is 1 + 2 ×
  // 300,000 = 600,001 bytes long.
  const std::string kept = result->stdout.substr(0, result->stdout.size() - kExecTruncatedMarker.size());
  // After the single byte, whole characters end at odd lengths. The cap is even, so the last whole
  // character ends one byte before it.
  EXPECT_EQ(kept.size(), kExecOutputCap - 1);
  EXPECT_TRUE(kept.ends_with("é"));
}

TEST_F(LocalExecutorTest, OneExecutorServesManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  // Counted from several threads, so it has to be atomic.
  std::atomic<int> right{0};
  for (int i = 0; i < 8; ++i) {
    // i is copied because the loop goes on changing it while the threads run. The rest is taken by
    // reference, which holds because every thread is joined before the test returns.
    threads.emplace_back([&, i] {
      // An exception that leaves a thread's function ends the whole process. A command stopped by
      // the watchdog is therefore caught here and shows up as a missing count below.
      try {
        auto result = exec("echo " + std::to_string(i));
        if (result && result->stdout == std::to_string(i) + "\n")
          ++right;
      } catch (const Cancelled&) {
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(right, 8);
}

TEST_F(LocalExecutorTest, FilesAreWrittenReadAndRemoved) {
  const auto& token = never_cancelled();
  // The length is given because the text holds a zero byte; without it the string would end after
  // "one". The folders "deep" and "deep/er" do not exist yet, so writing has to make them.
  ASSERT_TRUE(executor_->write_file("deep/er/a.txt", std::string("one\0two", 7), token));
  EXPECT_EQ(executor_->read_file("deep/er/a.txt", token), std::string("one\0two", 7));
  // The same file by its absolute path, with five bytes over the former seven. Anything left of
  // the old text would show in the next read.
  ASSERT_TRUE(executor_->write_file(root_ + "/deep/er/a.txt", "short", token));
  EXPECT_EQ(executor_->read_file("deep/er/a.txt", token), "short");
  // The checked read is never cut here, and says when the text is not the file's bytes.
  EXPECT_EQ(executor_->read_file_checked("deep/er/a.txt", token), (FileRead{"short", false, false, ""}));
  // E9 alone is "é" in Latin-1 but an incomplete sequence in UTF-8. The read replaces it and sets
  // the third field to say that the text differs from the bytes on disk.
  ASSERT_TRUE(executor_->write_file("latin1.txt", "caf\xE9", token));
  EXPECT_EQ(executor_->read_file_checked("latin1.txt", token), (FileRead{"caf\xEF\xBF\xBD", false, true, ""}));
  EXPECT_EQ(executor_->read_file_checked("missing.txt", token).error().message,
            executor_->read_file("missing.txt", token).error().message);
  // A read into a buffer used before says the same of each file: nothing of the last one stays.
  FileRead reused;
  // The file with the replaced byte goes first, so that its flag is set when the buffer is used
  // again. The next read has to clear it.
  ASSERT_TRUE(executor_->read_file_checked_into("latin1.txt", reused, token));
  ASSERT_TRUE(executor_->read_file_checked_into("deep/er/a.txt", reused, token));
  EXPECT_EQ(reused, (FileRead{"short", false, false, ""}));

  ASSERT_TRUE(executor_->mkdir("made/a/b", token));
  ASSERT_TRUE(executor_->mkdir("made/a/b", token)) << "an existing folder is no error";
  EXPECT_TRUE(fs::is_directory(folder_.path() / "made/a/b"));

  ASSERT_TRUE(executor_->rename("deep/er/a.txt", "made/a/moved.txt", token));
  EXPECT_EQ(executor_->exists("deep/er/a.txt", token), false);
  EXPECT_EQ(executor_->exists("made/a/moved.txt", token), true);

  ASSERT_TRUE(executor_->remove("made/a/moved.txt", token));
  // Puts a file deep inside "made", so the removal that follows has to take away a folder that is
  // not empty.
  ASSERT_TRUE(executor_->write_file("made/a/b/c.txt", "x", token));
  ASSERT_TRUE(executor_->remove("made", token));
  EXPECT_FALSE(fs::exists(folder_.path() / "made"));
  EXPECT_TRUE(executor_->ping(token));
}

// The table's initialisers make the calls, in order, and the loop only compares what they
// returned. An entry that changes the folder would affect the ones after it.
TEST_F(LocalExecutorTest, FailuresCarryTheSystemsText) {
  const auto& token = never_cancelled();
  test_support::write_file(folder_.path() / "file", "x");
  const std::string missing = root_ + "/missing";
  struct Case {
    std::string name;
    Result<void> outcome;
    std::string text;
  };
  // The calls return results of different types. This keeps the error and drops the value, so they
  // all fit one column of the table.
  auto fails = [](auto result) -> Result<void> {
    if (result)
      return {};
    return tl::unexpected(result.error());
  };
  // A file in the way gives different codes: EEXIST when writing below it, ENOTDIR when making a
  // folder below it. "missing/.." fails although its text alone would reduce to the root, because
  // canonicalize looks each part up on disk. The two refusals to delete are the executor's own
  // words, not the system's.
  const std::vector<Case> cases = {
      {"read", fails(executor_->read_file("missing", token)), os_text(ENOENT)},
      {"read a folder", fails(executor_->read_file("", token)), os_text(EISDIR)},
      {"count a folder", fails(executor_->count_lines("", token)), os_text(EISDIR)},
      {"stat", fails(executor_->stat("missing", token)), os_text(ENOENT)},
      {"write under a file", executor_->write_file("file/a.txt", "x", token), os_text(EEXIST)},
      {"write over a folder", executor_->write_file(root_, "x", token), os_text(EISDIR)},
      {"append to a folder", executor_->append_file("", "x", token), os_text(EISDIR)},
      {"list", fails(executor_->list_dir("missing", token)), os_text(ENOENT)},
      {"mkdir over a file", executor_->mkdir("file/sub", token), os_text(ENOTDIR)},
      {"remove", executor_->remove("missing", token), os_text(ENOENT)},
      {"remove the root", executor_->remove(".", token), "Refusing to delete the workspace root directory"},
      {"remove a folder holding the root", executor_->remove("..", token),
       "Refusing to delete a folder that holds the workspace"},
      {"rename", executor_->rename("missing", "elsewhere", token), os_text(ENOENT)},
      {"canonicalize", fails(executor_->canonicalize("missing/..", token)),
       "Failed to canonicalize " + missing + "/..: " + os_text(ENOENT)},
      {"ping", LocalExecutor(missing).ping(token), "Local workspace path does not exist: " + missing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // error() may be read only on a failure, so an unexpected success has to stop the test here.
    ASSERT_FALSE(c.outcome);
    EXPECT_EQ(c.outcome.error().message, c.text);
  }
  // For exists() a missing path is an answer, not an error.
  EXPECT_EQ(executor_->exists("missing", token), false);
}

TEST_F(LocalExecutorTest, ListsEachEntryWithItsOwnType) {
  const auto& token = never_cancelled();
  for (const char* name : {"b", "A", "a", "_x"})
    test_support::write_file(folder_.path() / name, "");
  fs::create_directory(folder_.path() / "dir");
  // A link to a folder is listed with false, as a file would be: the type is that of the entry
  // itself, not of what it leads to.
  fs::create_directory_symlink(folder_.path() / "dir", folder_.path() / "link");
  test_support::write_file(folder_.path() / "bad\xff", "");
  auto entries = executor_->list_dir("", token);
  ASSERT_TRUE(entries) << entries.error().message;
  // A folder is listed in no fixed order, so the entries are sorted before the comparison. Names
  // compare by byte: "A" is 0x41, "_" is 0x5F and "a" is 0x61, hence the order expected below.
  std::sort(entries->begin(), entries->end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  // A name that is not UTF-8 keeps its bytes: the tools show it quoted, and open it by them.
  const std::vector<DirEntry> expected = {{"A", false},       {"_x", false}, {"a", false},   {"b", false},
                                          {"bad\xff", false}, {"dir", true}, {"link", false}};
  EXPECT_EQ(*entries, expected);
  // An empty folder gives an empty list, not an error.
  EXPECT_EQ(executor_->list_dir("dir", token), std::vector<DirEntry>{});
}

TEST_F(LocalExecutorTest, LinksAreFollowedForTestsButRemovedAsLinks) {
  const auto& token = never_cancelled();
  fs::create_directory(folder_.path() / "target");
  test_support::write_file(folder_.path() / "target/kept", "x");
  fs::create_directory_symlink(folder_.path() / "target", folder_.path() / "to-target");
  // Nothing is ever created at "gone", so this link leads nowhere.
  fs::create_symlink(folder_.path() / "gone", folder_.path() / "dangling");

  // exists() asks about the target: true through the first link, false for the dangling one
  // although the link itself is there.
  EXPECT_EQ(executor_->exists("to-target", token), true);
  EXPECT_EQ(executor_->exists("dangling", token), false);
  ASSERT_TRUE(executor_->remove("dangling", token));
  // symlink_status looks at the link itself. Following it would report "missing" for a dangling
  // link even if remove() had done nothing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder_.path() / "dangling")));

  ASSERT_TRUE(executor_->remove("to-target", token));
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder_.path() / "to-target")));
  // The file behind the link must survive. Following the link while deleting would have taken it
  // too.
  EXPECT_TRUE(fs::exists(folder_.path() / "target/kept"));

  EXPECT_EQ(executor_->canonicalize("target/../target/.", token), root_ + "/target");
  fs::create_directory_symlink(folder_.path() / "target", folder_.path() / "again");
  EXPECT_EQ(executor_->canonicalize("again", token), root_ + "/target");
}

TEST_F(LocalExecutorTest, GitAnswersWhateverItsExitStatus) {
  const auto& token = never_cancelled();
  auto version = executor_->git({"--version"}, std::nullopt, token);
  ASSERT_TRUE(version) << version.error().message;
  EXPECT_TRUE(version->stdout.starts_with("git version ")) << version->stdout;
  EXPECT_EQ(version->exit_code, 0);

  // git ran and said no, so this is a result with its exit code and text. An error is kept for the
  // case where git could not be run.
  auto rejected = executor_->git({"no-such-subcommand"}, std::nullopt, token);
  ASSERT_TRUE(rejected) << rejected.error().message;
  EXPECT_NE(rejected->stderr.find("'no-such-subcommand' is not a git command"), std::string::npos) << rejected->stderr;
  EXPECT_EQ(rejected->exit_code, 1);

  auto outside = executor_->git({"status"}, std::nullopt, token);
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->exit_code, 128);
  EXPECT_TRUE(outside->stderr.starts_with("fatal: not a git repository")) << outside->stderr;

  // git runs an alias that starts with "!" as a shell command, so echo prints the environment that
  // git was given. LC_ALL=C keeps git's messages in English, which the text checks above rely on,
  // and GIT_TERMINAL_PROMPT=0 stops it from asking for a password on the terminal.
  auto environment =
      executor_->git({"-c", "alias.env=!echo \"$LC_ALL $GIT_TERMINAL_PROMPT\"", "env"}, std::nullopt, token);
  ASSERT_TRUE(environment);
  EXPECT_EQ(environment->stdout, "C 0\n");

  // A folder that is not one runs nothing.
  test_support::write_file(folder_.path() / "file.txt", "x");
  // A missing folder and a plain file get the same message, with the full path in it.
  for (const std::string folder : {"missing", "file.txt"}) {
    auto missing = executor_->git({"status"}, folder, token);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Not an existing folder: " + root_ + "/" + folder);
  }
}

TEST_F(LocalExecutorTest, GitRunsInTheGivenFolder) {
  const auto& token = never_cancelled();
  ASSERT_TRUE(executor_->mkdir("repo", token));
  // The folder is given relative here and absolute in the next call; both have to lead to the same
  // repository.
  auto init = executor_->git({"init", "-q", "-b", "main"}, "repo", token);
  ASSERT_TRUE(init && init->exit_code == 0) << (init ? init->stderr : init.error().message);
  auto top = executor_->git({"rev-parse", "--show-toplevel"}, root_ + "/repo", token);
  ASSERT_TRUE(top);
  // git prints the real path of the repository, which matches because root_ is canonical.
  EXPECT_EQ(top->stdout, root_ + "/repo\n");
}

} // namespace
} // namespace morvane::workspace_executor
