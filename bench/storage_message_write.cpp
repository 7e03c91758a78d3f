// Writing a chat's messages: 10,000 messages through the stored-form writer in one transaction, against the
// floor of inserting the very same rows with bare prepared statements (no JSON work, no savepoints).
//
// Quick by default (a few iterations each); MORVANE_BENCH_FULL=1 repeats each ten times with statistics.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "storage/database.hpp"
#include "storage/message_form.hpp"
#include "storage/pool.hpp"
#include "storage/sqlite.hpp"

#include "scratch_database.hpp"

namespace {

using json = nlohmann::json;
using morvane::database::Connection;
using morvane::database::Statement;
using morvane::database::Transaction;

// Both sides of the comparison rest on this count: conversation() builds this many messages, and
// the rate counters divide it by the measured time.
constexpr int kMessages = 10'000;

bool full_run() {
  // getenv answers null for an unset variable, and building a std::string from null is undefined,
  // so the pointer is tested first. Values other than exactly "1", such as "true", keep the quick
  // run.
  const char* full = std::getenv("MORVANE_BENCH_FULL");
  return full && std::string(full) == "1";
}

// Being [[noreturn]] lets callers use a result right after its failed-check branch. std::exit does
// not unwind the stack, so a transaction open at that moment is never committed.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_storage: %s\n", what.c_str());
  std::exit(1);
}

// A conversation as the interface saves it: a user message, then an answer with thoughts, a tool call and its
// response, logs and the promoted values, taking turns.
std::vector<json> conversation() {
  std::vector<json> messages;
  messages.reserve(kMessages);
  std::string paragraph(600, 'w');
  for (int i = 0; i < kMessages; ++i) {
    std::string id = (i % 2 ? "ai-" : "user-") + std::to_string(1700000000000 + i);
    json message = {{"id", id},
                    {"role", i % 2 ? "model" : "user"},
                    {"parentId", i ? json(messages.back()["id"]) : json(nullptr)},
                    {"timestamp", 1700000000000 + i},
                    {"text", paragraph}};
    // update() merges these keys into the message and leaves the common ones above in place. The
    // explicit json::array calls matter, since nlohmann::json reads a bare brace list of
    // string-led pairs as an object.
    if (i % 2) {
      message.update(
          json{{"status", "complete"},
               {"model", "model-a"},
               {"cost", 0.0123},
               {"loopCount", 2},
               {"maxLoops", 25},
               {"elapsedTime", 4.2},
               {"interactionId", "int-" + std::to_string(i)},
               {"usage", {{"input", 1200}, {"output", 340}}},
               {"thoughts", json::array({{{"turn", 0}, {"text", paragraph}}, {{"turn", 1}, {"text", "ok"}}})},
               {"textBoundaries", json::array({{{"turn", 0}, {"len", 300}}, {{"turn", 1}, {"len", 300}}})},
               {"parts", json::array({{{"id", "call-1"},
                                       {"turn", 0},
                                       {"textSnapshot", "reading"},
                                       {"functionCall", {{"name", "read_file"}, {"args", {{"path", "a"}}}}}},
                                      {{"id", "call-1"}, {"turn", 0}, {"functionResponse", {{"ok", true}}}}})},
               {"logs", json::array({{{"turn", 0},
                                      {"type", "tool"},
                                      {"callId", "call-1"},
                                      {"text", "read"},
                                      {"full", paragraph},
                                      {"timestamp", 1700000000000 + i}},
                                     {{"turn", 1}, {"type", "note"}, {"text", "done"}}})}});
    }
    messages.push_back(std::move(message));
  }
  return messages;
}

// A fresh, empty app.db with one chat, in its own folder.
struct Scratch : morvane::bench::ScratchDatabase {

  // Neither writer inserts into chats, so the row their messages belong to has to exist before
  // either starts. The base class receives die as its failure handler.
  Scratch() : ScratchDatabase("morvane-bench", die) {
    if (!connection.execute("INSERT INTO chats (id, title, updatedAt) VALUES ('chat', 'bench', 0)"))
      die("chat row");
  }
};

// The vector is taken by mutable reference because the writer alters the messages, so a caller
// that needs them again must pass a copy.
void write_with_helpers(Connection& connection, std::vector<json>& messages) {
  auto transaction = Transaction::begin(connection);
  if (!transaction)
    die(transaction.error().message);
  for (auto& message : messages) {
    if (auto saved = morvane::commands::database::internal_put_message(connection, "chat", message); !saved) {
      die(saved.error().message);
    }
  }
  if (auto committed = transaction->commit(); !committed)
    die(committed.error().message);
}

// The rows the helpers wrote, table by table, as values ready to bind again.
struct Value {
  enum Kind { Null, Integer, Real, Text } kind = Null;
  std::int64_t integer = 0;
  double real = 0;
  std::string text;
};
struct TableRows {
  std::string insert_sql;
  std::vector<std::vector<Value>> rows;
};

// Runs the real writer once into a scratch database, then reads each table back with an insert
// statement to match. An empty table gives a statement with no rows.
std::vector<TableRows> rows_written_by_helpers() {
  Scratch scratch;
  auto messages = conversation();
  write_with_helpers(scratch.connection, messages);
  std::vector<TableRows> tables;
  // write_bare replays the tables in this order, with messages ahead of the tables that hold its
  // details.
  for (const char* table : {"messages", "blobs", "diagnostic_chunks", "message_thoughts", "message_edit_history",
                            "message_text_boundaries", "message_parts", "message_logs"}) {
    auto select = scratch.connection.prepare(std::string("SELECT * FROM ") + table);
    if (!select)
      die(select.error().message);
    TableRows rows;
    int columns = select->column_count();
    // The first placeholder is already in the text, so the loop starts at 1: three columns give
    // "VALUES (?, ?, ?)". With no column names, the values rely on the order of SELECT *, which
    // holds because both databases are created the same way.
    rows.insert_sql = std::string("INSERT INTO ") + table + " VALUES (?";
    for (int i = 1; i < columns; ++i)
      rows.insert_sql += ", ?";
    rows.insert_sql += ")";
    while (select->step().value_or(false)) {
      std::vector<Value> row(static_cast<std::size_t>(columns));
      for (int i = 0; i < columns; ++i) {
        switch (select->column_type(i)) {
        case morvane::database::ColumnType::Integer:
          row[i] = Value{Value::Integer, select->int64(i)};
          break;
        case morvane::database::ColumnType::Real:
          row[i] = Value{Value::Real, 0, select->real(i)};
          break;
        // The row was filled with default values, which are already Null.
        case morvane::database::ColumnType::Null:
          break;
        default:
          row[i] = Value{Value::Text, 0, 0, select->text(i)};
        }
      }
      rows.rows.push_back(std::move(row));
    }
    tables.push_back(std::move(rows));
  }
  return tables;
}

void write_bare(Connection& connection, const std::vector<TableRows>& tables) {
  auto transaction = Transaction::begin(connection);
  if (!transaction)
    die(transaction.error().message);
  for (const auto& table : tables) {
    // One prepared statement serves all rows of a table, so the SQL is parsed once per table and
    // not once per row.
    auto insert = connection.prepare(table.insert_sql);
    if (!insert)
      die(insert.error().message);
    for (const auto& row : table.rows) {
      // SQLite refuses new bindings on a statement that has been stepped and not reset.
      insert->reset();
      for (std::size_t i = 0; i < row.size(); ++i) {
        // SQL parameters count from 1, while the row's values count from 0.
        int index = static_cast<int>(i + 1);
        switch (row[i].kind) {
        case Value::Null:
          // Null is bound explicitly because a reset keeps earlier bindings; skipping it would
          // repeat the previous row's value in this column.
          insert->bind(index, nullptr);
          break;
        case Value::Integer:
          insert->bind(index, row[i].integer);
          break;
        case Value::Real:
          insert->bind(index, row[i].real);
          break;
        case Value::Text:
          insert->bind(index, row[i].text);
          break;
        }
      }
      if (auto ran = insert->run(); !ran)
        die(ran.error().message);
    }
  }
  if (auto committed = transaction->commit(); !committed)
    die(committed.error().message);
}

void BM_storage_write_10k_messages_with_helpers(benchmark::State& state) {
  const auto messages = conversation();
  for (auto _ : state) {
    // Creating the database and copying the messages stay off the clock. Each iteration needs a
    // new database, as the same message ids are written every time.
    state.PauseTiming();
    auto scratch = std::make_unique<Scratch>();
    auto copies = messages; // the writer changes its messages in place
    state.ResumeTiming();
    write_with_helpers(scratch->connection, copies);
    state.PauseTiming();
    // Destroyed while the timer is paused, so closing the database is not counted as writing.
    scratch.reset();
    state.ResumeTiming();
  }
  state.counters["messages_per_second"] = benchmark::Counter(kMessages, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_storage_write_10k_messages_bare_floor(benchmark::State& state) {
  // Collected once before the loop, so the JSON work behind these rows stays out of the floor's
  // time.
  const auto tables = rows_written_by_helpers();
  for (auto _ : state) {
    state.PauseTiming();
    auto scratch = std::make_unique<Scratch>();
    state.ResumeTiming();
    write_bare(scratch->connection, tables);
    state.PauseTiming();
    scratch.reset();
    state.ResumeTiming();
  }
  // The library multiplies the count by the iterations and divides by the elapsed time: 3
  // iterations in 1.5 seconds report 20,000 messages per second.
  state.counters["messages_per_second"] = benchmark::Counter(kMessages, benchmark::Counter::kIsIterationInvariantRate);
}

void configure(benchmark::internal::Benchmark* benchmark) {
  // Wall time is used because waiting on the disk does not show up in CPU time.
  benchmark->Unit(benchmark::kMillisecond)->UseRealTime();
  if (full_run()) {
    benchmark->Repetitions(10)->ReportAggregatesOnly(true);
  } else {
    // A fixed count keeps the quick run short; in the full run the library picks the iterations
    // for each repetition itself.
    benchmark->Iterations(3);
  }
}

// Registration happens during static initialization, so configure reads the environment variable
// before main starts.
BENCHMARK(BM_storage_write_10k_messages_with_helpers)->Apply(configure);
BENCHMARK(BM_storage_write_10k_messages_bare_floor)->Apply(configure);

} // namespace

BENCHMARK_MAIN();
