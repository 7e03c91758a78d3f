// Indexing, search and the maintenance commands against the Ollama stand-in, on the real database with vec0.
#include <gtest/gtest.h>

#include <map>

#include <fmt/format.h>

#include "semantic/embeddings.hpp"
#include "semantic/semantic_index.hpp"
#include "semantic/tool_rows.hpp"
#include "semantic/workspace_watcher.hpp"
#include "semantic_fixture.hpp"
#include "storage/semantic_rows.hpp"
#include "tools/execute_tool.hpp"
#include "tools/tool_table.hpp"

namespace morvane::semantic::testing {
namespace {

// A failed search is recorded with EXPECT_TRUE, which does not stop the test, and comes back as a
// JSON null. Iterating over null yields nothing, so paths_of then returns an empty list instead of
// throwing. A caller that expects an empty list still fails, because the failure is already on
// record here.
nlohmann::json search(const shell::AppHandle& app, const std::string& query, std::int32_t id,
                      std::optional<std::string> workspace = std::nullopt,
                      std::optional<std::string> search_path = std::nullopt) {
  auto found = semantic_search(app, query, id, workspace, search_path);
  EXPECT_TRUE(found) << (found ? "" : found.error().message);
  return found ? nlohmann::json::parse(hits_text(*found)) : nlohmann::json();
}

// Keeps the order of the hits and any repeats, so comparing with a one-element list checks that
// there is exactly one hit as well as where it is.
std::vector<std::string> paths_of(const nlohmann::json& hits) {
  std::vector<std::string> paths;
  for (const auto& hit : hits)
    paths.push_back(hit["path"].get<std::string>());
  return paths;
}

TEST_F(SemanticTest, IndexesOnceFindsByMeaningAndSkipsUnchangedFiles) {
  // The files left out hold the same words as src/parser.rs, so a wrongly admitted one would show
  // up as a hit. The binary content is built with its length, 3 zero bytes plus 6 letters, because
  // a plain literal would end at the first zero byte and leave an empty file.
  const auto root = workspace("project", {{"src/parser.rs", "tokenizer parser grammar rules"},
                                          {"docs/guide.md", "installation guide for new users"},
                                          {".env", "SECRET_TOKEN tokenizer parser grammar"},
                                          {"node_modules/x/index.js", "tokenizer parser grammar"},
                                          {"image.bin", std::string("\0\0\0binary", 9)}});
  const auto id = profile(root);
  ASSERT_TRUE(initial_indexing(app, id));
  // Two text files the walk admits: one request each (one chunk each).
  EXPECT_EQ(ollama.embedding_log.size(), 2u);
  // The request's keys in the order Ollama documents them.
  for (const auto& request : ollama.embedding_log.all())
    EXPECT_TRUE(request.body.starts_with(R"({"model":"nomic-embed-text","prompt":"search_document: )") &&
                request.body.ends_with(R"(","keep_alive":"1m"})"))
        << request.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE workspace_path = ? AND hash != ''", root.string()), 2);
  // Each indexed file is reported as it is done, with the chunks it stored; an unchanged one stores none.
  auto progress = [&] {
    // The sum runs over the events of all runs so far, so the later call must give the same totals
    // as the first. An event without a "chunks" value counts as 100, which makes a missing field
    // visible: a second such report for a file would turn 1 into 101.
    std::map<std::string, std::size_t> chunks;
    for (const auto& log : events("watcher-log"))
      if (log["event_type"] == "indexed")
        chunks[log["path"].get<std::string>()] += log.value("chunks", std::size_t{100});
    return chunks;
  };
  EXPECT_EQ(progress(), (std::map<std::string, std::size_t>{{"docs/guide.md", 1}, {"src/parser.rs", 1}}));

  const auto hits = search(app, "parser grammar", id);
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits[0]["path"], "src/parser.rs");
  EXPECT_EQ(hits[0]["preview"], "tokenizer parser grammar rules");
  EXPECT_GT(hits[0]["score"].get<double>(), 0.7);
  // The .env file contains all the words of the query, so it would be among the hits if it had
  // been indexed.
  EXPECT_EQ(hits.dump().find("SECRET"), std::string::npos);

  // A second run of the unchanged workspace asks for no embedding; a touched file only is embedded again.
  const auto before = ollama.embedding_log.size();
  ASSERT_TRUE(initial_indexing(app, id));
  EXPECT_EQ(ollama.embedding_log.size(), before);
  EXPECT_EQ(progress(), (std::map<std::string, std::size_t>{{"docs/guide.md", 1}, {"src/parser.rs", 1}}));
  // New content gives the file a new hash, which is what marks it as changed. The other file keeps
  // its hash, so the embedding log grows by one request.
  test_support::write_file(root / "docs/guide.md", "installation guide for new users, revised");
  ASSERT_TRUE(initial_indexing(app, id));
  EXPECT_EQ(ollama.embedding_log.size(), before + 1);
  EXPECT_TRUE(events("toast-event").empty());
  EXPECT_EQ(events("watcher-status-changed").back(), root.string());

  // A deleted file and one newly excluded by the root's .gitignore lose their rows at the next run.
  fs::remove(root / "docs/guide.md");
  // The ignore rule covers src/parser.rs while that file is still on disk, so its row must go
  // because of the rule and not because of a deletion. The count of 0 below also requires that
  // .gitignore gets no row itself.
  test_support::write_file(root / ".gitignore", "src/\n");
  ASSERT_TRUE(initial_indexing(app, id));
  EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE workspace_path = ?", root.string()), 0);
  // The vectors live in a table of their own, so removing chunks does not by itself prove that
  // their vectors went too. A vector left behind would make the two counts differ.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunk_metadata"), count("SELECT COUNT(*) FROM vec_chunks"));
}

TEST_F(SemanticTest, AFileThatFailedHalfWayStoresNothingAndIsIndexedWholeByTheNextRun) {
  std::string text = std::string(3900, 'a') + "\n\nsecond part @@fail@@ " + std::string(3900, 'b');
  const auto root = workspace("halfway", {{"big.txt", text}});
  const auto id = profile(root);
  ollama.fail_marked = true;
  // One file's failure does not fail the run: the call still succeeds and the reason reaches the
  // user as a toast.
  ASSERT_TRUE(initial_indexing(app, id));
  const auto toasts = events("toast-event");
  ASSERT_EQ(toasts.size(), 1u);
  // rfind with position 0 can match only at the very start, so this tests for a prefix and leaves
  // the rest of the server's answer open.
  EXPECT_EQ(toasts[0]["message"].get<std::string>().rfind("⚠️ 1 file failed to index during semantic search setup: "
                                                          "Ollama API error: 500 Internal Server Error",
                                                          0),
            0u)
      << toasts[0];
  EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE workspace_path = ?", root.string()), 0)
      << "nothing of a file is stored before all its chunks are embedded";

  ollama.fail_marked = false;
  // The failed run left no row and so no hash to compare with. The file therefore counts as new
  // here, although its bytes have not changed.
  ASSERT_TRUE(initial_indexing(app, id));
  EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE workspace_path = ? AND hash != ''", root.string()), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunk_metadata m JOIN files f ON m.file_id = f.id WHERE f.workspace_path = ?",
                  root.string()),
            2);
}

// Answers of a broken local model, or of one the index was not made with: the file keeps its old chunks and waits,
// counted with the reason, every search still answers, and once the server answers soundly the new text is found.
TEST_F(SemanticTest, AnEmbeddingWithoutADirectionOrOfAnotherLengthIsAFailureThatWaits) {
  struct Case {
    std::string name;
    nlohmann::json embedding;
    std::string reason;
  };
  // 1e39 is an ordinary double but lies above the largest float, about 3.4e38, so it stops being
  // finite once it is narrowed. The other two cases are a vector of the right length with no
  // direction and one of half the expected length.
  const std::vector<Case> cases = {
      {"zeros", std::vector<float>(768, 0.0f), "the embedding is a vector of zeros"},
      {"beyond a float", std::vector<double>(768, 1e39), "the embedding holds a number that is not finite"},
      {"short", std::vector<float>(384, 0.5f), "the embedding has 384 values instead of 768"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case's name is part of the folder's name, so each round starts with files and rows of
    // its own. plain.txt is never changed and shows that the rest of the index keeps answering.
    const auto root = workspace("odd " + c.name, {{"plain.txt", "plain pears and plums"}, {"odd.txt", "first figs"}});
    const auto id = profile(root);
    ASSERT_TRUE(initial_indexing(app, id));
    // The odd answer is tied to the prompt text of this one file. Queries still get sound vectors,
    // which is why the searches below can succeed while odd.txt keeps failing.
    ollama.answer_oddly("File: odd.txt", c.embedding);
    test_support::write_file(root / "odd.txt", "second olives");
    // Passes the change to the watcher directly, so the test does not depend on when the file
    // system reports it.
    watcher::handle_workspace_events(app, root.string(), {root / "odd.txt"});
    // Gives the message only when the status has exactly one entry. An error or any other number
    // of entries reads as an empty string, the same as having nothing to wait for.
    auto waiting = [&] {
      auto status = watcher::get_index_status(app);
      return status && status->size() == 1 ? (*status)[0].message : std::string();
    };
    ASSERT_TRUE(eventually([&] { return !waiting().empty(); }, std::chrono::seconds(60)));
    EXPECT_EQ(waiting(), "1 file waiting: the embedding server fails: " + c.reason);
    // The disk already says "second olives", but the old text must still be found: the stored
    // chunks are replaced only once the new embedding is sound.
    EXPECT_EQ(paths_of(search(app, "first figs", id)), std::vector<std::string>{"odd.txt"});
    EXPECT_EQ(paths_of(search(app, "plain pears and plums", id)), std::vector<std::string>{"plain.txt"});

    ollama.answer_soundly();
    // No further event is sent after the server recovers, so the watcher has to retry the waiting
    // file by itself. Every polled search goes through the helper's EXPECT_TRUE, so a single
    // failing search fails the test even if a later one succeeds.
    EXPECT_TRUE(
        eventually([&] { return paths_of(search(app, "second olives", id)) == std::vector<std::string>{"odd.txt"}; },
                   std::chrono::seconds(60)));
    EXPECT_TRUE(eventually([&] { return waiting().empty(); }));
    // Two files are indexed, yet the list is empty: a chunk too unlike the query is left out
    // instead of being returned as the nearest one available.
    EXPECT_EQ(paths_of(search(app, "first figs", id)), std::vector<std::string>{});
  }
  // A query's own embedding of that kind fails the search with the same words.
  ollama.answer_oddly("search_query: ", std::vector<float>(768, 0.0f));
  // This workspace is empty and was never indexed, so the error can come only from embedding the
  // query.
  auto found = semantic_search(app, "anything", profile(workspace("query", {})));
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message, "the embedding is a vector of zeros");
}

// A vector without a direction stored by an earlier version has no distance to any query: the search passes over it.
TEST_F(SemanticTest, ASearchPassesOverAStoredVectorWithoutADirection) {
  const auto root = workspace("legacy", {{"a.txt", "apples and apricots"}});
  const auto id = profile(root);
  ASSERT_TRUE(initial_indexing(app, id));
  {
    // The block ends the use of this connection before the search needs one of its own.
    auto connection = database::get_connection();
    ASSERT_TRUE(connection);
    // Writes the row directly, without the checks an embedding passes on its way in. The text
    // equals that of a.txt, so only the vector can keep zero.txt out of the hits. No indexing run
    // may follow before the search, because zero.txt is not on disk and the run would remove its
    // row.
    ASSERT_TRUE(database::semantic_rows::replace_file(
        **connection, root.string(), "zero.txt", 0, "hash",
        {{"apples and apricots", embeddings::vector_blob(std::vector<float>(768, 0.0f))}}));
  }
  EXPECT_EQ(paths_of(search(app, "apples and apricots", id)), std::vector<std::string>{"a.txt"});
}

// A file's vectors and chunks go together or not at all: a delete of the chunks that fails leaves the vectors too.
TEST_F(SemanticTest, AFilesVectorsAndChunksAreDeletedTogether) {
  const auto root = workspace("together", {{"a.md", "tokenizer parser grammar rules"}});
  ASSERT_TRUE(initial_indexing(app, profile(root)));
  const std::int64_t file_id = count("SELECT id FROM files WHERE workspace_path = ?", root.string());
  const std::string chunks = fmt::format("SELECT COUNT(*) FROM chunk_metadata WHERE file_id = {}", file_id);
  ASSERT_EQ(count(chunks), 1);
  // A vector is tied to its chunk by rowid = chunk id. The id is read before anything is deleted,
  // since once the chunk row is gone nothing else leads to the vector.
  const std::int64_t chunk_id = count(fmt::format("SELECT id FROM chunk_metadata WHERE file_id = {}", file_id));
  const std::string vectors = fmt::format("SELECT COUNT(*) FROM vec_chunks WHERE rowid = {}", chunk_id);
  ASSERT_EQ(count(vectors), 1);
  {
    auto connection = database::get_connection();
    ASSERT_TRUE(connection);
    // Only this connection refuses, and only until it is closed: the pool's other connections are unchanged.
    ASSERT_TRUE((*connection)
                    ->execute_batch("CREATE TEMP TRIGGER refuse BEFORE DELETE ON chunk_metadata BEGIN SELECT "
                                    "RAISE(ABORT, 'refused'); END"));
    // RAISE(ABORT) undoes only the statement that hit the trigger, not earlier ones in the same
    // transaction. Vectors deleted by an earlier statement come back only if delete_chunks rolls
    // the whole operation back. EXPECT is used so that the trigger is dropped below even when this
    // check fails.
    EXPECT_FALSE(embeddings::delete_chunks(**connection, static_cast<std::int32_t>(file_id)));
    ASSERT_TRUE((*connection)->execute_batch("DROP TRIGGER temp.refuse"));
  }
  EXPECT_EQ(count(chunks), 1);
  EXPECT_EQ(count(vectors), 1) << "the vectors stay with their chunks";
  {
    auto connection = database::get_connection();
    ASSERT_TRUE(connection);
    // The same call without the trigger must succeed, so the refused attempt left nothing behind
    // that blocks a later delete.
    EXPECT_TRUE(embeddings::delete_chunks(**connection, static_cast<std::int32_t>(file_id)));
  }
  EXPECT_EQ(count(chunks), 0);
  EXPECT_EQ(count(vectors), 0);
}

TEST_F(SemanticTest, ChunksRefusedAsTooLongFallBackToSmallerSizes) {
  // The 400 lines make 9490 bytes, well above the limit set below, so the file cannot pass as one
  // piece.
  std::string text;
  for (int i = 0; i < 400; ++i)
    text += fmt::format("line {} of a long file\n", i);
  const auto root = workspace("long", {{"long.txt", text}, {"huge.txt", std::string(500, 'z')}});
  const auto id = profile(root);
  // Refuses any prompt longer than 2400 bytes: the 2000-byte chunks pass. The one-line file is refused at every
  // size once the limit is below a single 1000-byte piece.
  ollama.context_bytes = 2400;
  ASSERT_TRUE(initial_indexing(app, id));
  EXPECT_TRUE(events("toast-event").empty());
  auto connection = database::get_connection();
  // length() counts characters of a text value, not bytes. The text is plain ASCII, so here the
  // two are the same.
  auto chunks = (*connection)
                    ->prepare("SELECT length(m.text_content) FROM chunk_metadata m JOIN files f ON m.file_id = f.id "
                              "WHERE f.path = 'long.txt' "
                              "AND f.workspace_path = ?");
  chunks->bind(1, root.string());
  int stored = 0;
  while (*chunks->step()) {
    ++stored;
    EXPECT_LE(chunks->int64(0), 2000 + 201);
  }
  // The size check in the loop would pass without reading any row, so this makes sure that there
  // were several chunks.
  EXPECT_GT(stored, 1);

  ollama.context_bytes = 100;
  // The letter changes from z to y so that the file does not count as unchanged. Its 500 bytes fit
  // into one piece at every size, so trying smaller sizes never gets the prompt under 100 bytes.
  test_support::write_file(root / "huge.txt", std::string(500, 'y'));
  // Called directly because the error is needed itself; a whole indexing run would succeed and
  // report it only in a toast.
  auto failed = embeddings::index_file(app, root.string(), (root / "huge.txt").string(), "huge.txt");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message().rfind("Failed to index huge.txt at any chunk size. Last error: Ollama API error: "
                                           "500 Internal Server Error",
                                           0),
            0u)
      << failed.error().message();
}

TEST_F(SemanticTest, SearchIsConfinedToItsWorkspaceBeforeTheNearestAreTaken) {
  // 150 files of another workspace are all nearer to the query than the one file of this workspace.
  std::vector<std::pair<std::string, std::string>> crowd;
  for (int i = 0; i < 150; ++i)
    crowd.emplace_back(fmt::format("a{}.txt", i), "alpha beta gamma");
  const auto other = workspace("crowd", crowd);
  const auto mine = workspace("mine", {{"b.txt", "alpha beta gamma delta"}});
  ASSERT_TRUE(initial_indexing(app, profile(other)));
  const auto id = profile(mine);
  ASSERT_TRUE(initial_indexing(app, id));
  // The crowd's text equals the query, while b.txt has one word more. If the nearest chunks were
  // picked across all workspaces and filtered afterwards, the crowd could take every place and
  // leave this list empty.
  EXPECT_EQ(paths_of(search(app, "alpha beta gamma", id)), std::vector<std::string>{"b.txt"});
  // The profile is still that of "mine", so the workspace path given with the call takes
  // precedence over the profile's folder. Of 150 equally good files, five come back.
  EXPECT_EQ(search(app, "alpha beta gamma", id, other.string()).size(), 5u);
}

TEST_F(SemanticTest, SearchPathsFilterAndRefuse) {
  const auto root = workspace(
      "paths",
      {{"src/a.rs", "shared words here"}, {"src2/b.rs", "shared words here"}, {"lib/c.rs", "shared words here"}});
  const auto id = profile(root);
  ASSERT_TRUE(initial_indexing(app, id));
  struct Case {
    std::string search_path;
    std::vector<std::string> paths; // sorted
  };
  // The filter compares the start of the path as text, not whole folder names, so "src" also takes
  // src2/b.rs. Surrounding spaces, a trailing slash and letter case do not matter, and "." or a
  // blank means no filter. "a..b" and "..." are ordinary names without a ".." component: they are
  // accepted and match nothing.
  const std::vector<Case> cases = {{"src", {"src/a.rs", "src2/b.rs"}},
                                   {" src/ ", {"src/a.rs", "src2/b.rs"}},
                                   {"SRC/a", {"src/a.rs"}},
                                   {"lib", {"lib/c.rs"}},
                                   {".", {"lib/c.rs", "src/a.rs", "src2/b.rs"}},
                                   {"  ", {"lib/c.rs", "src/a.rs", "src2/b.rs"}},
                                   {root.string() + "/lib", {"lib/c.rs"}},
                                   {"a..b", {}},
                                   {"...", {}}};
  for (const auto& c : cases) {
    auto paths = paths_of(search(app, "shared words here", id, std::nullopt, c.search_path));
    // The three files share the same words, so their ranking is not what is tested here; sorting
    // leaves only the choice of files to compare.
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, c.paths) << "'" << c.search_path << "'";
  }
  const std::string traversal = "search_path contains '..' — path traversal outside the workspace is not allowed.";
  // Formatted in two steps: the first argument puts a literal "{}" back in place of the path and
  // the second fills in the root. The result is again a format string, which takes each refused
  // path below and needs fmt::runtime because it is not known at compile time.
  const std::string outside = fmt::format(
      "search_path '{}' is outside the workspace boundary ({}). Use a relative path instead.", "{}", root.string());
  const std::vector<std::pair<std::string, std::string>> refusals = {
      {"a/../b", traversal},
      {"..\\x", traversal},
      {"/src", fmt::format(fmt::runtime(outside), "/src")},
      {"/", fmt::format(fmt::runtime(outside), "/")},
      {"C:\\work", fmt::format(fmt::runtime(outside), "C:\\work")}};
  for (const auto& [path, text] : refusals) {
    auto refused = semantic_search(app, "shared", id, std::nullopt, path);
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error().message, text);
  }
}

TEST_F(SemanticTest, ProfilesRemoteWorkspacesAndTheServerRefusals) {
  const auto remote = profile(temp.path() / "remote", "remote");
  // Naming another folder does not get round the refusal, which depends on the profile.
  auto refused = semantic_search(app, "q", remote, "/some/where");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "Semantic search is disabled for remote workspace profiles. Use search_files (grep) over SSH instead.");
  EXPECT_TRUE(initial_indexing(app, remote));
  EXPECT_TRUE(events().empty()) << "a remote workspace is neither indexed nor watched";

  auto missing = semantic_search(app, "q", 9999);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Workspace profile 9999 not found");
  EXPECT_EQ(initial_indexing(app, 9999).error().message, "Workspace profile 9999 not found");
  EXPECT_EQ(clear_workspace_cache(app, 9999).error().message, "Workspace profile 9999 not found");
  // No profile but a workspace path: that path's index (never indexed: no hits).
  EXPECT_EQ(search(app, "q", 9999, temp.path().string()), nlohmann::json::array());

  ollama.embedding_status = 404;
  // This folder has no index, yet the server's error is reported instead of an empty list, so the
  // query is embedded first.
  auto not_pulled = semantic_search(app, "q", 9999, temp.path().string());
  ASSERT_FALSE(not_pulled);
  EXPECT_EQ(not_pulled.error().message.rfind("Ollama API error: 404 Not Found: ", 0), 0u) << not_pulled.error().message;
  EXPECT_NE(not_pulled.error().message.find("not found, try pulling it first"), std::string::npos);
}

TEST_F(SemanticTest, AStoppedServerSkipsIndexingButTheWatcherRuns) {
  const auto root = workspace("stopped", {{"a.txt", "words"}});
  const auto id = profile(root);
  environment.point("ollama", providers::testing::kDeadOrigin);
  ASSERT_TRUE(initial_indexing(app, id));
  EXPECT_EQ(events("watcher-status-changed"), std::vector<nlohmann::json>{root.string()});
  const auto toasts = events("toast-event");
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0],
            (nlohmann::json{{"message", "⚠️ Ollama is not running or nomic-embed-text model is not loaded. "
                                        "Semantic search indexing skipped. Start Ollama and run: ollama "
                                        "pull nomic-embed-text"},
                            {"type", "warning"}}));
  EXPECT_EQ(*watcher::get_active_watchers(app), std::vector<std::string>{root.string()});
  // Without the server there is no vector for the query, so the search must return an error that
  // names the address and not an empty result.
  auto down = semantic_search(app, "q", id);
  ASSERT_FALSE(down);
  EXPECT_NE(down.error().message.find("127.0.0.1:9"), std::string::npos) << down.error().message;

  // The model list without an embedding model fails the check the same way.
  environment.point("ollama", ollama.origin());
  ollama.tags = {"llama3.2:latest"};
  // The server answers again but lists only a model that cannot embed. The second toast and the
  // empty embedding log show that the model list alone stops the run, before any file is sent.
  ASSERT_TRUE(initial_indexing(app, id));
  EXPECT_EQ(events("toast-event").size(), 2u);
  EXPECT_EQ(ollama.embedding_log.size(), 0u);
}

TEST_F(SemanticTest, ClearingAWorkspaceLeavesOthersAndResetRestartsOnlyTheIndexCounters) {
  // One folder's path is the beginning of the other's, so clearing by path prefix instead of by
  // the exact path would empty "ws2" as well.
  const auto first = workspace("ws", {{"a.txt", "alpha"}});
  const auto second = workspace("ws2", {{"b.txt", "beta"}});
  const auto first_id = profile(first);
  ASSERT_TRUE(initial_indexing(app, first_id));
  ASSERT_TRUE(initial_indexing(app, profile(second)));
  // The same folder named with a trailing "/" is the same index.
  const auto alias = profile(fs::path(first.string() + "/"));
  ASSERT_TRUE(clear_workspace_cache(app, alias));
  EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE workspace_path = ?", first.string()), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM files WHERE workspace_path = ?", second.string()), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chunk_metadata"), count("SELECT COUNT(*) FROM vec_chunks"));

  {
    // The two inserts advance the table's counter and the delete leaves it there: SQLite keeps the
    // highest id given out in sqlite_sequence even when the rows are gone.
    auto connection = database::get_connection();
    ASSERT_TRUE(
        (*connection)
            ->execute_batch(
                "INSERT INTO remote_command_audit (workspace_id, command, started_at) VALUES (1, 'a', 0), (1, 'b', 0);"
                "DELETE FROM remote_command_audit;"));
  }
  const auto audit_next = count("SELECT seq FROM sqlite_sequence WHERE name = 'remote_command_audit'");
  ASSERT_TRUE(nuke_semantic_data());
  EXPECT_EQ(count("SELECT COUNT(*) FROM files"), 0);
  EXPECT_EQ(count("SELECT seq FROM sqlite_sequence WHERE name = 'remote_command_audit'"), audit_next)
      << "other tables keep their counters, so their ids are never given out twice";
  // At least two files had rows before the reset. Had the counter survived, the next id would be 3
  // or more, so a lowest id of 1 proves the restart.
  ASSERT_TRUE(initial_indexing(app, first_id));
  EXPECT_EQ(count("SELECT MIN(id) FROM files"), 1);
  EXPECT_EQ(count("SELECT MIN(id) FROM chunk_metadata"), 1);
}

TEST_F(SemanticTest, TheToolSearchesTheCallsWorkspaceWhateverFolderItNames) {
  const auto mine = workspace("tool-mine", {{"m.txt", "needle words"}});
  const auto other = workspace("tool-other", {{"o.txt", "needle words"}});
  const auto id = profile(mine);
  ASSERT_TRUE(initial_indexing(app, id));
  // Both folders are indexed and hold the same words, so a tool that followed the workspace_path
  // argument would return o.txt instead of finding nothing.
  ASSERT_TRUE(initial_indexing(app, profile(other)));
  commands::tool_executor::ToolTable table;
  semantic::add_tools(table);
  // The folder searched comes from this context, not from the arguments the caller supplies.
  const commands::tool_executor::ToolContext context{app, mine.string(), id, "chat", nullptr};
  auto found = commands::tool_executor::execute_tool(table, context, "semantic_search",
                                                     {{"query", "needle words"}, {"workspace_path", other.string()}},
                                                     CancellationToken());
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(paths_of(*found), std::vector<std::string>{"m.txt"});
  auto answered = semantic_search(app, "needle words", id);
  ASSERT_TRUE(answered) << answered.error().message;
  EXPECT_EQ(*found, nlohmann::json::parse(hits_text(*answered))) << "the tool's hits are the command's answer";

  const auto remote = profile(temp.path() / "r", "remote");
  const commands::tool_executor::ToolContext ssh{app, "/home/u/r", remote, "chat", nullptr};
  auto refused =
      commands::tool_executor::execute_tool(table, ssh, "semantic_search", {{"query", "x"}}, CancellationToken());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "Semantic search is disabled for remote workspace profiles. Use search_files (grep) over SSH instead.");
}

} // namespace
} // namespace morvane::semantic::testing
