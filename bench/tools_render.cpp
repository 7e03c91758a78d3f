// Rendering tool results for the model as the loop renders them, through the rendering of the tool's row: a
// sql_query record of 100,000 rows (the table layout, read from the record itself) and an MCP result whose text block
// holds 10 MB of JSON (its value copied out as the loop does, read by the strict reader, then rendered as a value:
// here a table of 60,000-odd rows). Reports the time per render and the peak resident memory of one render above what
// was resident before it (the kernel's high-water mark, reset through /proc/self/clear_refs once free heap pages are
// handed back), next to the sizes of input and output.

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "mcp/tool_formatters.hpp"
#include "system/sql_query.hpp"
#include "system/tool_rows.hpp"
#include "tools/tool_table.hpp"
#include "tools/tool_value.hpp"

namespace {

namespace tf = morvane::commands::tool_formatter;
namespace te = morvane::commands::tool_executor;
using nlohmann::json;

// A line "Key:   1234 kB" of /proc/self/status, in MiB; -1 when it cannot be read.
double status_mib(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(key + ":"))
      return std::strtod(line.c_str() + key.size() + 1, nullptr) / 1024.0;
  return -1;
}

// Resets the high-water mark of resident memory to what is resident now. Free heap pages are handed back first, so
// that memory an earlier render freed counts again when this one touches it.
bool reset_peak() {
  malloc_trim(0);
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

morvane::commands::system::SqlQueryResult sql_result(int rows) {
  morvane::commands::system::SqlQueryResult result{{"id", "name", "email", "score", "active", "note"}, {}, 0};
  for (int i = 0; i < rows; ++i)
    result.rows.push_back({i, "user " + std::to_string(i), "user" + std::to_string(i) + "@example.test", i * 0.25,
                           i % 3 == 0, i % 7 == 0 ? json() : json("caf\u00e9 #" + std::to_string(i % 1000))});
  return result;
}

// A text block holding about `bytes` of JSON: an array of file entries, as a file-listing MCP tool answers.
json mcp_result(std::size_t bytes) {
  std::string text = "[";
  for (int i = 0; text.size() < bytes; ++i) {
    if (i)
      text += ',';
    text += R"({"name":"src/module_)" + std::to_string(i) + R"(.ts","size":)" + std::to_string(i * 37 % 100000) +
            R"(,"modified":"2024-05-01T10:00:00Z","isDirectory":false,"tags":["a","b"]})";
  }
  text += ']';
  return {{"content", {{{"type", "text"}, {"text", std::move(text)}}}}, {"isError", false}};
}

// Times renders of `value`, then measures the peak of one more render, untimed.
void render(benchmark::State& state, const te::ToolRendering& rendering, const te::ToolValue& value, double input_mb) {
  std::size_t output_bytes = 0;
  for (auto _ : state) {
    json shown = rendering.render(value);
    state.PauseTiming();
    if (!shown.is_string())
      std::abort();
    output_bytes = shown.get_ref<const std::string&>().size();
    shown = json();
    state.ResumeTiming();
  }
  double peak_mib = -1;
  if (const double before = reset_peak() ? status_mib("VmRSS") : -1; before >= 0) {
    json shown = rendering.render(value);
    peak_mib = status_mib("VmHWM") - before;
  }
  state.counters["input_MB"] = input_mb;
  state.counters["output_MB"] = static_cast<double>(output_bytes) / 1e6;
  state.counters["peak_MiB"] = peak_mib;
}

void BM_SqlQuery100kRows(benchmark::State& state) {
  static const te::ToolValue result(sql_result(100000));
  static const double input_mb = static_cast<double>(result.to_json().dump().size()) / 1e6;
  te::ToolTable table;
  morvane::system::add_tools(table);
  render(state, table.lookup("sql_query").rendering, result, input_mb);
}

void BM_McpTextBlock10MB(benchmark::State& state) {
  static const json result = mcp_result(10'000'000);
  te::ToolRendering rendering;
  rendering.json.formatter = tf::format_mcp_result;
  render(state, rendering, te::ToolValue(result),
         static_cast<double>(result["content"][0]["text"].get_ref<const std::string&>().size()) / 1e6);
}

} // namespace

BENCHMARK(BM_SqlQuery100kRows)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_McpTextBlock10MB)->Unit(benchmark::kMillisecond)->MinTime(2.0);

BENCHMARK_MAIN();
