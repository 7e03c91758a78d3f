// File comparison and the SQL tool on real files, each through both executors with one table of cases: a temporary
// workspace of this machine (SQLite files opened by the linked library) and the test's own sshd, where the host's
// sqlite3 answers; the databases are read back with the sqlite3 shell. The program's own database is refused here.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "both_ways.hpp"
#include "core/paths.hpp"
#include "support/files.hpp"
#include "support/headless_program.hpp"
#include "support/scoped_env.hpp"
#include "support/sshd_server.hpp"
#include "support/temp_folder.hpp"
#include "system/file_compare.hpp"
#include "system/sql_query.hpp"
#include "workspace/local_executor.hpp"
#include "workspace/remote_executor.hpp"
#include "json/write.hpp"

namespace morvane::commands::system {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::ScopedEnv;
using test_support::TempFolder;

void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

template <class T> std::string text_of(const Result<T>& result) {
  return result ? morvane::json::write_compact(*result) : "ERR:" + result.error().message;
}

// Ten numbered lines, the fifth replaced by `middle`.
std::string ten_lines(const std::string& middle) {
  std::string text;
  for (int i = 1; i <= 10; ++i)
    text += (i == 5 ? middle : "line " + std::to_string(i)) + "\n";
  return text;
}

std::string counts_of(const Result<DiffFilesResult>& result) {
  if (!result)
    return "ERR:" + result.error().message;
  return std::to_string(result->added_lines) + "/" + std::to_string(result->removed_lines) + "/" +
         std::to_string(result->unchanged_lines);
}

void write_compare_files(const fs::path& root) {
  write(root / "a.conf", ten_lines("line 5"));
  write(root / "same.conf", ten_lines("line 5"));
  write(root / "b.conf", ten_lines("changed"));
  write(root / "old.sql", "SELECT 1;\n-- old note\n");
  write(root / "new.sql", "SELECT 1;\n");
  write(root / "bad.txt", "a\xff\n");
  write(root / "good.txt", "a\n");
}

class DiffFiles : public test_support::BothWays {};
MORVANE_BOTH_WAYS(DiffFiles);

TEST_P(DiffFiles, CountsAndFailures) {
  write_compare_files(root());
  const std::string ws = root().string();
  struct Case {
    std::string file_a;
    std::string file_b;
    std::string expected; // "added/removed/unchanged", or "ERR:..."
    // Over SSH, where the text differs: the start of the answer (the host's own wording follows).
    std::optional<std::string> over_ssh;
  };
  const Case cases[] = {
      {"a.conf", "same.conf", "0/0/0"},
      {"a.conf", "b.conf", "1/1/6"},
      // The removed line "-- old note" shows as "--- old note" and is not counted.
      {"old.sql", "new.sql", "0/0/1"},
      // This machine follows the missing folder; the SSH executor resolves ".." in the text.
      {ws + "/a.conf", "sub/../b.conf",
       "ERR:Failed to read file 'sub/../b.conf': No such file or directory (os error 2)", "1/1/6"},
      {"missing-a", "missing-b", "ERR:Failed to read file 'missing-a': No such file or directory (os error 2)",
       "ERR:Failed to read file 'missing-a': "},
      {"bad.txt", "good.txt", "ERR:Failed to read file 'bad.txt': stream did not contain valid UTF-8"},
      {".", "a.conf", "ERR:Failed to read file '.': Is a directory (os error 21)", "ERR:Failed to read file '.': "},
  };
  for (const auto& c : cases) {
    const std::string answer = counts_of(diff_files({c.file_a, c.file_b}, *executor));
    if (here() || !c.over_ssh)
      EXPECT_EQ(answer, c.expected) << c.file_a;
    else
      EXPECT_TRUE(answer.starts_with(*c.over_ssh)) << c.file_a << ": " << answer;
  }
  // The label is file_a's own name; relative paths come from the workspace, not this process's folder.
  auto result = diff_files({ws + "/a.conf", "b.conf"}, *executor);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_TRUE(result->diff.starts_with("--- a/a.conf\n+++ b/a.conf\n@@ -2,7 +2,7 @@\n")) << result->diff;
  EXPECT_EQ(morvane::json::write_compact(*diff_files({"a.conf", "same.conf"}, *executor)),
            R"({"diff":"","addedLines":0,"removedLines":0,"unchangedLines":0})");
}

// The SQL tool on a folder of this machine.
Result<SqlQueryResult> query_here(const SqlQueryArgs& args, const std::string& workspace) {
  workspace_executor::LocalExecutor here(workspace);
  return sql_query(args, here);
}

// A database file with the table `t` of 1,500 rows and one row of each storage class in `kinds`.
void make_database(const fs::path& file) {
  test_support::sqlite3_query(file, "CREATE TABLE t (n INTEGER, label TEXT);"
                                    "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 1500) "
                                    "INSERT INTO t SELECT i, 'row ' || i FROM c;"
                                    "CREATE TABLE kinds (i, r, s, b, z);"
                                    "INSERT INTO kinds VALUES (-7, 9e999, CAST(X'61FF62' AS TEXT), zeroblob(16), NULL);"
                                    "INSERT INTO kinds VALUES (1, 2.5, 'x', X'00', NULL);"
                                    "CREATE TABLE log (id INTEGER PRIMARY KEY, note TEXT);");
}

class SqlQuery : public test_support::BothWays {};
MORVANE_BOTH_WAYS(SqlQuery);

TEST_P(SqlQuery, StatementsAnswerAlikeOnBothSides) {
  make_database(at("app data.db"));
  struct Case {
    std::string query;
    std::string expected;
  };
  const Case cases[] = {
      {"\n\n  SELECT r, i, s, b, z FROM kinds ORDER BY i", R"({"columns":["r","i","s","b","z"],"rows":[[null,-7,"a)"
                                                           "\xEF\xBF\xBD"
                                                           R"(b","<blob: 16 bytes>",null],)"
                                                           R"([2.5,1,"x","<blob: 1 bytes>",null]],"rowsAffected":0})"},
      // Columns keep their declared order and repeated names; reals and texts come back exactly.
      {"SELECT 2 AS b, 1 AS a, 0.1 AS b, 1.0 / 3, 2.0, 'it''s' || char(10) || 'two', -9223372036854775808",
       R"j({"columns":["b","a","b","1.0 / 3","2.0","'it''s' || char(10) || 'two'","-9223372036854775808"],)j"
       R"j("rows":[[2,1,0.1,0.3333333333333333,2.0,"it's\ntwo",-9223372036854775808]],"rowsAffected":0})j"},
      // A SELECT without rows still names its columns.
      {"SELECT n, label FROM t WHERE 0", R"({"columns":["n","label"],"rows":[],"rowsAffected":0})"},
      // A comment after the statement makes no second one.
      {"select count(*) from t; -- all of them\n", R"j({"columns":["count(*)"],"rows":[[1500]],"rowsAffected":0})j"},
      {"UPDATE t SET label = 'x' WHERE n <= 3", R"({"columns":[],"rows":[],"rowsAffected":3})"},
      {"SELECT * FROM missing", "ERR:Failed to prepare query: no such table: missing"},
      {"SELECT n FROM", "ERR:Failed to prepare query: incomplete input"},
      {"SELECT * FROM t WHERE n = ?", "ERR:Failed to execute query: Wrong number of parameters passed to query. Got 0, "
                                      "needed 1"},
      {"DELETE FROM t WHERE n = ?2 OR label = :name", "ERR:Failed to execute query: Wrong number of parameters passed "
                                                      "to query. Got 0, needed 3"},
      {"WITH x AS (SELECT 1) SELECT * FROM x",
       "ERR:Failed to execute query: the statement returns rows; use a statement beginning with SELECT"},
      {"PRAGMA table_info(log)",
       "ERR:Failed to execute query: the statement returns rows; use a statement beginning with SELECT"},
      // Rows made by the statement are answered, not refused after they were committed.
      {"INSERT INTO log (note) VALUES ('a'), ('b') RETURNING id, note",
       R"({"columns":["id","note"],"rows":[[1,"a"],[2,"b"]],"rowsAffected":2})"},
      {"INSERT INTO nowhere VALUES (1)", "ERR:Failed to execute query: no such table: nowhere"},
      {"SELECT abs(-9223372036854775808)", "ERR:Failed to read row: integer overflow"},
      {"SELECT load_extension('/nonexistent/lib')", "ERR:Failed to read row: not authorized"},
      // A trigger's body is part of its statement; empty statements before it do not count.
      {" ;; CREATE TRIGGER keep AFTER DELETE ON log BEGIN INSERT INTO log (note) VALUES ('kept;'); END; DROP TABLE "
       "kinds",
       R"({"columns":[],"rows":[],"rowsAffected":0,"statements":[{"statement":"CREATE TRIGGER keep AFTER DELETE ON log )"
       R"(BEGIN INSERT INTO log (note) VALUES ('kept;'); END;","columns":[],"rows":[],"rowsAffected":0},)"
       R"({"statement":"DROP TABLE kinds","columns":[],"rows":[],"rowsAffected":0}]})"},
      {"  -- nothing\n;", "ERR:Failed to execute query: statement text holds no statement"},
      // A dot-command of the shell is no SQL (".shell" would run a program).
      {".shell touch pwned", "ERR:Failed to execute query: near \".\": syntax error"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(text_of(sql_query({"app data.db", c.query}, *executor)), c.expected) << c.query;
  EXPECT_FALSE(fs::exists(at("pwned")));
  EXPECT_EQ(test_support::sqlite3_query(at("app data.db"), "SELECT count(*), group_concat(note) FROM log; "
                                                           "SELECT count(*) FROM t WHERE label = 'x'; "
                                                           "SELECT name FROM sqlite_schema WHERE type = 'trigger'; "
                                                           "SELECT count(*) FROM sqlite_schema WHERE name = 'kinds'"),
            "2|a,b\n3\nkeep\n0");

  auto many = sql_query({at("app data.db").string(), "SELECT n, label FROM t ORDER BY n"}, *executor);
  ASSERT_TRUE(many.has_value()) << many.error().message;
  EXPECT_EQ(many->rows.size(), 1000u);
  EXPECT_EQ(many->columns, (std::vector<std::string>{"n", "label"}));
  EXPECT_EQ(json(many->rows.back()).dump(), R"([1000,"row 1000"])");
}

// A text of several statements runs as the sqlite3 shell runs it: every statement in order, each answered, the first
// failure stopping the text (and a transaction the text began rolled back with it). Each text runs through the tool
// on one copy of the database and through the shell on another; the two copies then hold the same.
TEST_P(SqlQuery, EveryStatementOfATextRunsAsTheShellRunsIt) {
  const auto statement = [](std::string_view text, std::string_view rest) {
    return fmt::format(R"({{"statement":"{}",{}}})", text, rest);
  };
  const std::string none = R"("columns":[],"rows":[],"rowsAffected":0)";
  struct Case {
    std::string text, expected;
    // What the shell runs to the same end, when not the text itself.
    std::optional<std::string> for_the_shell;
  };
  const Case cases[] = {
      {"UPDATE t SET label = 'u' WHERE n = 1; DELETE FROM t WHERE n > 1400;",
       R"({"columns":[],"rows":[],"rowsAffected":101,"statements":[)" +
           statement("UPDATE t SET label = 'u' WHERE n = 1;", R"("columns":[],"rows":[],"rowsAffected":1)") + "," +
           statement("DELETE FROM t WHERE n > 1400;", R"("columns":[],"rows":[],"rowsAffected":100)") + "]}"},
      // A statement that changes no rows answers none, whatever the one before it changed.
      {"CREATE TABLE audit (x); INSERT INTO audit VALUES (1), (2); CREATE INDEX audit_x ON audit (x)",
       R"({"columns":[],"rows":[],"rowsAffected":2,"statements":[)" + statement("CREATE TABLE audit (x);", none) + "," +
           statement("INSERT INTO audit VALUES (1), (2);", R"("columns":[],"rows":[],"rowsAffected":2)") + "," +
           statement("CREATE INDEX audit_x ON audit (x)", none) + "]}"},
      {"BEGIN; UPDATE t SET label = 'b' WHERE n <= 2; COMMIT;",
       R"({"columns":[],"rows":[],"rowsAffected":2,"statements":[)" + statement("BEGIN;", none) + "," +
           statement("UPDATE t SET label = 'b' WHERE n <= 2;", R"("columns":[],"rows":[],"rowsAffected":2)") + "," +
           statement("COMMIT;", none) + "]}"},
      // Each statement's rows; in a text of several, a statement that answers rows without beginning with SELECT
      // is answered as the shell prints it.
      {"SELECT count(*) AS c FROM t;\nSELECT n FROM t WHERE n < 3; SELECT n FROM t WHERE 0; PRAGMA user_version",
       R"({"columns":[],"rows":[],"rowsAffected":0,"statements":[)" +
           statement("SELECT count(*) AS c FROM t;", R"("columns":["c"],"rows":[[1500]],"rowsAffected":0)") + "," +
           statement("SELECT n FROM t WHERE n < 3;", R"("columns":["n"],"rows":[[1],[2]],"rowsAffected":0)") + "," +
           statement("SELECT n FROM t WHERE 0;", R"("columns":["n"],"rows":[],"rowsAffected":0)") + "," +
           statement("PRAGMA user_version", R"("columns":["user_version"],"rows":[[0]],"rowsAffected":0)") + "]}"},
      {"UPDATE t SET label = 'f' WHERE n = 4; INSERT INTO nowhere VALUES (1); DELETE FROM t",
       "ERR:Failed to execute query: no such table: nowhere\n"
       "The text stopped at its statement 2 of 3, `INSERT INTO nowhere VALUES (1);`; the 1 after it did not run. "
       "Before it ran:\n1. `UPDATE t SET label = 'f' WHERE n = 4;`: 1 row(s) affected"},
      {"UPDATE t SET label = 'g' WHERE n = 5; SELECT abs(-9223372036854775808); DELETE FROM t",
       "ERR:Failed to read row: integer overflow\n"
       "The text stopped at its statement 2 of 3, `SELECT abs(-9223372036854775808);`; the 1 after it did not run. "
       "Before it ran:\n1. `UPDATE t SET label = 'g' WHERE n = 5;`: 1 row(s) affected"},
      {"BEGIN;\nUPDATE t SET label = 'r' WHERE n = 6;\nSELECT * FROM missing;\nCOMMIT;",
       "ERR:Failed to prepare query: no such table: missing\n"
       "The text stopped at its statement 3 of 4, `SELECT * FROM missing;`; the 1 after it did not run. "
       "Before it ran:\n1. `BEGIN;`: 0 row(s) affected\n2. `UPDATE t SET label = 'r' WHERE n = 6;`: 1 row(s) affected\n"
       "The transaction the text had begun was rolled back: what ran in it was undone."},
      {"SELECT * FROM missing; DELETE FROM t",
       "ERR:Failed to prepare query: no such table: missing\n"
       "The text stopped at its statement 1 of 2, `SELECT * FROM missing;`; the 1 after it did not run. Nothing ran "
       "before it."},
      {"DELETE FROM t WHERE n = 7; UPDATE t SET label = :label; DELETE FROM t",
       "ERR:Failed to execute query: Wrong number of parameters passed to query. Got 0, needed 1\n"
       "The text stopped at its statement 2 of 3, `UPDATE t SET label = :label;`; the 1 after it did not run. "
       "Before it ran:\n1. `DELETE FROM t WHERE n = 7;`: 1 row(s) affected",
       // The shell binds NULL to the parameter and runs on; the tool refuses the statement.
       "DELETE FROM t WHERE n = 7"},
  };
  TempFolder shell_side{"morvane-sql-shell"};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string name = fmt::format("text-{}.db", i);
    make_database(at(name));
    EXPECT_EQ(text_of(sql_query({name, c.text}, *executor)), c.expected) << c.text;
    make_database(shell_side.path() / name);
    (void)test_support::sqlite3_query(shell_side.path() / name, c.for_the_shell.value_or(c.text));
    EXPECT_EQ(test_support::sqlite3_query(at(name), ".dump"),
              test_support::sqlite3_query(shell_side.path() / name, ".dump"))
        << c.text;
  }
  // Taking a text apart prepares nothing of it in this program: some PRAGMAs act as they are prepared, on the whole
  // process.
  (void)sql_query({"text-0.db", "PRAGMA soft_heap_limit = 50000; PRAGMA temp_store_directory = '/nonexistent'; "
                                "PRAGMA hard_heap_limit = 50000"},
                  *executor);
  EXPECT_EQ(sqlite3_soft_heap_limit64(-1), 0);
  EXPECT_EQ(sqlite3_hard_heap_limit64(-1), 0);
  EXPECT_EQ(sqlite3_temp_directory, nullptr);
}

TEST_P(SqlQuery, PathsAreTakenAsTheyAreWritten) {
  make_database(at("it's.db"));
  make_database(at("-opt.db"));
  struct Case {
    std::string db_path;
    std::string query;
    std::string expected;
  };
  const Case cases[] = {
      {"it's.db", "UPDATE t SET label = 'y' WHERE n < 3", R"({"columns":[],"rows":[],"rowsAffected":2})"},
      // A path beginning with "-" is a file, not an option.
      {"-opt.db", "SELECT count(*) AS c FROM t", R"({"columns":["c"],"rows":[[1500]],"rowsAffected":0})"},
      // A missing file is made empty; the query then finds no table.
      {"new.db", "SELECT * FROM t", "ERR:Failed to prepare query: no such table: t"},
      {"no/such/folder/x.db", "SELECT 1",
       "ERR:Failed to open database 'no/such/folder/x.db': unable to open database file"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(text_of(sql_query({c.db_path, c.query}, *executor)), c.expected) << c.db_path;
  EXPECT_TRUE(fs::exists(at("new.db")));
  EXPECT_EQ(test_support::sqlite3_query(at("it's.db"), "SELECT count(*) FROM t WHERE label = 'y'"), "2");
}

// The sqlite3 found on this process's PATH.
fs::path machine_sqlite3() {
  std::string_view path = std::getenv("PATH");
  for (std::size_t start = 0; start <= path.size();) {
    const std::size_t end = std::min(path.find(':', start), path.size());
    const fs::path candidate = fs::path(path.substr(start, end - start)) / "sqlite3";
    if (::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = end + 1;
  }
  return "sqlite3";
}

// A host whose sqlite3 is older than safe mode (to which "-safe" is an unknown option) still answers, but a statement
// naming the loading function is refused before it reaches that shell, which would load the library.
TEST(SqlQueryOnAnOldShell, StatementsRunButExtensionsAreNeverLoaded) {
  TempFolder bin{"morvane-old-sqlite3"};
  write(bin.path() / "sqlite3", "#!/bin/sh\nfor a; do\n  if [ \"$a\" = -safe ]; then\n    echo refused >> '" +
                                    (bin.path() / "refusals").string() +
                                    "'\n    echo 'sqlite3: Error: unknown option: -safe' >&2\n    exit 1\n  fi\n"
                                    "done\nexec '" +
                                    machine_sqlite3().string() + "' \"$@\"\n");
  fs::permissions(bin.path() / "sqlite3", fs::perms::owner_all);
  test_support::SshServer server(test_support::SshServer::Options{.path_first = bin.path().string()});
  ScopedEnv home{"HOME", server.home().c_str()};
  workspace_executor::RemoteExecutor::Settings settings;
  settings.host = "127.0.0.1";
  settings.port = server.port();
  settings.user = server.user();
  settings.working_dir = server.workspace().string();
  workspace_executor::RemoteExecutor executor(settings);
  make_database(server.workspace() / "old.db");
  struct Case {
    std::string query;
    std::string expected;
  };
  const Case cases[] = {
      {"SELECT count(*) AS c FROM t", R"({"columns":["c"],"rows":[[1500]],"rowsAffected":0})"},
      {"UPDATE t SET label = 'z' WHERE n = 1", R"({"columns":[],"rows":[],"rowsAffected":1})"},
      {"SELECT load_extension('/nonexistent/lib')", "ERR:Failed to read row: not authorized"},
      {"UPDATE t SET label = 'z' WHERE n = 2 AND Load_Extension('/nonexistent/lib')",
       "ERR:Failed to execute query: not authorized"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(text_of(sql_query({"old.db", c.query}, executor)), c.expected) << c.query;
  EXPECT_EQ(
      test_support::sqlite3_query(server.workspace() / "old.db", "SELECT group_concat(n) FROM t WHERE label = 'z'"),
      "1");
  // Each statement was first offered to the shell in safe mode.
  EXPECT_EQ(test_support::read_file(bin.path() / "refusals"), "refused\nrefused\nrefused\nrefused\n");
}

// The library's side doors stay shut on the tool's connection: `fts3_tokenizer` in both its forms (the one-argument
// form answers a code address, the two-argument form registers one), and direct writes of the schema.
TEST(SqlQuery, TheLibrarysSideDoorsAreShut) {
  TempFolder ws{"morvane-sql-doors"};
  make_database(ws.path() / "fts.db");
  test_support::sqlite3_query(ws.path() / "fts.db", "CREATE VIRTUAL TABLE docs USING fts4(body)");
  struct Case {
    std::string query, expected;
  } cases[] = {
      {"SELECT hex(fts3_tokenizer('simple'))",
       "ERR:Failed to prepare query: not authorized to use function: fts3_tokenizer"},
      {"SELECT FTS3_TOKENIZER('simple', X'0011223344556677')",
       "ERR:Failed to prepare query: not authorized to use function: FTS3_TOKENIZER"},
      {"INSERT INTO docs (body) SELECT fts3_tokenizer('porter')",
       "ERR:Failed to execute query: not authorized to use function: fts3_tokenizer"},
      {"UPDATE sqlite_schema SET sql = 'x' WHERE name = 't'", "ERR:Failed to execute query: table sqlite_master may "
                                                              "not be modified"},
      {"SELECT count(*) AS n FROM docs", R"({"columns":["n"],"rows":[[0]],"rowsAffected":0})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(text_of(query_here({"fts.db", c.query}, ws.path().string())), c.expected) << c.query;
}

// A PRAGMA acts on the whole process when it sets a heap limit or the folder of temporary files: the program's own
// connections would then fail ("out of memory") until it restarts. Only the PRAGMAs of this connection and its
// database run, in both spellings; the refusal names the PRAGMA.
TEST(SqlQuery, OnlyPragmasOfTheConnectionAndItsDatabaseRun) {
  TempFolder ws{"morvane-sql-pragmas"};
  make_database(ws.path() / "p.db");
  const auto refused = [](std::string_view step, std::string_view name) {
    return fmt::format("ERR:Failed to {}: PRAGMA {} is refused: only the PRAGMAs that act on this database alone may "
                       "run here",
                       step, name);
  };
  struct Case {
    std::string query, expected;
  } cases[] = {
      {"PRAGMA hard_heap_limit=50000", refused("execute query", "hard_heap_limit")},
      {"pragma Soft_Heap_Limit = 50000", refused("execute query", "soft_heap_limit")},
      {"PRAGMA main.hard_heap_limit=50000", refused("execute query", "hard_heap_limit")},
      {"PRAGMA temp_store_directory = '/tmp'", refused("execute query", "temp_store_directory")},
      {"PRAGMA data_store_directory = '/tmp'", refused("execute query", "data_store_directory")},
      {"PRAGMA writable_schema = ON", refused("execute query", "writable_schema")},
      {"SELECT * FROM pragma_hard_heap_limit", refused("read row", "hard_heap_limit")},
      {"SELECT soft_heap_limit FROM main.pragma_soft_heap_limit", refused("read row", "soft_heap_limit")},
      {"UPDATE t SET label = (SELECT * FROM pragma_soft_heap_limit) WHERE n = 1",
       refused("execute query", "soft_heap_limit")},
      // The database's and the connection's own.
      {"PRAGMA user_version = 7", R"({"columns":[],"rows":[],"rowsAffected":0})"},
      {"SELECT * FROM pragma_user_version", R"({"columns":["user_version"],"rows":[[7]],"rowsAffected":0})"},
      {"SELECT name FROM pragma_table_info('log') ORDER BY cid",
       R"({"columns":["name"],"rows":[["id"],["note"]],"rowsAffected":0})"},
      {"PRAGMA cache_size = -4000", R"({"columns":[],"rows":[],"rowsAffected":0})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(text_of(query_here({"p.db", c.query}, ws.path().string())), c.expected) << c.query;
  EXPECT_EQ(sqlite3_soft_heap_limit64(-1), 0);
  EXPECT_EQ(sqlite3_hard_heap_limit64(-1), 0);
  EXPECT_EQ(test_support::sqlite3_query(ws.path() / "p.db", "SELECT label FROM t WHERE n = 1"), "row 1");
}

// A statement without end is interrupted at the time limit, and at once by a cancellation, which throws; either way
// the database is free again for a writer.
TEST(SqlQuery, AnEndlessStatementEndsAtTheTimeLimitAndOnStop) {
  TempFolder ws{"morvane-sql-endless"};
  make_database(ws.path() / "e.db");
  const std::string endless = "SELECT count(*) FROM t, (WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM "
                              "c) SELECT x FROM c)";
  workspace_executor::LocalExecutor here(ws.path().string());
  for (const std::string& statement :
       std::vector<std::string>{endless, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                                         "INSERT INTO log (note) SELECT 'x' FROM c WHERE x < 0"}) {
    const auto started = std::chrono::steady_clock::now();
    auto answer = here.query_sqlite("e.db", statement, std::chrono::milliseconds(2000), never_cancelled());
    const auto message = answer ? std::string("answered") : answer.error().message;
    EXPECT_TRUE(message.starts_with("Failed to ")) << message;
    EXPECT_TRUE(message.ends_with(": the statement ran longer than 2 seconds and was interrupted")) << message;
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2000));
  }
  CancellationToken token;
  std::thread stop([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    token.cancel();
  });
  EXPECT_THROW((void)here.query_sqlite("e.db", endless, std::chrono::hours(1), token), Cancelled);
  stop.join();
  EXPECT_EQ(test_support::sqlite3_query(ws.path() / "e.db", "INSERT INTO log (note) VALUES ('free'); "
                                                            "SELECT count(*) FROM log"),
            "1");
}

// One call of an SQLite function runs inside a single step of the statement, where no progress handler looks: over a
// huge text (instr, trim), or with a huge pattern (LIKE, GLOB). Each is ended at the time limit and at once by Stop;
// a statement that would build a value of a gigabyte fails within the runner's memory bound.
TEST(SqlQuery, RunawayFunctionCallsEndAtTheLimitAndOnStopAndValuesStayInTheirBound) {
  TempFolder ws{"morvane-sql-runaway"};
  workspace_executor::LocalExecutor here(ws.path().string());
  const std::string statements[] = {
      "SELECT instr(printf('%.*c', 20000000, 'a'), printf('%.*c', 200000, 'a') || 'b')",
      "SELECT printf('%.*c', 1000000, 'a') LIKE '%' || printf('%.*c', 49990, 'a') || 'b'",
      "SELECT printf('%.*c', 1000000, 'a') GLOB '*' || printf('%.*c', 49990, 'a') || 'b'",
      "SELECT length(trim(printf('%.*c', 10000000, 'a'), printf('%.*c', 1000000, 'b') || 'a'))",
  };
  for (const std::string& statement : statements) {
    auto answer = here.query_sqlite("r.db", statement, std::chrono::milliseconds(1500), never_cancelled());
    EXPECT_EQ(answer ? std::string("answered") : answer.error().message,
              "Failed to read row: the statement ran longer than 2 seconds and was interrupted")
        << statement;
    CancellationToken token;
    std::thread stop([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      token.cancel();
    });
    EXPECT_THROW((void)here.query_sqlite("r.db", statement, std::chrono::hours(1), token), Cancelled) << statement;
    stop.join();
  }
  // What ran before a statement ended at the limit is said with it.
  auto stopped = here.query_sqlite("r.db", "CREATE TABLE kept (x); " + statements[0], std::chrono::milliseconds(1500),
                                   never_cancelled());
  EXPECT_EQ(stopped ? std::string("answered") : stopped.error().message,
            "Failed to read row: the statement ran longer than 2 seconds and was interrupted\n"
            "The text stopped at its statement 2 of 2, `" +
                statements[0] + "`. Before it ran:\n1. `CREATE TABLE kept (x);`: 0 row(s) affected");
  EXPECT_EQ(text_of(query_here({"r.db", "SELECT length(randomblob(999999999))"}, ws.path().string())),
            "ERR:Failed to read row: out of memory: a statement may take at most 768 MB");
  EXPECT_EQ(test_support::sqlite3_query(ws.path() / "r.db", "SELECT name FROM sqlite_schema"), "kept");
}

// A value is cut at its bytes, and the answer at its own, each saying how much was left out; neither the rows nor
// the value past the bounds reach the answer.
TEST(SqlQuery, ValuesAndAnswersAreCutAtTheirBytes) {
  TempFolder ws{"morvane-sql-bytes"};
  test_support::sqlite3_query(ws.path() / "b.db",
                              "CREATE TABLE big (v TEXT); INSERT INTO big VALUES (printf('%.*c', 300000, 'x'));"
                              "INSERT INTO big VALUES (printf('%.*c', 99999, 'y') || char(233));"
                              "CREATE TABLE many (n INTEGER, w TEXT);"
                              "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 20) "
                              "INSERT INTO many SELECT i, printf('%.*c', 60000, 'w') FROM c;");
  auto big = query_here({"b.db", "SELECT v FROM big ORDER BY rowid"}, ws.path().string());
  ASSERT_TRUE(big) << big.error().message;
  ASSERT_EQ(big->rows.size(), 2u);
  EXPECT_EQ(big->rows[0][0], std::string(100000, 'x') + "... [200000 bytes left out]");
  // Never cut inside a character: the two bytes of the last one go whole.
  EXPECT_EQ(big->rows[1][0], std::string(99999, 'y') + "... [2 bytes left out]");
  EXPECT_FALSE(big->note);

  auto many = query_here({"b.db", "SELECT n, w FROM many ORDER BY n"}, ws.path().string());
  ASSERT_TRUE(many) << many.error().message;
  // 8 rows of 60,008 bytes, then the ninth's text cut to what is left of 500,000.
  ASSERT_EQ(many->rows.size(), 9u);
  EXPECT_EQ(many->rows[8][1], std::string(19928, 'w') + "... [40072 bytes left out]");
  EXPECT_EQ(many->note, "The answer was cut at 500000 bytes: 11 more row(s) holding 660088 bytes were left out.");
}

// The program's own database must not be reachable by the model's queries, by any name that leads to it.
TEST(SqlQuery, TheProgramsOwnDatabaseIsRefused) {
  TempFolder temp{"morvane-sql-own"};
  const fs::path data = temp.path() / "data";
  ScopedEnv xdg("XDG_DATA_HOME", data.c_str());
  const fs::path own_folder = *paths::data_folder();
  fs::create_directories(own_folder);
  make_database(own_folder / "app.db");
  std::ofstream(own_folder / "app.db-wal").put('x');
  const fs::path ws = temp.path() / "ws";
  fs::create_directories(ws);
  fs::create_symlink(own_folder, ws / "data-link");
  fs::create_hard_link(own_folder / "app.db", ws / "copy.db");
  fs::create_symlink(own_folder / "app.db", ws / "db-link");
  // Links to files that do not exist yet: SQLite follows them and creates their targets.
  fs::create_symlink(own_folder / "app.db-journal", ws / "journal-link");
  fs::create_symlink("data-link/planted.db", ws / "planted-link");
  const std::string own = (own_folder / "app.db").string();
  const std::string encoded = [&] {
    std::string text = own;
    return "file://" + text.replace(text.rfind("app.db"), 1, "%61") + "?mode=rw";
  }();
  // SQLite drops "." components and follows links itself: "app.db/." opens app.db although the system refuses it.
  const std::string in_dot_folder = (own_folder / "." / "app.db").string();
  for (const std::string& name : std::vector<std::string>{
           own, "data-link/app.db", "data-link/./app.db-wal", "copy.db", encoded, own + "/.", in_dot_folder,
           "db-link/.", "data-link/app.db/./", "file:" + own + "/.", "file:" + (ws / "db-link").string() + "/.?mode=rw",
           own + "-journal/.", "journal-link", "file:" + (ws / "journal-link").string()}) {
    EXPECT_EQ(text_of(query_here({name, "UPDATE t SET label = 'planted'"}, ws.string())),
              "ERR:Failed to open database '" + name + "': it is this program's own database")
        << name;
  }
  EXPECT_EQ(test_support::sqlite3_query(own_folder / "app.db", "SELECT count(*) FROM t WHERE label = 'planted'"), "0");
  // No companion file was made by a refused name, and no other file is made in the data folder, by any name; the
  // sub-agents' worktrees there are the user's.
  EXPECT_FALSE(fs::exists(own_folder / "app.db-journal"));
  for (const std::string& name : std::vector<std::string>{"planted-link", "data-link/planted.db",
                                                          "file:" + (ws / "planted-link").string() + "?mode=rwc"})
    EXPECT_EQ(text_of(query_here({name, "CREATE TABLE x (y)"}, ws.string())),
              "ERR:Failed to open database '" + name + "': it would create a file in this program's data folder")
        << name;
  EXPECT_FALSE(fs::exists(own_folder / "planted.db"));
  fs::create_directories(own_folder / "worktrees" / "chat-1");
  EXPECT_EQ(text_of(query_here({"data-link/worktrees/chat-1/scratch.db", "CREATE TABLE x (y)"}, ws.string())),
            R"({"columns":[],"rows":[],"rowsAffected":0})");
  // Another database beside it is queried as before, but reaches no second file from there.
  make_database(own_folder / "other.db");
  EXPECT_EQ(text_of(query_here({"data-link/other.db", "SELECT count(*) FROM log"}, ws.string())),
            R"j({"columns":["count(*)"],"rows":[[0]],"rowsAffected":0})j");
  for (const std::string& statement : {"ATTACH '" + own + "' AS own", "VACUUM INTO '" + own + "-journal'"}) {
    EXPECT_EQ(
        text_of(query_here({"other.db", statement}, own_folder.string())).rfind("ERR:Failed to execute query: ", 0), 0U)
        << statement;
  }
  EXPECT_FALSE(fs::exists(own_folder / "app.db-journal"));
}

} // namespace
} // namespace morvane::commands::system
