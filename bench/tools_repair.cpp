// Repair of tool-call argument texts: 1 MB of valid arguments (the repair only checks and copies) and 1 MB of
// broken ones (raw line breaks in strings, trailing commas, cut off inside a string), against a plain parse of the
// same bytes; and the typed reading of both as a string argument. Quick by default (a few iterations);
// MORVANE_BENCH_FULL=1 repeats each ten times.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "files/file_tool_args.hpp"
#include "tools/deserialize_args.hpp"
#include "tools/repair_json.hpp"
#include "json/parse.hpp"

namespace {

namespace tool_executor = morvane::commands::tool_executor;
using morvane::commands::filesystem::BulkPatchArgs;

constexpr std::size_t target_bytes = 1 << 20;

bool full_run() {
  const char* full = std::getenv("MORVANE_BENCH_FULL");
  return full && std::string(full) == "1";
}

// A bulk_patch_file call over a source file: many edits, each a few lines of code. `broken` writes the line
// breaks raw, leaves a comma before every closing brace and stops inside the last edit's replacement text, as a
// model's output does when cut off.
std::string arguments(bool broken) {
  const std::string nl = broken ? "\n" : "\\n";
  std::string text = R"({"path":"src/server/handlers.cpp","edits":[)";
  for (int i = 0; text.size() < target_bytes; ++i) {
    const std::string n = std::to_string(i);
    if (i > 0)
      text += ',';
    text += R"({"search_text":"  int handle_)" + n + "(Request& r) {" + nl + R"(    return r.status;)" + nl + "  }";
    text += R"(","replace_text":"  int handle_)" + n + "(Request& r) {" + nl + R"(    log(\"handled \" + r.path);)" +
            nl + R"(    return r.status == 0 ? 200 : r.status;)" + nl + "  }\"";
    text += broken ? ",}" : "}";
  }
  text += broken ? R"(,{"search_text":"int last;","replace_text":"  int handle_last(Request& r) {)" : "]}";
  return text;
}

const std::string& valid_text() {
  static const std::string text = arguments(false);
  return text;
}
const std::string& broken_text() {
  static const std::string text = [] {
    std::string t = arguments(true);
    if (!tool_executor::repair_json(t)) {
      std::fprintf(stderr, "bench_tools: the broken arguments do not repair\n");
      std::exit(1);
    }
    return t;
  }();
  return text;
}

void BM_repair(benchmark::State& state, const std::string& (*text)()) {
  const std::string& input = text();
  for (auto _ : state) {
    std::optional<std::string> out = tool_executor::repair_json(input);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

// The plain parse into a value tree. On the broken text it stops at the first raw line break.
void BM_parse(benchmark::State& state, const std::string& (*text)()) {
  const std::string& input = text();
  for (auto _ : state) {
    auto tree = morvane::json::parse(input);
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

// The parse that the broken text would have cost had it been written right: the repaired bytes.
void BM_parse_repaired(benchmark::State& state) {
  const std::string repaired = *tool_executor::repair_json(broken_text());
  for (auto _ : state) {
    auto tree = morvane::json::parse(repaired);
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * repaired.size()));
}

// The whole typed reading of a string argument: parse, repair when needed, read the record.
void BM_deserialize_args(benchmark::State& state, const std::string& (*text)()) {
  const nlohmann::json args = text();
  for (auto _ : state) {
    auto record = tool_executor::deserialize_args<BulkPatchArgs>(args, "bulk_patch_file");
    if (!record)
      state.SkipWithError(record.error().message.c_str());
    benchmark::DoNotOptimize(record);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text().size()));
}

void configure(benchmark::internal::Benchmark* benchmark) {
  benchmark->Unit(benchmark::kMillisecond);
  if (full_run())
    benchmark->Repetitions(10)->ReportAggregatesOnly(true);
  else
    benchmark->Iterations(20);
}

BENCHMARK_CAPTURE(BM_repair, valid_1MB, valid_text)->Apply(configure);
BENCHMARK_CAPTURE(BM_parse, valid_1MB, valid_text)->Apply(configure);
BENCHMARK_CAPTURE(BM_repair, broken_1MB, broken_text)->Apply(configure);
BENCHMARK_CAPTURE(BM_parse, broken_1MB, broken_text)->Apply(configure);
BENCHMARK(BM_parse_repaired)->Apply(configure);
BENCHMARK_CAPTURE(BM_deserialize_args, valid_1MB, valid_text)->Apply(configure);
BENCHMARK_CAPTURE(BM_deserialize_args, broken_1MB, broken_text)->Apply(configure);

} // namespace

BENCHMARK_MAIN();
