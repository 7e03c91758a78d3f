// The index of a watched workspace follows the workspace as it changes, through the `morvane --headless` program
// and the Ollama stand-in: each case is judged against the files on disk once the watcher has settled.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include <nlohmann/json.hpp>

#include "index_oracle.hpp"
#include "providers/standins.hpp"
#include "support/build_paths.hpp"
#include "support/files.hpp"
#include "support/headless_program.hpp"
#include "support/programs.hpp"
#include "support/temp_folder.hpp"

namespace morvane::semantic::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

class FollowProgram : public ::testing::Test {
protected:
  test_support::TempFolder temp{"morvane-follow"};
  providers::testing::OllamaStandIn ollama;
  fs::path folder = temp.path() / "work" / "project";
  std::unique_ptr<test_support::HeadlessProgram> program;
  json id;

  void SetUp() override { ollama.tags = {"nomic-embed-text:latest"}; }

  // Can be called again after program->finish(): the same temp.path() is passed, so the new run
  // finds the profile and index of the last one and `id` stays valid. The new object is
  // constructed before the assignment destroys the old one, so a running program must be finished
  // first.
  void open_program() {
    program = std::make_unique<test_support::HeadlessProgram>(
        morvane::test_support::kMorvaneBinary, temp.path(),
        test_support::HeadlessProgram::Environment{{"MORVANE_BASE_URL_OLLAMA", ollama.origin()}});
  }

  // Starts the program with the workspace as a profile.
  void launch() {
    fs::create_directories(folder);
    open_program();
    id = program->ok("add_workspace_profile", {{"path", folder.string()}, {"name", "P"}, {"profileType", "local"}});
    ASSERT_TRUE(id.is_number());
  }

  // Starts the program and indexes the workspace.
  void start() {
    launch();
    ASSERT_EQ(program->ok("initial_indexing", {{"workspaceId", id}}, 300s), nullptr);
  }

  // The embedding requests so far that name `path` as the file.
  std::size_t requests_for(const std::string& path) {
    std::size_t found = 0;
    // The log holds raw JSON bodies, where a line break is a backslash and an "n"; hence the
    // escaped backslash. Matching through that line end keeps "big.txt" from also counting a
    // longer name that starts the same way.
    for (const auto& request : ollama.embedding_log.all())
      if (request.body.find("File: " + path + "\\n") != std::string::npos)
        ++found;
    return found;
  }

  // Runs after a failed assertion too, when the program may not have been started yet. Otherwise
  // each test also requires the program to exit with 0.
  void TearDown() override {
    if (program) {
      EXPECT_EQ(program->finish(), 0);
    }
  }

  // Reads the database while the program may still be writing to it, so a difference means little
  // until settled() has given the index time to catch up.
  std::string differences() {
    return index_differences(stored_index(program->database(), folder), expected_index(folder));
  }

  // When the last "watcher-log" line came.
  std::chrono::steady_clock::time_point last_watcher_line() {
    const auto lines = program->lines();
    // Walks back from the newest line; the test in the condition comes before the decrement, so
    // the unsigned index stops at 0.
    for (std::size_t i = lines.size(); i-- > 0;)
      if (lines[i].is_object() && lines[i].value("event", "") == "watcher-log")
        return program->arrival(i);
    // With no watcher line yet, this is the clock's epoch, which settled() takes for a long
    // silence.
    return {};
  }

  // Waits until the index holds what the disk holds and the watcher has been quiet for longer than its debounce, so
  // that no change is still on its way; then answers the differences, "" when there are none.
  std::string settled(std::chrono::seconds limit = 180s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string now = differences();
    while (std::chrono::steady_clock::now() < deadline) {
      // Agreement alone is not enough: just after a save the watcher may not have begun, and an
      // index that matches now could still be changed by work under way.
      const bool quiet = std::chrono::steady_clock::now() - last_watcher_line() > 3s;
      if (now.empty() && quiet)
        return differences();
      std::this_thread::sleep_for(200ms);
      now = differences();
    }
    // At the limit the last differences are returned, so the failing assertion prints what is
    // still wrong.
    return now;
  }

  // The paths of a search's hits, in the order given.
  std::vector<std::string> found(const std::string& query) {
    // The answer is a string that itself holds JSON, so it is parsed a second time. Any other kind
    // of answer gives an empty list.
    const json answer = program->ok("semantic_search", {{"query", query}, {"workspaceId", id}});
    std::vector<std::string> paths;
    if (answer.is_string())
      for (const auto& hit : json::parse(answer.get<std::string>()))
        paths.push_back(hit["path"]);
    return paths;
  }
};

// The names are picked to catch careless matching of paths: "alphabet.txt" shares its first
// letters with the folder "alpha" but must stay, and "100%_x" contains both wildcards of SQL's
// LIKE. "beta" moves out of the workspace altogether, so its rows must go with nothing to replace
// them.
TEST_F(FollowProgram, AFolderRenamedOrMovedOutLeavesTheIndex) {
  test_support::write_file(folder / "alpha/a.txt", "apples in the alpha folder");
  test_support::write_file(folder / "alpha/deep/b.txt", "berries deep in alpha");
  test_support::write_file(folder / "alphabet.txt", "letters beside the folder");
  test_support::write_file(folder / "beta/c.txt", "cherries in beta");
  test_support::write_file(folder / "100%_x/d.txt", "dates behind wildcards");
  start();
  ASSERT_EQ(settled(), "");

  fs::rename(folder / "alpha", folder / "alpha2");
  fs::rename(folder / "beta", temp.path() / "beta-outside");
  fs::rename(folder / "100%_x", folder / "plain");
  EXPECT_EQ(settled(), "");
  EXPECT_EQ(found("apples in the alpha folder"), std::vector<std::string>{"alpha2/a.txt"});
  EXPECT_EQ(found("cherries in beta"), std::vector<std::string>{});
  EXPECT_EQ(found("letters beside the folder"), std::vector<std::string>{"alphabet.txt"});
}

// `count` paragraphs of about 3000 bytes, each its own chunk, made of words that name the version.
std::string paragraphs(int count, const std::string& version) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    // The target is the size of the whole text, not of one paragraph, so overshoot does not add
    // up. With version "first", paragraph 0 stops at 3010 bytes, the blank line makes 3012, and
    // paragraph 1 runs on until the text reaches 6000.
    for (int word = 0; text.size() < static_cast<std::size_t>(i + 1) * 3000; ++word)
      text += fmt::format("{}w{}p{} ", version, word % 40, i);
    text += "\n\n";
  }
  return text;
}

TEST_F(FollowProgram, ASaveDuringTheFirstIndexingKeepsTheNewText) {
  test_support::write_file(folder / "big.txt", paragraphs(30, "first"));
  test_support::write_file(folder / "small.txt", "a small neighbour");
  // Slows each embedding so that the save below lands while big.txt is still being indexed.
  ollama.embedding_delay_ms = 40;
  launch();
  // Sent without waiting for the answer, since the test has to act while the indexing runs; the
  // answer is picked out by this id further down.
  const int indexing = program->send("initial_indexing", {{"workspaceId", id}});
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  // Three requests out of thirty paragraphs show that the old text has been read and is partly
  // embedded.
  while (requests_for("big.txt") < 3 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  ASSERT_GE(requests_for("big.txt"), 3u);
  // The new text is shorter, 20 paragraphs against 30, so chunks left over from the first text
  // would show up as differences.
  test_support::write_file(folder / "big.txt", paragraphs(20, "second"));
  ASSERT_TRUE(program->wait_for(
      [&](const json& line) { return line.is_object() && line.value("id", json()) == indexing; }, 300s));
  EXPECT_EQ(settled(), "");
}

TEST_F(FollowProgram, FilesSavedAgainAndAgainWhileTheyAreReindexed) {
  constexpr int kFiles = 200;
  auto write_all = [&](int round) {
    // The paragraph count changes with every round: file 0 has 1, 2, 3 and then 1 again in rounds
    // 0 to 3. Reindexing therefore has to add chunks as well as remove them.
    for (int i = 0; i < kFiles; ++i)
      test_support::write_file(folder / fmt::format("f{:03}.txt", i),
                               paragraphs(1 + (i + round) % 3, fmt::format("r{}f{}", round, i)));
  };
  write_all(0);
  start();
  ASSERT_EQ(settled(), "");
  ollama.embedding_delay_ms = 5;
  for (int round = 1; round <= 10; ++round) {
    write_all(round);
    // A round holds about 400 paragraphs, which at 5 ms each take some 2 s if embedded one after
    // another, so new saves arrive while older ones are still being worked on.
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_EQ(settled(), "");
}

// Runs git in the workspace; records a failure when it fails.
void git(const fs::path& folder, std::vector<std::string> arguments) {
  // The identity is given on the command line because a commit fails on a machine where git has
  // none configured.
  arguments.insert(arguments.begin(), {"git", "-C", folder.string(), "-c", "user.name=t", "-c", "user.email=t@t"});
  const auto ran = test_support::run_program(arguments);
  EXPECT_EQ(ran.exit_code, 0) << ran.err;
}

TEST_F(FollowProgram, ABranchSwitchOfHundredsOfFilesAndBack) {
  constexpr int kFiles = 400;
  for (int i = 0; i < kFiles; ++i)
    test_support::write_file(folder / fmt::format("src/m{}/f{:03}.txt", i % 8, i),
                             paragraphs(1, fmt::format("main{}", i)));
  git(folder, {"init", "-q", "-b", "main"});
  git(folder, {"add", "."});
  git(folder, {"commit", "-q", "-m", "main"});
  git(folder, {"checkout", "-q", "-b", "other"});
  // The other branch changes 300 files, deletes a folder of 50 and adds 40.
  for (int i = 0; i < 300; ++i)
    test_support::write_file(folder / fmt::format("src/m{}/f{:03}.txt", i % 8, i),
                             paragraphs(1 + i % 2, fmt::format("other{}", i)));
  // Folder m7 holds the files with i % 8 == 7, and 37 of them were rewritten just above. The
  // commit thus has 263 changed files, 50 deleted and 40 added.
  fs::remove_all(folder / "src/m7");
  for (int i = 0; i < 40; ++i)
    test_support::write_file(folder / fmt::format("new/n{:02}.txt", i), paragraphs(1, fmt::format("new{}", i)));
  git(folder, {"add", "-A"});
  git(folder, {"commit", "-q", "-m", "other"});
  // Back to main before the program starts, so the first indexing sees main and the later checkout
  // changes 353 files in one go.
  git(folder, {"checkout", "-q", "main"});

  start();
  ASSERT_EQ(settled(), "");
  git(folder, {"checkout", "-q", "other"});
  EXPECT_EQ(settled(), "");
  git(folder, {"checkout", "-q", "main"});
  EXPECT_EQ(settled(), "");
  // With the embedding server up, no file had to wait for another try: the database was never too busy.
  EXPECT_EQ(program->errors().find("kept for another try"), std::string::npos) << program->errors();
}

// The last "index-status" message for the workspace; "" when none came or no file waits.
std::string waiting_message(const test_support::HeadlessProgram& program, const fs::path& folder) {
  std::string message;
  for (const auto& status : program.events("index-status"))
    if (status.value("workspace", "") == folder.string())
      message = status.value("message", "");
  return message;
}

TEST_F(FollowProgram, AnEmbeddingServerSlowFailingOrDownKeepsTheOldChunksUntilItIsBack) {
  for (const char* name : {"a", "b", "c", "d"})
    test_support::write_file(folder / fmt::format("{}.txt", name), fmt::format("{} first version words", name));
  start();
  ASSERT_EQ(settled(), "");

  struct Case {
    std::string name;
    std::function<void(bool)> trouble; // on, then off
    std::string message;
  };
  const std::vector<Case> cases = {
      {"failing", [&](bool on) { ollama.embedding_status = on ? 500 : 0; },
       "2 files waiting: the embedding server fails: Ollama API error: 500 Internal Server Error"},
      {"down", [&](bool on) { ollama.embeddings_down = on; }, "2 files waiting: the embedding server does not answer"},
      // Longer than the request's 10-second limit.
      {"slow", [&](bool on) { ollama.embedding_delay_ms = on ? 10500 : 0; },
       "2 files waiting: the embedding server does not answer"},
  };
  int version = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew for each case, because the case before has left new chunks for a.txt and b.txt.
    const IndexPicture before = stored_index(program->database(), folder);
    c.trouble(true);
    // Gives each case a text not yet indexed; the same words again would leave nothing to embed.
    ++version;
    test_support::write_file(folder / "a.txt", fmt::format("a version {} words", version));
    test_support::write_file(folder / "b.txt", fmt::format("b version {} words", version));
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    // The message may first name one file only, so the wait goes on until both are counted. Only
    // the start is compared, as more text may follow.
    while (!waiting_message(*program, folder).starts_with(c.message) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(50ms);
    EXPECT_EQ(waiting_message(*program, folder).substr(0, c.message.size()), c.message);
    // Both files keep the chunks of their last indexed text meanwhile.
    EXPECT_EQ(stored_index(program->database(), folder), before);
    EXPECT_TRUE(program->errors().find("[Watcher] Indexing a.txt failed, kept for another try") != std::string::npos);
    // No file is touched after this, so the new text can reach the index only through the
    // program's own retry.
    c.trouble(false);
    EXPECT_EQ(settled(), "");
    EXPECT_EQ(waiting_message(*program, folder), "");
  }
  EXPECT_EQ(program->ok("get_index_status", json::object()), json::array());
}

// The workspaces the program says it watches, once they are `expected` (60 s at most).
json watched_become(test_support::HeadlessProgram& program, const json& expected) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  json now = program.ok("get_active_watchers", json::object());
  while (now != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    now = program.ok("get_active_watchers", json::object());
  }
  // The last answer is returned even when time runs out, so the caller's comparison shows what was
  // watched instead.
  return now;
}

TEST_F(FollowProgram, AWorkspaceFolderRemovedAndClonedAgainIsWatchedAgain) {
  test_support::write_file(folder / "kept.txt", "kept kiwis");
  test_support::write_file(folder / "edited.txt", "edited eggplants before");
  test_support::write_file(folder / "deleted.txt", "deleted dates");
  git(folder, {"init", "-q", "-b", "main"});
  git(folder, {"add", "."});
  git(folder, {"commit", "-q", "-m", "first"});
  // The bare clone lies outside the workspace and so survives its removal.
  const fs::path origin = temp.path() / "origin.git";
  git(temp.path(), {"clone", "-q", "--bare", folder.string(), origin.string()});
  start();
  ASSERT_EQ(settled(), "");
  ASSERT_EQ(watched_become(*program, json::array({folder.string()})), json::array({folder.string()}));

  fs::remove_all(folder);
  // Waiting for the empty list before cloning makes sure the removal was noticed; otherwise the
  // folder could be back before the program saw it go.
  EXPECT_EQ(watched_become(*program, json::array()), json::array()) << "a folder that is gone is not watched";
  // Run from the parent, since git -C needs a folder that exists.
  git(temp.path(), {"clone", "-q", origin.string(), folder.string()});
  EXPECT_EQ(watched_become(*program, json::array({folder.string()})), json::array({folder.string()}));
  EXPECT_EQ(settled(), "");

  test_support::write_file(folder / "edited.txt", "edited eggplants after");
  test_support::write_file(folder / "new.txt", "new nectarines");
  fs::remove(folder / "deleted.txt");
  EXPECT_EQ(settled(), "");
  EXPECT_EQ(found("edited eggplants after"), std::vector<std::string>{"edited.txt"});
  EXPECT_EQ(found("new nectarines"), std::vector<std::string>{"new.txt"});
  EXPECT_EQ(found("deleted dates"), std::vector<std::string>{});
  // Indexing it again leaves the one live watcher.
  EXPECT_EQ(program->ok("initial_indexing", {{"workspaceId", id}}, 300s), nullptr);
  EXPECT_EQ(program->ok("get_active_watchers", json::object()), json::array({folder.string()}));
}

// Paths that stop being text files the index takes: their rows go, whether the change happens while the program is
// closed (the next indexing's scan) or while it watches.
TEST_F(FollowProgram, RowsOfWhatIsNoLongerAnIndexableTextFileGo) {
  const fs::path outside = temp.path() / "elsewhere";
  test_support::write_file(outside / "x.txt", "elsewhere text");
  auto write_texts = [&] {
    // For a symbolic link, remove_all deletes the link and not its target. Without this, the
    // second round would write through the links into `outside`.
    for (const char* path : {"linked", "file_link.txt", "now_folder.txt"})
      fs::remove_all(folder / path);
    test_support::write_file(folder / "binary.txt", "binary bananas");
    test_support::write_file(folder / "wide.txt", "wide walnuts");
    test_support::write_file(folder / "linked/a.txt", "linked lemons");
    test_support::write_file(folder / "linked/deep/b.txt", "linked limes");
    test_support::write_file(folder / "file_link.txt", "file figs");
    test_support::write_file(folder / "now_folder.txt", "folder fennel");
    test_support::write_file(folder / "plain.txt", "plain peas");
  };
  auto change = [&] {
    // The length is given because a plain literal would end at the first NUL: 3 NUL bytes and 14
    // letters make 17.
    test_support::write_file(folder / "binary.txt", std::string("\0\0\0binary bananas", 17));
    // UTF-16 with its byte-order mark, as an editor saves it.
    std::string wide = "\xff\xfe";
    // Each ASCII letter becomes two bytes, the second one NUL, so these 12 characters bring 12 NUL
    // bytes.
    for (char c : std::string("wide walnuts"))
      wide += {c, '\0'};
    test_support::write_file(folder / "wide.txt", wide);
    fs::remove_all(folder / "linked");
    // The link leads to x.txt outside the workspace; the query "elsewhere text" checks that
    // neither this link nor the one to the file is followed.
    fs::create_directory_symlink(outside, folder / "linked");
    fs::remove(folder / "file_link.txt");
    fs::create_symlink(outside / "x.txt", folder / "file_link.txt");
    fs::remove(folder / "now_folder.txt");
    test_support::write_file(folder / "now_folder.txt/inner.txt", "inner ivy");
  };
  auto nothing_left = [&] {
    for (const char* query : {"binary bananas", "wide walnuts", "linked lemons", "linked limes", "file figs",
                              "folder fennel", "elsewhere text"})
      EXPECT_EQ(found(query), std::vector<std::string>{}) << query;
    // A search that finds nothing at all would pass the checks above, so one untouched file must
    // still be found.
    EXPECT_EQ(found("plain peas"), std::vector<std::string>{"plain.txt"});
  };
  write_texts();
  start();
  ASSERT_EQ(settled(), "");
  {
    SCOPED_TRACE("while closed");
    // The program is stopped before the change, so no watcher sees it and only the scan of the
    // next indexing can remove the rows.
    ASSERT_EQ(program->finish(), 0);
    change();
    open_program();
    ASSERT_EQ(program->ok("initial_indexing", {{"workspaceId", id}}, 300s), nullptr);
    EXPECT_EQ(settled(), "");
    nothing_left();
  }
  {
    SCOPED_TRACE("while watched");
    write_texts();
    // The original texts must be back in the index first, or there would be no rows for the
    // watcher to remove.
    ASSERT_EQ(settled(), "");
    change();
    EXPECT_EQ(settled(), "");
    nothing_left();
  }
}

} // namespace
} // namespace morvane::semantic::testing
