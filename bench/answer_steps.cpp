// Storing the steps of a running answer: one tool call and its result added to the run's window, then stored,
// after 1, 100, 1,000 and 5,000 steps already stored. "Append" is what a run does now (the turns added since the
// last step, appended in one transaction); "Rewrite" is what it did before (every part of the answer extracted and
// its rows replaced after each step), kept here as the comparison. The time per step of an append should not grow
// with the steps before it.
//
// Each benchmark stores its 200 steps on top of the depth it names, on a real app.db in a temporary folder.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "llm/sliding_window.hpp"
#include "storage/answer_steps.hpp"
#include "storage/database.hpp"
#include "storage/message_form.hpp"
#include "storage/pool.hpp"
#include "storage/sqlite.hpp"

#include "scratch_database.hpp"

namespace {

using json = nlohmann::json;
using morvane::commands::agent::context_window::PartsCursor;
using morvane::commands::agent::context_window::SlidingWindow;
using morvane::database::Connection;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_answer_steps: %s\n", what.c_str());
  std::exit(1);
}

// A fresh app.db with a chat and an answer being written, and the run's window with its user turn.
struct Run : morvane::bench::ScratchDatabase {
  SlidingWindow window = SlidingWindow::new_for_model("gpt-4o", "", std::uint64_t{1} << 40);
  PartsCursor cursor;
  std::uint64_t user_mark = 0;
  std::uint64_t step = 0;

  Run() : ScratchDatabase("morvane-bench", die) {
    if (!connection.execute_batch("INSERT INTO chats (id, title, updatedAt) VALUES ('chat', 'bench', 0);"
                                  "INSERT INTO messages (id, chat_id, role, timestamp, status, data) "
                                  "VALUES ('ai-1', 'chat', 'model', 0, 'processing', '{}')"))
      die("rows");
    window.add_turn_with_extras("user", "What time is it, again and again?", std::nullopt, std::nullopt, std::nullopt,
                                std::nullopt);
    user_mark = window.turn_counter;
    cursor.after_turn = user_mark;
  }

  // One answer with one call, and the call's result, as the loop adds them.
  void add_step() {
    const std::string id = "call_" + std::to_string(++step);
    json calls = json::array(
        {{{"id", id}, {"type", "function"}, {"function", {{"name", "get_current_time"}, {"arguments", "{}"}}}}});
    window.add_turn_with_extras("assistant", "", std::nullopt, std::nullopt, std::move(calls), std::nullopt);
    window.add_turn_with_extras("tool", "2026-12-16T23:40:00Z", std::nullopt, std::nullopt, std::nullopt, id);
  }

  void append() {
    const std::int64_t parts_from = static_cast<std::int64_t>(cursor.part_count);
    const std::int64_t thoughts_from = static_cast<std::int64_t>(cursor.thought_count);
    const morvane::database::StepRecords added = window.extract_parts_since(cursor);
    morvane::database::answer_steps::Step step_record;
    step_record.message_id = "ai-1";
    step_record.added = &added;
    step_record.start = {parts_from, thoughts_from};
    step_record.first = step == 1;
    auto stored = morvane::database::answer_steps::append_step(connection, step_record);
    if (!stored || !*stored)
      die(stored ? "the message is not processing" : stored.error().message);
  }

  void rewrite() {
    const json parts = window.extract_parts_for_persistence(user_mark);
    auto transaction = morvane::database::Transaction::begin(connection, morvane::database::TransactionKind::Immediate);
    if (!transaction)
      die(transaction.error().message);
    if (auto written = morvane::commands::database::write_sub_tables(connection, "ai-1", parts); !written)
      die(written.error().message);
    if (auto committed = transaction->commit(); !committed)
      die(committed.error().message);
  }
};

constexpr int kStepsMeasured = 200;

void BM_AppendStep(benchmark::State& state) {
  Run run;
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    run.add_step();
    run.append();
  }
  for (auto _ : state) {
    run.add_step();
    run.append();
  }
  state.counters["steps_before"] = static_cast<double>(state.range(0));
}

void BM_RewriteStep(benchmark::State& state) {
  Run run;
  for (std::int64_t i = 0; i < state.range(0); ++i)
    run.add_step();
  run.rewrite();
  for (auto _ : state) {
    run.add_step();
    run.rewrite();
  }
  state.counters["steps_before"] = static_cast<double>(state.range(0));
}

} // namespace

namespace {

void at_each_depth(benchmark::internal::Benchmark* benchmark) {
  for (const std::int64_t depth : {1, 100, 1000, 5000})
    benchmark->Arg(depth);
  benchmark->Iterations(kStepsMeasured)->Unit(benchmark::kMicrosecond);
}

} // namespace

BENCHMARK(BM_AppendStep)->Apply(at_each_depth);
BENCHMARK(BM_RewriteStep)->Apply(at_each_depth);

BENCHMARK_MAIN();
