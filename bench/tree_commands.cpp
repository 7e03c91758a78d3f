// The message tree on a 10,000-message chat with 1,000 branches: building the snapshot (and writing it as the
// command's answer) against the floor of dumping the same rows with `sqlite3 -json` (a whole process, and a shell
// already running on the database, whose warm connection is the snapshot's own model; the snapshot through the
// running program's commands is bench/chat_commands.py), sending a message (which
// ends by building the snapshot), and the commands that walk parent links: switching to the top of a 9,000-deep
// line and deleting then restoring that line. Also the flowchart of the whole tree (the layout grid alone, and the
// page of every row with its routes) and the export of the 9,000-message current path as JSON and as Markdown.
//
// The chat: 4,500 turns on one line (a user message and its answer each), and under 1,000 of its user messages a
// second, newer answer (100 of them soft-deleted). Answers carry what a finished run stores: promoted values,
// usage, thoughts, logs and one step of diagnostics with its timing. The leaf is the last answer.
//
// Quick by default (a few iterations each); MORVANE_BENCH_FULL=1 repeats each ten times with statistics. The
// query plans of the tree's statements are printed first.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "run_program.hpp"
#include "shell/app_handle.hpp"
#include "storage/database.hpp"
#include "storage/message_form.hpp"
#include "storage/pool.hpp"
#include "storage/sqlite.hpp"

#include "scratch_database.hpp"
#include "tree/chat_export.hpp"
#include "tree/commands.hpp"
#include "tree/flowchart.hpp"
#include "json/write.hpp"

namespace {

using json = nlohmann::json;
using morvane::database::Connection;
using morvane::database::Transaction;
namespace direct = morvane::commands::message_tree::direct;

constexpr int kTurns = 4'500;
constexpr int kBranches = 1'000;
constexpr int kDeletedBranches = 100;
constexpr std::int64_t kStart = 1'700'000'000'000;
constexpr const char* kChat = "chat";

bool full_run() {
  const char* full = std::getenv("MORVANE_BENCH_FULL");
  return full && std::string(full) == "1";
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_tree: %s\n", what.c_str());
  std::exit(1);
}

json answer(const std::string& id, const std::string& parent, std::int64_t timestamp, int turn, bool deleted) {
  return {{"id", id},
          {"role", "model"},
          {"parentId", parent},
          {"timestamp", timestamp},
          {"status", "complete"},
          {"model", "model-a"},
          {"is_deleted", deleted ? 1 : 0},
          {"text", std::string(800, 'a')},
          {"step", turn + 1},
          {"cost", 0.0123},
          {"elapsedTime", 4.2},
          {"interactionId", "int-" + id},
          {"usage", {{"input", 1200}, {"output", 340}}},
          {"thoughts", json::array({{{"turn", 0}, {"text", std::string(300, 't')}}})},
          {"logs", json::array({{{"turn", 0}, {"type", "note"}, {"text", "done"}}})},
          {"diagnostics", json::array({{{"step", 1}, {"timing", {{"ttftMs", 420}, {"totalMs", 4200}}}}})}};
}

// app.db in a folder of its own holding the chat described above.
struct Chat : morvane::bench::ScratchDatabase {

  Chat() : ScratchDatabase("morvane-bench-tree", die) { fill(); }

  void fill() {
    auto transaction = Transaction::begin(connection);
    if (!transaction)
      die(transaction.error().message);
    if (!connection.execute("INSERT INTO chats (id, title, currentLeafId, updatedAt) VALUES (?, 'bench', ?, 0)", kChat,
                            "a" + std::to_string(kTurns - 1)))
      die("chat row");
    auto put = [&](json message) {
      if (auto saved = morvane::commands::database::internal_put_message(connection, kChat, message); !saved)
        die(saved.error().message);
    };
    int branches = 0;
    for (int turn = 0; turn < kTurns; ++turn) {
      std::int64_t at = kStart + 10 * turn;
      std::string user = "u" + std::to_string(turn);
      json message = {{"id", user},
                      {"role", "user"},
                      {"parentId", turn ? json("a" + std::to_string(turn - 1)) : json(nullptr)},
                      {"timestamp", at},
                      {"text", std::string(200, 'u')},
                      {"step", turn + 1}};
      put(std::move(message));
      put(answer("a" + std::to_string(turn), user, at + 1, turn, false));
      if (turn % 4 == 0 && branches < kBranches) {
        put(answer("b" + std::to_string(turn), user, at + 5, turn, branches < kDeletedBranches));
        ++branches;
      }
    }
    if (auto committed = transaction->commit(); !committed)
      die(committed.error().message);
  }
};

Chat& chat() {
  static Chat* shared = new Chat();
  return *shared;
}

// The rows a snapshot reads (live and deleted, the same 22 columns), as the CLI dumps them.
constexpr const char* kDumpSql =
    "SELECT id, role, parentId, timestamp, status, model, is_deleted, is_summary, data, text, step, content, cost, "
    "loop_count, max_loops, reaction, is_edited, thought_text, interaction_id, previous_interaction_id, "
    "service_tier, elapsed_time FROM messages WHERE chat_id = 'chat' ORDER BY timestamp ASC";

void BM_tree_snapshot_answer(benchmark::State& state) {
  Connection& connection = chat().connection;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto snapshot = direct::get_tree_snapshot(connection, kChat);
    if (!snapshot)
      die(snapshot.error().message);
    std::string text = morvane::json::write_compact(*snapshot);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}

void BM_tree_snapshot_build_only(benchmark::State& state) {
  Connection& connection = chat().connection;
  for (auto _ : state) {
    auto snapshot = direct::get_tree_snapshot(connection, kChat);
    if (!snapshot)
      die(snapshot.error().message);
    benchmark::DoNotOptimize(snapshot->messages.data());
  }
}

// The answer text alone, from a built snapshot.
void BM_tree_snapshot_write_only(benchmark::State& state) {
  auto snapshot = direct::get_tree_snapshot(chat().connection, kChat);
  if (!snapshot)
    die(snapshot.error().message);
  for (auto _ : state) {
    std::string text = morvane::json::write_compact(*snapshot);
    benchmark::DoNotOptimize(text.data());
  }
}

// The value tree "tree-update" carries, made from a built snapshot.
void BM_tree_snapshot_event_value(benchmark::State& state) {
  auto snapshot = direct::get_tree_snapshot(chat().connection, kChat);
  if (!snapshot)
    die(snapshot.error().message);
  for (auto _ : state) {
    json value = snapshot->to_value();
    benchmark::DoNotOptimize(value);
  }
}

void BM_sqlite3_cli_json_dump_floor(benchmark::State& state) {
  std::string file = chat().file.string();
  std::size_t bytes = 0;
  for (auto _ : state)
    bytes = morvane::bench::run_program({"sqlite3", "-json", "-readonly", file, kDumpSql});
  state.counters["dump_bytes"] = static_cast<double>(bytes);
}

// The same dump by a shell already running on the database, as the snapshot above runs on a warm connection.
void BM_sqlite3_shell_warm_json_dump_floor(benchmark::State& state) {
  morvane::bench::ShellSession shell(chat().file.string());
  std::size_t bytes = 0;
  for (auto _ : state)
    bytes = shell.run(std::string(kDumpSql) + ";");
  state.counters["dump_bytes"] = static_cast<double>(bytes);
}

// The CLI's start-up alone, to tell it apart from the dump.
void BM_sqlite3_cli_start_only(benchmark::State& state) {
  std::string file = chat().file.string();
  for (auto _ : state)
    morvane::bench::run_program({"sqlite3", "-readonly", file, "SELECT 1"});
}

void BM_tree_send_message(benchmark::State& state) {
  Connection& connection = chat().connection;
  for (auto _ : state) {
    auto sent = direct::send_message(
        connection, {}, morvane::commands::message_tree::SendMessageParams{.chat_id = kChat, .text = "one more thing"});
    if (!sent)
      die(sent.error().message);
  }
}

// Down the oldest line from the first user message: 9,000 levels, one child query each.
void BM_tree_switch_sibling_9000_deep(benchmark::State& state) {
  Connection& connection = chat().connection;
  for (auto _ : state) {
    auto leaf = direct::switch_sibling(connection, {}, kChat, "u0");
    if (!leaf)
      die(leaf.error().message);
  }
}

// Soft-deleting the line below the first answer (about 9,900 messages, one child query each) and restoring it.
void BM_tree_delete_then_restore_9900(benchmark::State& state) {
  Connection& connection = chat().connection;
  for (auto _ : state) {
    auto deleted = direct::delete_message(connection, {}, kChat, "u1");
    if (!deleted)
      die(deleted.error().message);
    auto restored = direct::restore_message(connection, {}, kChat, "u1");
    if (!restored)
      die(restored.error().message);
  }
}

void BM_flowchart_layout(benchmark::State& state) {
  Connection& connection = chat().connection;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto layout = morvane::commands::flowchart::direct::get_flowchart_layout(connection, kChat);
    if (!layout)
      die(layout.error().message);
    std::string text = morvane::json::write_compact(*layout);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}

// One page holding every row, with nodes, routes and their snippets.
void BM_flowchart_whole_page(benchmark::State& state) {
  Connection& connection = chat().connection;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto page =
        morvane::commands::flowchart::direct::get_message_tree_flowchart(connection, kChat, std::nullopt, std::nullopt);
    if (!page)
      die(page.error().message);
    std::string text = morvane::json::write_compact(*page);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}

template <bool Markdown> void BM_export_current_path(benchmark::State& state) {
  namespace chat_export = morvane::commands::chat_export;
  Connection& connection = chat().connection;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto document = Markdown
                        ? chat_export::direct::export_chat_as_markdown(connection, kChat, chat_export::Clock::now())
                        : chat_export::direct::export_chat_as_json(connection, kChat, chat_export::Clock::now());
    if (!document)
      die(document.error().message);
    bytes = document->size();
    benchmark::DoNotOptimize(document->data());
  }
  state.counters["document_bytes"] = static_cast<double>(bytes);
}
void BM_export_chat_as_json(benchmark::State& state) {
  BM_export_current_path<false>(state);
}
void BM_export_chat_as_markdown(benchmark::State& state) {
  BM_export_current_path<true>(state);
}

void configure(benchmark::internal::Benchmark* benchmark) {
  benchmark->Unit(benchmark::kMillisecond)->UseRealTime();
  if (full_run())
    benchmark->Repetitions(10)->ReportAggregatesOnly(true);
  else
    benchmark->Iterations(3);
}

BENCHMARK(BM_tree_snapshot_answer)->Apply(configure);
BENCHMARK(BM_tree_snapshot_build_only)->Apply(configure);
BENCHMARK(BM_tree_snapshot_write_only)->Apply(configure);
BENCHMARK(BM_tree_snapshot_event_value)->Apply(configure);
BENCHMARK(BM_sqlite3_cli_json_dump_floor)->Apply(configure);
BENCHMARK(BM_sqlite3_shell_warm_json_dump_floor)->Apply(configure);
BENCHMARK(BM_sqlite3_cli_start_only)->Apply(configure);
BENCHMARK(BM_tree_switch_sibling_9000_deep)->Apply(configure);
BENCHMARK(BM_tree_delete_then_restore_9900)->Apply(configure);
BENCHMARK(BM_flowchart_layout)->Apply(configure);
BENCHMARK(BM_flowchart_whole_page)->Apply(configure);
BENCHMARK(BM_export_chat_as_json)->Apply(configure);
BENCHMARK(BM_export_chat_as_markdown)->Apply(configure);
// Last: it adds messages to the shared chat.
BENCHMARK(BM_tree_send_message)->Apply(configure);

void print_query_plans() {
  const char* statements[] = {
      "SELECT id FROM messages WHERE chat_id = 'chat' AND is_deleted = 0 ORDER BY timestamp ASC",
      "SELECT id FROM messages WHERE chat_id = 'chat' AND parentId = 'u0'",
      "SELECT id FROM messages WHERE chat_id = 'chat' AND parentId = 'u0' AND is_deleted = 0 AND is_summary = 0 "
      "ORDER BY timestamp ASC LIMIT 1",
      "SELECT COUNT(*) FROM messages WHERE chat_id = 'chat' AND role = 'user' AND is_deleted = 0",
      "DELETE FROM messages WHERE chat_id = 'chat' AND is_summary = 1 AND parentId IS NOT NULL AND parentId NOT IN "
      "(SELECT id FROM messages WHERE chat_id = 'chat' AND is_deleted = 0)",
  };
  for (const char* sql : statements) {
    auto plan = chat().connection.prepare(std::string("EXPLAIN QUERY PLAN ") + sql);
    if (!plan)
      die(plan.error().message);
    std::fprintf(stderr, "%s\n", sql);
    while (plan->step().value_or(false))
      std::fprintf(stderr, "    %s\n", plan->text(3).c_str());
  }
}

} // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  print_query_plans();
  // One unmeasured read, so that the first benchmark does not pay for a cold page cache.
  if (auto warm = direct::get_tree_snapshot(chat().connection, kChat); !warm)
    die(warm.error().message);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
