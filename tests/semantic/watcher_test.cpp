// The workspace watchers on real folders (inotify, the 2-second debounce) and the exclusion rule.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "semantic/semantic_index.hpp"
#include "semantic/workspace_watcher.hpp"
#include "semantic_fixture.hpp"

namespace morvane::semantic::testing {
namespace {

// Compares whole lines, so "modified sub" is not found in "modified sub/inner.txt"; the negative
// checks below depend on that.
bool contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Follows one workspace from its first walk through a batch of edits, and checks each outcome in
// the event log, the files table and the search.
TEST_F(SemanticTest, AWatchedWorkspaceKeepsInStepWithItsEdits) {
  const auto outside = workspace("outside", {{"secret.txt", "outside secret words"}});
  const auto root = workspace("watched", {{"a.txt", "first version"}, {"gone.txt", "soon deleted"}});
  const auto id = profile(root);
  ASSERT_TRUE(initial_indexing(app, id));
  // The watcher starts before the walk, which reports each file it indexed.
  auto initial = watcher_log();
  ASSERT_EQ(initial.size(), 3u) << ::testing::PrintToString(initial);
  EXPECT_EQ(initial[0], "started " + root.string());
  // The two files may be indexed in either order. Only the entries after "started" are sorted,
  // since that one has to come first.
  std::sort(initial.begin() + 1, initial.end());
  EXPECT_EQ(initial[1], "indexed a.txt");
  EXPECT_EQ(initial[2], "indexed gone.txt");
  // What the watcher reported after the walk.
  auto watched = [&] {
    // watcher_log answers the whole history, so the three entries of the first walk are skipped.
    // The offset is valid because the size was asserted above and the history only grows.
    auto log = watcher_log();
    return std::vector<std::string>(log.begin() + 3, log.end());
  };

  test_support::write_file(root / "a.txt", "second version of apples");
  test_support::write_file(root / "sub/inner.txt", "a new folder with pears");
  test_support::write_file(root / ".env", "API_KEY=secret words");
  test_support::write_file(root / "node_modules/x/index.js", "module words");
  // The length is given because the literal begins with a null byte; without it the string would
  // be empty.
  test_support::write_file(root / "binary.dat", std::string("\0\0\0\0", 4));
  // The target lies outside the workspace, so following the link would bring foreign text into the
  // index. The last search of this test looks for exactly that text.
  fs::create_symlink(outside / "secret.txt", root / "link.txt");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  fs::remove(root / "gone.txt");

  // Waiting for the outcome instead of a fixed time leaves room for the debounce and the indexing,
  // up to the 20 seconds of eventually.
  ASSERT_TRUE(eventually([&] {
    const auto log = watched();
    return contains(log, "indexed a.txt") && contains(log, "indexed sub/inner.txt") &&
           contains(log, "deleted gone.txt");
  })) << ::testing::PrintToString(watcher_log());
  const auto log = watched();
  // An excluded folder is reported under its own name, not as node_modules/x/index.js. The new
  // folder sub, which is not excluded, shows up only through its file.
  for (const char* line : {"modified a.txt", "modified sub/inner.txt", "ignored .env", "ignored node_modules"})
    EXPECT_TRUE(contains(log, line)) << line << " in " << ::testing::PrintToString(log);
  // A link or a pipe is never indexed, and not excluded either: it is passed over without an event.
  for (const char* line : {"modified .env", "modified binary.dat", "modified sub", "modified link.txt",
                           "ignored link.txt", "modified pipe", "ignored pipe"})
    EXPECT_FALSE(contains(log, line)) << line;

  // count binds a single parameter, which goes to the workspace path, so the file path is put into
  // the SQL text. That suits the fixed names used here, which contain no quotes.
  auto stored = [&](const std::string& path) {
    return count("SELECT COUNT(*) FROM files WHERE path = '" + path + "' AND workspace_path = ?", root.string());
  };
  EXPECT_EQ(stored("a.txt"), 1);
  EXPECT_EQ(stored("sub/inner.txt"), 1);
  EXPECT_EQ(stored("gone.txt"), 0);
  EXPECT_EQ(stored(".env"), 0);
  EXPECT_EQ(stored("link.txt"), 0);
  auto found = semantic_search(app, "a new folder with pears", id);
  ASSERT_TRUE(found);
  EXPECT_NE(hits_text(*found).find("sub/inner.txt"), std::string::npos) << hits_text(*found);
  EXPECT_EQ(hits_text(semantic_search(app, "outside secret words", id).value()), "[]");
}

// Catches a re-index in the middle of its embedding request and saves the file again; only the
// second text may end up stored. The events are handed over directly and no watcher is started,
// hence no "started" entry in the log.
TEST_F(SemanticTest, ASecondSaveAbortsTheRunningReindex) {
  const auto root = workspace("saves", {});
  const auto file = root / "f.txt";
  test_support::write_file(file, "draft one");
  // The slow answer leaves time for the second save while the first run still waits.
  ollama.embedding_delay_ms = 1500;
  watcher::handle_workspace_events(app, root.string(), {file});
  // One logged request shows that the first run has reached the embedding call, so the second save
  // falls into that run and not before it.
  ASSERT_TRUE(eventually([&] { return ollama.embedding_log.size() == 1; }));
  test_support::write_file(file, "draft two");
  watcher::handle_workspace_events(app, root.string(), {file});
  ASSERT_TRUE(eventually([&] { return contains(watcher_log(), "indexed f.txt"); }));
  // 1700 ms is longer than the 1500 ms delay, so a first run that had carried on would have logged
  // its own "indexed f.txt" by now. The exact log below has two saves and one finished run.
  std::this_thread::sleep_for(std::chrono::milliseconds(1700));
  EXPECT_EQ(watcher_log(), (std::vector<std::string>{"modified f.txt", "modified f.txt", "indexed f.txt"}));
  // One chunk holds the new text, and the next query finds one chunk in all; together they rule
  // out that the first draft was stored too.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunk_metadata m JOIN files f ON m.file_id = f.id WHERE f.workspace_path = ? "
                  "AND m.text_content = 'draft two'",
                  root.string()),
            1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunk_metadata m JOIN files f ON m.file_id = f.id WHERE f.workspace_path = ?",
                  root.string()),
            1);
  EXPECT_TRUE(eventually([&] { return app.state<watcher::WatcherState>().indexing_tasks->pending() == 0; }));
}

// An error delivery names no files, so the only way to catch up is to compare the folder with the
// database: the new file has to appear, the removed one has to go, and the unchanged one has to be
// left alone.
TEST_F(SemanticTest, LostChangesStartARescanInsteadOfBeingDropped) {
  const auto root = workspace("overflow", {{"old.txt", "kept words"}, {"removed.txt", "removed words"}});
  ASSERT_TRUE(initial_indexing(app, profile(root)));
  // Counted after the first indexing, so the final comparison sees only later requests: one for
  // unseen.txt and none for old.txt.
  const auto requests = ollama.embedding_log.size();
  test_support::write_file(root / "unseen.txt", "a change no event reported");
  fs::remove(root / "removed.txt");
  watcher::on_workspace_delivery(app, root.string(), fail_text("file-system event queue overflowed"));
  ASSERT_TRUE(eventually([&] {
    return count("SELECT COUNT(*) FROM files WHERE workspace_path = ? AND path = 'unseen.txt' AND hash != ''",
                 root.string()) == 1;
  }));
  // Awaited on its own, as the removal need not be finished when the new file is stored.
  EXPECT_TRUE(eventually([&] {
    return count("SELECT COUNT(*) FROM files WHERE workspace_path = ? AND path = 'removed.txt'", root.string()) == 0;
  }));
  EXPECT_EQ(ollama.embedding_log.size(), requests + 1) << "the unchanged file costs no request";
}

// The second path differs only by its trailing slash. That call succeeds too, but the list keeps
// one path, without the slash, and the log keeps one "started" entry.
TEST_F(SemanticTest, OneWatcherPerWorkspaceWhateverTheSpelling) {
  const auto root = workspace("spelling", {});
  ASSERT_TRUE(watcher::setup_watcher(app, root.string()));
  ASSERT_TRUE(watcher::setup_watcher(app, root.string() + "/"));
  EXPECT_EQ(*watcher::get_active_watchers(app), std::vector<std::string>{root.string()});
  EXPECT_EQ(watcher_log(), std::vector<std::string>{"started " + root.string()});
}

// Apart from .gitignore, none of the paths exist on disk, so the answers come from the path text
// and the rules alone.
TEST(WatcherIgnore, ExcludesByNameSuffixAndTheRootsGitignore) {
  test_support::TempFolder root{"morvane-ignore"};
  const std::string base = root.path().string();
  test_support::write_file(root.path() / ".gitignore", "*.log\n!keep.log\n");
  // Loaded after the file is written, so both of its lines apply: "*.log" excludes build.log and
  // logs/a.log, and "!keep.log" lets keep.log back in.
  watcher::reload_ignore_rules(base);
  struct Case {
    std::string path;
    bool ignored;
  };
  // Some cases mark the edges of a rule. deps.lock is excluded by its ending, but src/lock.rs is
  // not. a/target/b.rs is excluded, but Target/x is not, so case counts. In the last case
  // backslashes separate folders just as slashes do.
  const std::vector<Case> cases = {{"node_modules/x/index.js", true},
                                   {".git/HEAD", true},
                                   {"a/target/b.rs", true},
                                   {"src/app.min.js", true},
                                   {"deps.lock", true},
                                   {"logo.png.meta", true},
                                   {".map", true},
                                   {"src/lock.rs", false},
                                   {"build.log", true},
                                   {"logs/a.log", true},
                                   {"keep.log", false},
                                   {"Target/x", false},
                                   {"src\\obj\\y.cs", true}};
  for (const auto& c : cases)
    EXPECT_EQ(watcher::should_ignore(base, c.path), c.ignored) << c.path;
  // An edit of the root's .gitignore is read at its next check.
  test_support::write_file(root.path() / ".gitignore", "*.txt\n");
  // Still answered from the cached rules, which know "*.log" but not "*.txt".
  EXPECT_FALSE(watcher::should_ignore(base, "notes.txt"));
  // The check of ".gitignore" itself (the watcher reports its change) drops the cached rules.
  (void)watcher::should_ignore(base, ".gitignore");
  // The new rules replace the old ones instead of adding to them, so build.log is no longer
  // excluded.
  EXPECT_TRUE(watcher::should_ignore(base, "notes.txt"));
  EXPECT_FALSE(watcher::should_ignore(base, "build.log"));
}

} // namespace
} // namespace morvane::semantic::testing
