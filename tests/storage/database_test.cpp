/*
 * Runs database start-up, the connection pool and the SQLite wrapper against real files in
 * temporary folders. The layout tests start a file, change it through the sqlite3 command line or
 * a connection, start it again and compare what the command line reports with the schema.txt
 * fixture, so the code under test does not describe its own result. Start-up either adds what a
 * file lacks and keeps its rows or, when a marker column is missing, copies the file aside and
 * rebuilds it. The pool tests begin from a file that start-up has already prepared. Vector module
 * registration and the installed pool belong to the whole process, so the tests that touch them
 * have to allow for what ran before.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "storage/database.hpp"
#include "storage/diagnostics.hpp"
#include "storage/message_form.hpp"
#include "storage/message_save.hpp"
#include "storage/pool.hpp"
#include "storage/schema.hpp"
#include "storage/sqlite.hpp"
#include "storage/vec_extension.hpp"
#include "storage_test_support.hpp"
#include "support/build_paths.hpp"
#include "support/files.hpp"
#include "json/read.hpp"

using namespace morvane;
using namespace morvane::storage_test;
using morvane::test_support::mode_of;
using namespace std::chrono_literals;

namespace {

const std::filesystem::path kFixtures = std::filesystem::path(morvane::test_support::kTestFixtures) / "storage";

// The layout as the sqlite3 CLI sees it, in the line format of fixtures/storage/schema.txt.
const char* kLayoutQuery = R"(
SELECT 'column ' || m.name || ' ' || p.name || ' ' || p.type || ' ' || p."notnull" || ' ' ||
       coalesce(p.dflt_value, '-') || ' ' || p.pk
  FROM sqlite_master m JOIN pragma_table_info(m.name) p
 WHERE m.type = 'table' AND m.name NOT LIKE 'sqlite_%' AND m.name NOT LIKE 'vec_chunks%';
SELECT 'foreign ' || m.name || ' ' || f."from" || ' ' || f."table" || ' ' || f."to" || ' ' ||
       replace(f.on_delete, ' ', '_') || ' ' || replace(f.on_update, ' ', '_')
  FROM sqlite_master m JOIN pragma_foreign_key_list(m.name) f WHERE m.type = 'table';
SELECT 'index ' || m.name || ' ' || m.tbl_name || ' ' ||
       (SELECT group_concat(name, ',') FROM (SELECT name FROM pragma_index_info(m.name) ORDER BY seqno)) || ' ' ||
       (SELECT "unique" FROM pragma_index_list(m.tbl_name) WHERE name = m.name)
  FROM sqlite_master m WHERE m.type = 'index' AND m.sql IS NOT NULL;
SELECT 'unique ' || m.name || ' ' ||
       (SELECT group_concat(name, ',') FROM (SELECT name FROM pragma_index_info(l.name) ORDER BY seqno))
  FROM sqlite_master m JOIN pragma_index_list(m.name) l WHERE m.type = 'table' AND l.origin = 'u';
SELECT 'virtual ' || name || ' ' || substr(sql, instr(sql, 'vec0(')) FROM sqlite_master
 WHERE type = 'table' AND sql LIKE 'CREATE VIRTUAL TABLE%';
)";

// A multiset, so a line listed twice in the fixture must also turn up twice in the database. A
// fixture that cannot be opened gives an empty set and no error; the comparison with a real layout
// is then what fails.
std::multiset<std::string> expected_layout() {
  std::ifstream in(kFixtures / "schema.txt");
  std::multiset<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != '#')
      lines.insert(line);
  }
  return lines;
}

// The queries give no overall row order, so the lines go into a sorted container and order never
// counts. The layout query does not list triggers, so a test that cares about them has to ask for
// them separately.
std::multiset<std::string> layout_of(const std::filesystem::path& file) {
  auto lines = lines_of(run_sqlite_cli(file, kLayoutQuery));
  return {lines.begin(), lines.end()};
}

// Matches on the prefix because the rest of a backup's name varies. Anything else with that prefix
// is found too, so a count of one also shows that no side file was left next to the backup.
std::vector<std::filesystem::path> backups_in(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with("app.db.before-reset-"))
      found.push_back(entry.path());
  }
  return found;
}

// The command line creates a file that does not exist yet, which is how the tests for older
// layouts build their starting point without going through start-up. The output is dropped.
void load_sql(const std::filesystem::path& file, const std::string& sql) {
  run_sqlite_cli(file, sql);
}

// A missing fixture reads as an empty string, so the test using it fails later, on its contents.
std::string fixture_text(const char* name) {
  std::ifstream in(kFixtures / name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Schema, FreshFileHasEveryTableColumnKeyAndIndex) {
  TempFolder folder;
  auto file = folder.path() / "app.db";
  ASSERT_TRUE(database::initialize_database_file(file));

  auto expected = expected_layout();
  auto actual = layout_of(file);
  std::vector<std::string> missing, unexpected;
  // set_difference needs both ranges sorted, which a multiset guarantees. Taking the difference
  // both ways names the exact lines that are absent or extra, where a plain comparison would print
  // two whole layouts.
  std::set_difference(expected.begin(), expected.end(), actual.begin(), actual.end(), std::back_inserter(missing));
  std::set_difference(actual.begin(), actual.end(), expected.begin(), expected.end(), std::back_inserter(unexpected));
  EXPECT_TRUE(missing.empty()) << "missing: " << ::testing::PrintToString(missing);
  EXPECT_TRUE(unexpected.empty()) << "unexpected: " << ::testing::PrintToString(unexpected);

  // The fixture itself names 25 tables and 15 indexes, matching the reset list.
  std::set<std::string> tables;
  std::size_t indexes = 0;
  for (const auto& line : expected) {
    std::istringstream words(line);
    std::string kind, name;
    words >> kind >> name;
    // A table has one "column" line for each of its columns, and the set folds them into one name.
    // The vector table is left out of the column query, so it is counted through its "virtual"
    // line.
    if (kind == "column" || kind == "virtual")
      tables.insert(name);
    if (kind == "index")
      ++indexes;
  }
  // Ties the fixture to the list in the code: a table added to one and forgotten in the other
  // fails here, even if the created layout happens to match the fixture.
  EXPECT_EQ(tables, std::set<std::string>(database::schema::kTables.begin(), database::schema::kTables.end()));
  EXPECT_EQ(indexes, database::schema::kIndexes.size());

  EXPECT_EQ(run_sqlite_cli(file, "PRAGMA journal_mode;"), "wal\n");
  EXPECT_EQ(mode_of(file), 0600u);
  // A file that did not exist before must not be taken for an older layout, which would leave a
  // backup of an empty database.
  EXPECT_TRUE(backups_in(folder.path()).empty());
}

TEST(Schema, SecondStartKeepsRowsAndRebuildsTheChatIndex) {
  TempFolder folder;
  auto file = folder.path() / "app.db";
  ASSERT_TRUE(database::initialize_database_file(file));
  // An older file's index on chat_id alone is replaced by the current one on (chat_id, timestamp).
  load_sql(file, "INSERT INTO keyval VALUES ('k', 'v'); DROP INDEX idx_messages_chat_id;"
                 "CREATE INDEX idx_messages_chat_id ON messages(chat_id);");
  ASSERT_TRUE(database::initialize_database_file(file));
  // The row shows that the second start did not reset the file; a reset would have emptied keyval.
  EXPECT_EQ(run_sqlite_cli(file, "SELECT value FROM keyval;"), "v\n");
  // The index has the same name before and after, so its column list is what tells the rebuilt
  // index from the one created above.
  EXPECT_EQ(run_sqlite_cli(file, "SELECT group_concat(name, ',') FROM pragma_index_info('idx_messages_chat_id');"),
            "chat_id,timestamp\n");
  EXPECT_TRUE(backups_in(folder.path()).empty());
}

// The program ends without closing its connections, which leaves its write-ahead log behind; a start copies the log
// into the file and empties it, as closing the last connection would, so that no later start reads it through again.
// The connection still open (the earlier process's, here) loses nothing and goes on writing.
TEST(Schema, AStartEmptiesTheWriteAheadLogLeftBehind) {
  TempFolder folder;
  auto file = folder.path() / "app.db";
  ASSERT_TRUE(database::initialize_database_file(file));
  // Has to stay open across the second start. Closing the last connection makes SQLite copy the
  // log back and delete it, and start-up would then have nothing left to do.
  auto left_open = database::Connection::open(file);
  ASSERT_TRUE(left_open) << left_open.error().message;
  ASSERT_TRUE(left_open->execute_batch("INSERT INTO keyval VALUES ('k', 'v')"));
  const auto log = folder.path() / "app.db-wal";
  // Confirms the starting condition: the insert is in the log. Without this, an empty log after
  // the start would prove nothing.
  ASSERT_GT(std::filesystem::file_size(log), 0u);

  ASSERT_TRUE(database::initialize_database_file(file));
  // The log still exists because a connection is using it, but it has no bytes left. file_size
  // would throw if the file were gone.
  EXPECT_EQ(std::filesystem::file_size(log), 0u);
  // Writes through the older connection after its log was emptied under it. Reading back both v
  // and v2 from another process shows that the earlier row reached the main file and the later one
  // is visible as well.
  ASSERT_TRUE(left_open->execute_batch("INSERT INTO keyval VALUES ('k2', 'v2')"));
  EXPECT_EQ(run_sqlite_cli(file, "SELECT value FROM keyval ORDER BY key;"), "v\nv2\n");
}

// A start reads which tables and indexes the file has and creates only the others: whatever kind a missing one is
// (a table, the vector table, an index of the list, the parent index made apart from it), it comes back, and what is
// there keeps its rows.
TEST(Schema, AFileMissingSomeTablesAndIndexesGetsThemBack) {
  TempFolder folder;
  auto file = folder.path() / "app.db";
  ASSERT_TRUE(database::initialize_database_file(file));
  {
    // Through a connection of this process: dropping the vector table needs its module.
    auto connection = database::Connection::open(file);
    ASSERT_TRUE(connection) << connection.error().message;
    ASSERT_TRUE(connection->execute_batch("INSERT INTO keyval VALUES ('k', 'v'); DROP TABLE exchange_rates;"
                                          "DROP TABLE vec_chunks; DROP INDEX idx_tasks_chat_id;"
                                          "DROP INDEX idx_messages_parent; DROP INDEX idx_chunk_metadata_file_id;"));
  }
  // Makes sure the drops took effect; otherwise the equality after the start would hold even if
  // start-up restored nothing.
  ASSERT_NE(layout_of(file), expected_layout());

  ASSERT_TRUE(database::initialize_database_file(file));
  EXPECT_EQ(layout_of(file), expected_layout());
  EXPECT_EQ(run_sqlite_cli(file, "SELECT value FROM keyval;"), "v\n");
}

// The chat list's count is kept by triggers instead of counted at every listing: after every kind of write to
// `messages` the kept rows equal counting the live rows, with no row for a chat that has none.
TEST(Schema, KeptLiveCountsFollowEveryWriteToMessages) {
  TempFolder folder;
  auto connection = open_ready_database(folder.path());
  // Foreign keys are switched on per connection. The step that deletes chat b relies on them,
  // since it reaches the messages through the cascade and the count must follow those deletions as
  // well.
  ASSERT_TRUE(connection.execute_batch("PRAGMA foreign_keys=ON; INSERT INTO chats (id) VALUES ('a'), ('b'), ('c');"));
  auto kept = [&] {
    return run_sqlite_cli(folder.path() / "app.db",
                          "SELECT chat_id || ' ' || live FROM chat_message_counts ORDER BY chat_id;");
  };
  // The reference the kept rows are measured against. A NULL is_deleted is not equal to 0, so
  // message 5 does not count as live until a later step sets it to 0.
  auto counted = [&] {
    return run_sqlite_cli(folder.path() / "app.db",
                          "SELECT chat_id || ' ' || COUNT(*) FROM messages WHERE is_deleted = 0 "
                          "GROUP BY chat_id ORDER BY chat_id;");
  };
  // The steps build on one another, so their order matters. For example, the fifth revives 1, 4
  // and 5: chat a then has 1, 2 and 4, and chat b has 3 and 5, giving 3 and 2. Repeating the
  // update of message 1 must not subtract twice, and deleting message 3, the last live one in c,
  // must remove c's row instead of leaving a zero.
  const struct {
    const char* write;
    const char* counts;
  } kSteps[] = {
      {"INSERT INTO messages (id, chat_id, role, timestamp) VALUES ('1', 'a', 'user', 1), ('2', 'a', 'model', 2),"
       "('3', 'b', 'user', 3)",
       "a 2\nb 1\n"},
      {"INSERT INTO messages (id, chat_id, role, timestamp, is_deleted) VALUES ('4', 'a', 'user', 4, 1),"
       "('5', 'b', 'user', 5, NULL)",
       "a 2\nb 1\n"},
      {"UPDATE messages SET is_deleted = 1 WHERE id = '1'", "a 1\nb 1\n"},
      {"UPDATE messages SET is_deleted = 1 WHERE id = '1'", "a 1\nb 1\n"},
      {"UPDATE messages SET is_deleted = 0 WHERE id IN ('1', '4', '5')", "a 3\nb 2\n"},
      {"UPDATE messages SET chat_id = 'c' WHERE id = '3'", "a 3\nb 1\nc 1\n"},
      {"UPDATE messages SET chat_id = 'b', is_deleted = 1 WHERE id = '2'", "a 2\nb 1\nc 1\n"},
      // The stored-form writer's upsert, moving a live message to another chat.
      {"INSERT INTO messages (id, chat_id, role, timestamp, is_deleted) VALUES ('1', 'b', 'user', 1, 0) "
       "ON CONFLICT(id) DO UPDATE SET chat_id = excluded.chat_id, is_deleted = excluded.is_deleted",
       "a 1\nb 2\nc 1\n"},
      {"DELETE FROM messages WHERE id IN ('2', '3')", "a 1\nb 2\n"},
      {"DELETE FROM chats WHERE id = 'b'", "a 1\n"},
      {"DELETE FROM messages", ""},
  };
  for (const auto& step : kSteps) {
    ASSERT_TRUE(connection.execute_batch(step.write)) << step.write;
    EXPECT_EQ(kept(), step.counts) << step.write;
    // The written counts pin the intended result, and this second comparison guards against a
    // mistake in the table above, as both must agree with the rows themselves.
    EXPECT_EQ(kept(), counted()) << step.write;
  }
}

// A file from before the kept counts, or one that lost part of them, gains them at start-up filled from its rows.
TEST(Schema, AFileWithoutKeptCountsGainsThemFromItsRows) {
  // In the first case nothing counts the rows inserted afterwards. In the other two the insert
  // trigger is still in place and has already counted them, so start-up has to arrive at the right
  // total without adding to it: chat a must read 2, not 4.
  const char* kLosses[] = {
      "DROP TABLE chat_message_counts; DROP TRIGGER chat_message_counts_insert; "
      "DROP TRIGGER chat_message_counts_delete; DROP TRIGGER chat_message_counts_update;",
      "DROP TRIGGER chat_message_counts_delete;",
      "DELETE FROM chat_message_counts; DROP TRIGGER chat_message_counts_update;",
  };
  for (const char* loss : kLosses) {
    TempFolder folder;
    auto file = folder.path() / "app.db";
    ASSERT_TRUE(database::initialize_database_file(file));
    // The loss comes before the inserts in the same script, so the messages are written while the
    // counting is incomplete.
    load_sql(file,
             std::string(loss) +
                 "INSERT INTO chats (id) VALUES ('a'), ('b');"
                 "INSERT INTO messages (id, chat_id, role, timestamp, is_deleted) VALUES ('1', 'a', 'user', 1, 0),"
                 "('2', 'a', 'model', 2, 0), ('3', 'a', 'user', 3, 1), ('4', 'b', 'user', 4, 1);");
    ASSERT_TRUE(database::initialize_database_file(file));
    EXPECT_EQ(layout_of(file), expected_layout()) << loss;
    // Chat a has two live messages out of three. Chat b has a single deleted one and therefore no
    // row. The 3 is the number of triggers, asked for here because the layout comparison does not
    // cover them.
    EXPECT_EQ(run_sqlite_cli(file, "SELECT chat_id || ' ' || live FROM chat_message_counts;"
                                   "SELECT count(*) FROM sqlite_master WHERE type = 'trigger';"),
              "a 2\n3\n")
        << loss;
  }
}

TEST(Schema, OlderLayoutIsBackedUpThenReset) {
  TempFolder folder;
  auto file = folder.path() / "app.db";
  load_sql(file, fixture_text("old_layout.sql"));

  // A writer still holds the file with a committed row that lives only in the write-ahead log: the backup
  // must contain it.
  auto writer = database::Connection::open(file);
  ASSERT_TRUE(writer);
  // With automatic checkpoints off, no commit moves the row into the main file. A backup that
  // copied just the bytes of app.db would miss it.
  ASSERT_TRUE(writer->execute_batch("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                                    "INSERT INTO keyval VALUES ('only-in-wal', '1');"));
  ASSERT_TRUE(std::filesystem::exists(folder.path() / "app.db-wal"));

  ASSERT_TRUE(database::initialize_database_file(file));
  // Lets go of the writer, which was open during the whole reset, before the files are examined.
  writer = database::Connection();

  auto backups = backups_in(folder.path());
  ASSERT_EQ(backups.size(), 1u);
  // The backup holds the same private data as the database, so it needs the same owner-only mode.
  EXPECT_EQ(mode_of(backups[0]), 0600u);
  // Two messages, the keys only-in-wal and theme, and the note: the backup has the rows from the
  // main file, the row from the log and the table outside the layout.
  EXPECT_EQ(run_sqlite_cli(backups[0], "SELECT count(*) FROM messages; SELECT key FROM keyval ORDER BY key;"
                                       "SELECT note FROM user_notes;"),
            "2\nonly-in-wal\ntheme\nkept\n");

  // Every table of the layout is back, current and empty; a table outside the layout is left alone.
  auto expected = expected_layout();
  // The fixture does not know user_notes, so its lines are added by hand. The trailing fields are
  // the not-null flag, the default (a dash for none) and the position in the primary key.
  expected.insert({"column user_notes id INTEGER 0 - 1", "column user_notes note TEXT 0 - 0"});
  EXPECT_EQ(layout_of(file), expected);
  // Counts cannot be negative, so a sum of 0 means that each of these tables is empty.
  EXPECT_EQ(run_sqlite_cli(file, "SELECT (SELECT count(*) FROM chats) + (SELECT count(*) FROM messages) +"
                                 "(SELECT count(*) FROM keyval) + (SELECT count(*) FROM blobs);"
                                 "SELECT note FROM user_notes;"),
            "0\nkept\n");
}

// One starting layout and whether start-up must reset it. The SQL has to create keyval with two
// columns, because the test adds a probe row there, and it can leave off its last semicolon, which
// the test supplies.
struct ResetCase {
  const char* name;
  const char* setup_sql;
  bool resets;
};

// GoogleTest finds this by argument-dependent lookup. Without it a parameter would be printed as
// raw bytes, including pointer values that differ from run to run.
void PrintTo(const ResetCase& c, std::ostream* os) {
  *os << c.name;
}

class ResetDecision : public ::testing::TestWithParam<ResetCase> {};

TEST_P(ResetDecision, FollowsTheMarkerColumns) {
  TempFolder folder;
  auto file = folder.path() / "app.db";
  load_sql(file, std::string(GetParam().setup_sql) + "; INSERT INTO keyval VALUES ('probe', 'x');");
  ASSERT_TRUE(database::initialize_database_file(file));
  // Checks the backup count and the probe row together: a reset without a backup fails here, and a
  // backup without a reset fails on the next line.
  EXPECT_EQ(backups_in(folder.path()).size(), GetParam().resets ? 1u : 0u);
  EXPECT_EQ(run_sqlite_cli(file, "SELECT count(*) FROM keyval;"), GetParam().resets ? "0\n" : "1\n");
}

// The first three cases each hold one marker table without its marker column, and one such table
// is enough for a reset. The other two show what is not enough: having no marker table at all, or
// a messages table with an unfamiliar extra column. The case names become part of the test names,
// so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Layouts, ResetDecision,
    ::testing::Values(ResetCase{"MessagesWithoutText",
                                "CREATE TABLE keyval (key TEXT PRIMARY KEY, value TEXT);"
                                "CREATE TABLE messages (id TEXT PRIMARY KEY, data TEXT)",
                                true},
                      ResetCase{"DiagnosticsWithoutTiming",
                                "CREATE TABLE keyval (key TEXT PRIMARY KEY, value TEXT);"
                                "CREATE TABLE diagnostic_chunks (chat_id TEXT, chunks_json TEXT)",
                                true},
                      ResetCase{"PartsWithoutThoughtSnapshots",
                                "CREATE TABLE keyval (key TEXT PRIMARY KEY, value TEXT);"
                                "CREATE TABLE message_parts (message_id TEXT, part_type TEXT)",
                                true},
                      ResetCase{"NoMarkerTables", "CREATE TABLE keyval (key TEXT PRIMARY KEY, value TEXT)", false},
                      ResetCase{
                          "MarkersPresentOtherColumnsDiffer",
                          "CREATE TABLE keyval (key TEXT PRIMARY KEY, value TEXT);"
                          "CREATE TABLE messages (id TEXT PRIMARY KEY, chat_id TEXT, timestamp INTEGER, status TEXT, "
                          "model TEXT, text TEXT, extra TEXT)",
                          false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Schema, FailedBackupDropsNothingAndFailsStartUp) {
  TempFolder folder;
  auto file = folder.path() / "app.db";
  // An older layout whose table pages are damaged: the layout check reads only the schema page, but the
  // backup reads every page and fails.
  load_sql(file, "PRAGMA page_size=4096; CREATE TABLE messages (id TEXT PRIMARY KEY, data TEXT);"
                 "CREATE TABLE keyval (key TEXT PRIMARY KEY, value TEXT);"
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400)"
                 "INSERT INTO messages SELECT 'm' || i, hex(randomblob(200)) FROM n;");
  {
    // Opening for both reading and writing keeps the contents; opening for output alone would
    // truncate the file.
    std::fstream damaged(file, std::ios::in | std::ios::out | std::ios::binary);
    // SQLite numbers pages from 1, so offset 20480 is the start of page 6, well past the schema on
    // page 1. The 400 rows of 400 hex characters take about 160000 bytes, some 40 pages, so this
    // page is in use.
    damaged.seekp(4096 * 5);
    std::string garbage(4096, '\xA5');
    damaged.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }

  auto ready = database::initialize_database_file(file);
  ASSERT_FALSE(ready);
  EXPECT_TRUE(
      ready.error().message.starts_with("failed to back up the database to " + file.string() + ".before-reset-"))
      << ready.error().message;
  EXPECT_NE(ready.error().message.find("nothing was dropped"), std::string::npos);
  // The unfinished backup must be gone as well, or it could later be mistaken for a complete one.
  EXPECT_TRUE(backups_in(folder.path()).empty());

  auto connection = database::Connection::open(file);
  ASSERT_TRUE(connection);
  // Still the two tables from the setup: none was dropped, and none of the current layout was
  // created. The query works despite the damage because it needs just the schema page.
  EXPECT_EQ(query_int(*connection, "SELECT count(*) FROM sqlite_master WHERE type = 'table'"), 2);
}

TEST(Schema, HasColumnAnswersFalseForUnknownTables) {
  TempFolder folder;
  auto connection = open_ready_database(folder.path());
  EXPECT_TRUE(database::has_column(connection, "messages", "text"));
  // The match is case-sensitive, although SQLite itself ignores case in column names.
  EXPECT_FALSE(database::has_column(connection, "messages", "Text"));
  EXPECT_FALSE(database::has_column(connection, "no_such_table", "id"));
}

TEST(Schema, DeletingAChatCascadesToEverythingItOwns) {
  TempFolder folder;
  auto file = folder.path() / "app.db";
  ASSERT_TRUE(database::initialize_database_file(file));
  // Takes its connection from a pool because the pool turns foreign keys on for the connections it
  // opens, and the cascade depends on that. One connection is enough here.
  auto pool = database::Pool::open(file, database::PoolSettings{.max_size = 1});
  ASSERT_TRUE(pool);
  auto connection = (*pool)->get();
  ASSERT_TRUE(connection);
  // Puts a row in each table that hangs off c1, directly or through m1, t1 or g1. Task t2 belongs
  // to c2 but has t1 as its parent, so it must go too, as must the membership, message and read
  // state that c2 has in c1's group.
  ASSERT_TRUE((*connection)->execute_batch(R"(
    INSERT INTO chats (id) VALUES ('c1'), ('c2');
    INSERT INTO messages (id, chat_id, role, timestamp) VALUES ('m1', 'c1', 'user', 1);
    INSERT INTO message_thoughts VALUES ('m1', 0, 't', 0);
    INSERT INTO message_edit_history VALUES ('m1', 'old', 5);
    INSERT INTO message_text_boundaries VALUES ('m1', 0, 3);
    INSERT INTO message_parts (message_id, order_index, part_type) VALUES ('m1', 0, 'text');
    INSERT INTO message_logs (message_id, order_index) VALUES ('m1', 0);
    INSERT INTO diagnostic_chunks (chat_id, message_id, step, chunks_json) VALUES ('c1', 'm1', 0, '[]');
    INSERT INTO context_window_state (chat_id) VALUES ('c1');
    INSERT INTO tasks (id, chat_id, title) VALUES ('t1', 'c1', 'task');
    INSERT INTO tasks (id, chat_id, parent_id, title) VALUES ('t2', 'c2', 't1', 'subtask of another chat');
    INSERT INTO group_chats (id, name, parent_chat_id, created_at) VALUES ('g1', 'group', 'c1', 1);
    INSERT INTO group_chat_members VALUES ('g1', 'c2', 1);
    INSERT INTO group_chat_messages (id, group_id, sender_chat_id, message, timestamp) VALUES ('gm', 'g1', 'c2', 'hi', 1);
    INSERT INTO group_chat_read_state VALUES ('g1', 'c2', 1);
    INSERT INTO blobs VALUES ('h', 'AA==');
    DELETE FROM chats WHERE id = 'c1';
  )"));
  // The sum is 0 only when each table is empty, so one query covers them all. A failure does not
  // say which table kept a row.
  EXPECT_EQ(query_int(**connection, R"(SELECT
    (SELECT count(*) FROM messages) + (SELECT count(*) FROM message_thoughts) +
    (SELECT count(*) FROM message_edit_history) + (SELECT count(*) FROM message_text_boundaries) +
    (SELECT count(*) FROM message_parts) + (SELECT count(*) FROM message_logs) +
    (SELECT count(*) FROM diagnostic_chunks) + (SELECT count(*) FROM context_window_state) +
    (SELECT count(*) FROM tasks) + (SELECT count(*) FROM group_chats) + (SELECT count(*) FROM group_chat_members) +
    (SELECT count(*) FROM group_chat_messages) + (SELECT count(*) FROM group_chat_read_state))"),
            0);
  // The other chat survives although its subtask and its group rows are gone.
  EXPECT_EQ(query_int(**connection, "SELECT count(*) FROM chats"), 1);
  // Blobs are not owned by a chat, so the cascade leaves them alone.
  EXPECT_EQ(query_int(**connection, "SELECT count(*) FROM blobs"), 1);
}

// ---- the pool ----

class PoolTest : public ::testing::Test {
protected:
  // The pool expects a prepared file. A failed assertion here makes GoogleTest skip the test body,
  // so no test runs against a half-made database.
  void SetUp() override {
    file_ = folder_.path() / "app.db";
    ASSERT_TRUE(database::initialize_database_file(file_));
  }
  TempFolder folder_;
  std::filesystem::path file_;
};

TEST_F(PoolTest, ConnectionsOpenOnDemandUpToTheLimitAndEachIsSetUp) {
  auto pool = database::Pool::open(file_);
  ASSERT_TRUE(pool) << pool.error().message;
  EXPECT_EQ((*pool)->counts().open, 1u) << "the others open when a checkout needs them";

  std::vector<database::PooledConnection> lent;
  // The connections are kept in the vector because one that is dropped goes back to the pool and
  // could be lent again, and the pool would then have no need to open another.
  for (int i = 0; i < 32; ++i) {
    auto connection = (*pool)->get();
    ASSERT_TRUE(connection) << connection.error().message;
    lent.push_back(std::move(*connection));
  }
  EXPECT_EQ((*pool)->counts().open, 32u);
  // Reads the first column as text. An error and an empty result both fail the expectation, and a
  // statement that cannot be prepared gives an empty string.
  auto pragma = [](database::Connection& connection, const char* sql) {
    auto statement = connection.prepare(sql);
    EXPECT_TRUE(statement && statement->step().value_or(false)) << sql;
    return statement ? statement->text(0) : std::string();
  };
  // Apart from the journal mode, these settings belong to a single connection, so each one has to
  // be asked. The mapped size is 256 * 1024 * 1024 bytes and the busy timeout is in milliseconds.
  for (auto& connection : lent) {
    EXPECT_EQ(pragma(*connection, "PRAGMA foreign_keys"), "1");
    EXPECT_EQ(pragma(*connection, "PRAGMA synchronous"), "1");
    EXPECT_EQ(pragma(*connection, "PRAGMA temp_store"), "2");
    EXPECT_EQ(pragma(*connection, "PRAGMA mmap_size"), "268435456");
    EXPECT_EQ(pragma(*connection, "PRAGMA busy_timeout"), "5000");
    EXPECT_EQ(pragma(*connection, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(pragma(*connection, "SELECT vec_version()"), "v0.1.9");
  }
  // Connections come back when dropped.
  lent.clear();
  // All of them stay open and idle; giving a connection back does not close it.
  EXPECT_EQ((*pool)->counts().idle, 32u);
}

TEST_F(PoolTest, CheckoutBeyondTheMaximumTimesOutWithTheExactText) {
  auto pool = database::Pool::open(file_, database::PoolSettings{.connection_timeout = 200ms});
  ASSERT_TRUE(pool);
  std::vector<database::PooledConnection> lent;
  for (int i = 0; i < 32; ++i)
    lent.push_back(std::move(*(*pool)->get()));

  // All 32 connections are lent and the default maximum is reached, so this checkout can neither
  // reuse nor open one. It waits the 200 ms and then fails.
  auto thirty_third = (*pool)->get();
  ASSERT_FALSE(thirty_third);
  // No cause follows the text, because no attempt to open a connection failed. Compare the
  // unopenable file below, where SQLite's reason is appended.
  EXPECT_EQ(thirty_third.error().message, "timed out waiting for connection");
}

TEST_F(PoolTest, AWaiterGetsTheFirstConnectionGivenBack) {
  // A time-out far beyond the hand-back, so that a slow machine cannot turn the wait into a failure.
  auto pool = database::Pool::open(file_, database::PoolSettings{.max_size = 1, .connection_timeout = 30s});
  ASSERT_TRUE(pool);
  auto taken = (*pool)->get();
  ASSERT_TRUE(taken);
  // Held in an optional so that the other thread can give the connection back with reset at a
  // chosen moment, while this thread is waiting in get.
  std::optional<database::PooledConnection> only(std::move(*taken));
  auto giving_back = std::thread([&] {
    std::this_thread::sleep_for(50ms);
    only.reset();
  });
  auto waited = (*pool)->get();
  // Joins before checking the result, since destroying a thread that is still joinable ends the
  // program.
  giving_back.join();
  EXPECT_TRUE(waited);
}

TEST_F(PoolTest, CancellingAWaiterEndsItsWait) {
  auto pool = database::Pool::open(file_, database::PoolSettings{.max_size = 1, .connection_timeout = 30s});
  ASSERT_TRUE(pool);
  // Keeps the single connection lent for the whole test, so no hand-back can end the wait; that
  // leaves the token or the time-out.
  auto only = (*pool)->get();
  ASSERT_TRUE(only);
  CancellationToken token;
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    token.cancel();
  });
  auto started = std::chrono::steady_clock::now();
  EXPECT_THROW((void)(*pool)->get(token), Cancelled);
  // The bound lies between the 50 ms cancellation and the 30 s time-out, so it tells a cancelled
  // wait from one that ran its course, with room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  canceller.join();
}

TEST_F(PoolTest, HousekeepingReplacesOldConnections) {
  auto pool = database::Pool::open(
      file_, database::PoolSettings{.max_size = 2, .max_lifetime = 100ms, .housekeeping_interval = 50ms});
  ASSERT_TRUE(pool);
  {
    // Marks the connection: a temporary table lives only as long as the connection that made it.
    auto connection = (*pool)->get();
    ASSERT_TRUE(connection);
    ASSERT_TRUE((*connection)->execute_batch("CREATE TEMP TABLE first_connection (x)"));
  }
  // Housekeeping runs on the runtime's timers; under load it may run late, so wait (bounded) until no lent connection
  // is the marked one rather than betting on one fixed pause.
  std::vector<database::PooledConnection> lent;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    lent.clear();
    bool marked = false;
    // Holds both connections at once to look at the whole pool. With one checkout the marked
    // connection could be sitting idle and go unseen.
    for (int i = 0; i < 2; ++i) {
      auto connection = (*pool)->get();
      ASSERT_TRUE(connection);
      marked |= query_int(**connection, "SELECT count(*) FROM sqlite_temp_master WHERE name = 'first_connection'") != 0;
      lent.push_back(std::move(*connection));
    }
    if (!marked)
      break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the first connection was never replaced";
    // Gives both back before the pause, so that they are idle in the pool while housekeeping runs.
    lent.clear();
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ((*pool)->counts().open, 2u);
}

// A save that fails half-way never leaves its connection inside a transaction: the pool lends the same connection
// to the next save, which must work once the cause is gone (the disk freed).
TEST_F(PoolTest, AFailedSaveLeavesTheNextSaveOnThePoolWorking) {
  namespace stored = morvane::commands::database;
  // Large enough to need many new pages, so a file that is not allowed to grow cannot take it.
  const nlohmann::json big_thoughts = {{"thoughts", {{{"turn", 1}, {"text", std::string(300000, 'x')}}}}};
  struct Case {
    const char* name;
    std::function<void(database::Connection&)> fail;
  };
  const std::vector<Case> cases = {
      {"a statement of a sub-table write finds the disk full",
       [&](database::Connection& connection) {
         ASSERT_TRUE(connection.execute_batch(
             "INSERT INTO chats (id) VALUES ('c0'); "
             "INSERT INTO messages (id, chat_id, role, timestamp) VALUES ('m0', 'c0', 'model', 1);"));
         // Caps the file at its present size, so a write that needs another page fails as it would
         // on a full disk. The cap belongs to the connection and outlives the checkout, which is
         // why it is lifted further down.
         const auto pages = query_int(connection, "PRAGMA page_count");
         ASSERT_TRUE(connection.execute_batch(fmt::format("PRAGMA max_page_count = {};", pages).c_str()));
         auto written = stored::write_sub_tables(connection, "m0", big_thoughts);
         ASSERT_FALSE(written);
         EXPECT_TRUE(written.error().is(ErrorKind::disk_full)) << written.error().message;
       }},
      {"the commit of a sub-table write fails",
       [&](database::Connection& connection) {
         // With the check deferred to the commit, the missing message fails the savepoint's release, which is the
         // commit of a write made outside any transaction.
         ASSERT_TRUE(connection.execute_batch("PRAGMA defer_foreign_keys = ON;"));
         auto written = stored::write_sub_tables(connection, "no-such-message", big_thoughts);
         ASSERT_FALSE(written);
         EXPECT_NE(written.error().message.find("FOREIGN KEY constraint failed"), std::string::npos)
             << written.error().message;
       }},
      {"a holder gives its connection back inside its transaction",
       [](database::Connection& connection) {
         // The batch succeeds; what goes wrong is that nobody ends the transaction. The pool has
         // to undo it, and the check for the key left below shows that it did not commit the row.
         ASSERT_TRUE(connection.execute_batch("BEGIN; INSERT INTO keyval VALUES ('left', 'open');"));
       }},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // With a maximum of one, the checkout after the failure gets the connection that failed,
    // unless the pool replaced it.
    auto pool = database::Pool::open(file_, database::PoolSettings{.max_size = 1});
    ASSERT_TRUE(pool);
    {
      auto connection = (*pool)->get();
      ASSERT_TRUE(connection);
      test.fail(**connection);
    }
    auto connection = (*pool)->get();
    ASSERT_TRUE(connection);
    EXPECT_FALSE((*connection)->in_transaction());
    // Lifts the page cap set by the first case, which stands for the disk having been freed. It
    // changes nothing for the others.
    ASSERT_TRUE((*connection)->execute_batch("PRAGMA max_page_count = 1000000000;"));
    auto chat = json::read_value<stored::Chat>(nlohmann::json{{"id", "c1"}, {"title", "T"}, {"updatedAt", 7}});
    auto message = json::read_value<stored::Message>(nlohmann::json{{"id", "m1"},
                                                                    {"role", "model"},
                                                                    {"timestamp", 2},
                                                                    {"text", "kept"},
                                                                    {"thoughts", {{{"turn", 1}, {"text", "t"}}}}});
    ASSERT_TRUE(chat && message);
    auto saved = stored::direct::put_message(**connection, *chat, *message);
    ASSERT_TRUE(saved) << saved.error().message;
    // The thought lives in a sub-table, so this shows that the kind of write that failed before
    // now goes through in full.
    EXPECT_EQ(query_int(**connection, "SELECT count(*) FROM message_thoughts WHERE message_id = 'm1'"), 1);
    EXPECT_EQ(query_int(**connection, "SELECT count(*) FROM keyval WHERE key = 'left'"), 0);
    // The cases share one file, so the chats and what hangs off them are cleared for the next one.
    ASSERT_TRUE((*connection)->execute_batch("DELETE FROM chats;"));
  }
}

TEST(PoolFailure, UnopenableFileFailsTheFillWithTheTimeoutAndCause) {
  TempFolder folder;
  // SQLite can create a missing file but not a missing folder, so each attempt to open fails until
  // the 150 ms run out.
  auto pool = database::Pool::open(folder.path() / "missing-folder" / "app.db",
                                   database::PoolSettings{.connection_timeout = 150ms});
  ASSERT_FALSE(pool);
  EXPECT_EQ(pool.error().message, "timed out waiting for connection: unable to open database file");
}

// A full disk is told apart by its kind, whichever way the write reached SQLite, and only a full disk is.
TEST(SqliteFailures, AFullFileFailsWithTheDiskFullKind) {
  TempFolder folder;
  auto connection = database::Connection::open(folder.path() / "small.db");
  ASSERT_TRUE(connection);
  // With SQLite's usual pages of 4096 bytes, 8 pages hold 32768 bytes, far less than the
  // 100000-byte blob inserted below.
  ASSERT_TRUE(connection->execute_batch("CREATE TABLE t(b BLOB); PRAGMA max_page_count = 8;"));
  const Error full("database or disk is full", ErrorKind::disk_full);
  EXPECT_EQ(connection->execute_batch("INSERT INTO t VALUES (zeroblob(100000));").error(), full);
  // Preparing succeeds even though the file is full, since nothing is written before the step.
  // This path and the batch above must report the same error.
  auto insert = connection->prepare("INSERT INTO t VALUES (zeroblob(100000))");
  ASSERT_TRUE(insert);
  EXPECT_EQ(insert->step().error(), full);
  auto broken = connection->execute_batch("INSERT INTO missing VALUES (1);");
  ASSERT_FALSE(broken);
  // An ordinary failure equals an Error built without a kind, so callers that look for a full disk
  // do not react to it.
  EXPECT_EQ(broken.error(), Error("no such table: missing"));
}

TEST(VecExtension, MissingModuleIsNamedInTheError) {
  // This style runs the test program again for the child instead of just forking, so the child
  // does not inherit a registration made by an earlier test.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Registration is once per process, so this runs in a fresh child process.
  EXPECT_EXIT(
      {
        ::setenv("MORVANE_VEC0_PATH", "/nonexistent/vec0.so", 1);
        auto registered = database::register_vec_extension();
        std::fprintf(stderr, "%s\n", registered ? "registered" : registered.error().message.c_str());
        std::exit(registered ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "sqlite-vec extension not found at /nonexistent/vec0.so");
}

// The process-wide pool is set once, so this is the only test that installs it.
TEST(ProcessDatabase, StartUpCreatesThePrivateFolderFileAndPool) {
  TempFolder folder;
  // Neither folder exists yet, so the path lookup has to create the parents as well as the data
  // folder.
  auto data_home = folder.path() / "nested" / "share";
  ::setenv("XDG_DATA_HOME", data_home.c_str(), 1);
  auto data_folder = data_home / "com.calderwyn.morvane";

  auto path = database::get_db_path();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, data_folder / "app.db");
  EXPECT_EQ(mode_of(data_folder), 0700u);

  ASSERT_TRUE(database::initialize_database());
  auto* pool = database::installed_pool();
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(mode_of(*path), 0600u);
  {
    auto connection = database::get_connection();
    ASSERT_TRUE(connection);
    insert_chat(**connection, "c");
    // The step is written as 1.0 and read back below with the integer 1, so the two must match as
    // numbers.
    ASSERT_TRUE((*connection)
                    ->execute("INSERT INTO diagnostic_chunks (chat_id, message_id, step, chunks_json) VALUES "
                              "('c', 'm', 1.0, '[1,2]')"));
    // The log contains row data too, so it needs the same private mode as the database. It is
    // checked while a connection is open, as the log may vanish when the last one closes.
    EXPECT_EQ(mode_of(data_folder / "app.db-wal"), 0600u);
  }
  // A second start leaves the installed pool in use, and what the pool writes after it is in the file another
  // program reads: the write-ahead log the pool's connections write into is still the file's own.
  ASSERT_TRUE(database::initialize_database());
  EXPECT_EQ(database::installed_pool(), pool);
  {
    auto connection = database::get_connection();
    ASSERT_TRUE(connection);
    insert_chat(**connection, "d");
  }
  // Chat d was written through the pool after the second start. Seeing it from another process
  // shows that the pool has not been left writing to a log the file no longer uses.
  EXPECT_EQ(run_sqlite_cli(*path, "SELECT id FROM chats ORDER BY id;"), "c\nd\n");

  // These overloads take no connection; the row they find was written through the installed pool.
  auto chunks = commands::database::get_diagnostic_chunks("c", "m", 1);
  ASSERT_TRUE(chunks);
  EXPECT_EQ(chunks->dump(), "[1,2]");
  auto payload = commands::database::get_diagnostic_payload("c", "m", 1);
  ASSERT_TRUE(payload);
  // The insert left both columns NULL, and each comes back as a JSON null inside an object, not as
  // a missing key.
  EXPECT_EQ(payload->dump(), R"({"requestPayload":null,"responseHeaders":null})");
  ::unsetenv("XDG_DATA_HOME");
}

} // namespace
