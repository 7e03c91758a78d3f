// Stream parsing: a recorded answer of 50,000 chunks per dialect (chat completions, Responses, Interactions) read the
// way the agent loop reads it (4 KB network pieces cut into lines, each line to its parser), with the events
// dropped or built and delivered through a headless application. Reports MB/s of stream text and the peak heap
// growth of one parse. A second family grows the stream from 12,500 to 200,000 text chunks to show that
// accumulating the answer stays linear in its length.
//
// Quick by default (three iterations each); MORVANE_BENCH_FULL=1 runs each ten times with statistics.

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "llm/stream_replay.hpp"
#include "shell/app.hpp"
#include "shell/headless/headless_shell.hpp"

// Heap accounting for the peak of one parse, switched on for one untimed pass so that it costs the timed ones nothing.
namespace {
std::atomic<bool> g_counting{false};
std::atomic<std::int64_t> g_heap{0};
std::atomic<std::int64_t> g_peak{0};

void* counted(void* block) {
  if (!block)
    throw std::bad_alloc();
  if (!g_counting.load(std::memory_order_relaxed))
    return block;
  const auto now = g_heap.fetch_add(static_cast<std::int64_t>(malloc_usable_size(block))) +
                   static_cast<std::int64_t>(malloc_usable_size(block));
  auto peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return block;
}
// A block allocated before counting began may be freed while it runs: the balance can dip below its start, which
// only makes the peak conservative by that amount.
void uncounted(void* block) noexcept {
  if (block && g_counting.load(std::memory_order_relaxed))
    g_heap.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(block)));
  std::free(block);
}
} // namespace

void* operator new(std::size_t size) {
  return counted(std::malloc(size ? size : 1));
}
void* operator new[](std::size_t size) {
  return counted(std::malloc(size ? size : 1));
}
void operator delete(void* block) noexcept {
  uncounted(block);
}
void operator delete[](void* block) noexcept {
  uncounted(block);
}
void operator delete(void* block, std::size_t) noexcept {
  uncounted(block);
}
void operator delete[](void* block, std::size_t) noexcept {
  uncounted(block);
}

namespace {

using morvane::llm_test::Dialect;
using nlohmann::json;
namespace agent = morvane::commands::agent;

constexpr int kChunks = 50'000;

std::string line_of(const json& value) {
  return "data: " + value.dump() + "\n\n";
}

// A word of the answer, 3 to 9 bytes, now and then with a multi-byte character.
std::string word(int i) {
  static const char* words[] = {"the ", "stream ", "parser ", "reads ", "each ", "line ", "naïve ", "→ ", "ok. "};
  return words[i % 9];
}

// `text_chunks` answer pieces plus, for the full stream, reasoning and two tool calls: 50,000 chunks in all.
std::string chat_stream(int text_chunks, bool full) {
  std::string out;
  auto chunk = [](json delta) {
    return json{
        {"id", "chatcmpl-bench"},         {"object", "chat.completion.chunk"},
        {"created", 1735689600},          {"model", "gpt-4o-mini-2024-07-18"},
        {"system_fingerprint", "fp_0ba"}, {"choices", {{{"index", 0}, {"delta", delta}, {"finish_reason", nullptr}}}}};
  };
  if (full)
    for (int i = 0; i < 3'000; ++i)
      out += line_of(chunk({{"reasoning_content", word(i)}}));
  for (int i = 0; i < text_chunks; ++i)
    out += line_of(chunk({{"content", word(i)}}));
  if (full) {
    out += line_of(chunk({{"tool_calls",
                           {{{"index", 0},
                             {"id", "call_a"},
                             {"type", "function"},
                             {"function", {{"name", "grep"}, {"arguments", ""}}}}}}}));
    out += line_of(chunk({{"tool_calls",
                           {{{"index", 1},
                             {"id", "call_b"},
                             {"type", "function"},
                             {"function", {{"name", "ls"}, {"arguments", ""}}}}}}}));
    for (int i = 0; i < 1'997; ++i)
      out += line_of(chunk({{"tool_calls", {{{"index", i % 2}, {"function", {{"arguments", "\\\"x\\\" "}}}}}}}));
    out += line_of({{"id", "chatcmpl-bench"},
                    {"choices", json::array()},
                    {"usage", {{"prompt_tokens", 9000}, {"completion_tokens", 50000}, {"total_tokens", 59000}}}});
  }
  return out + "data: [DONE]\n\n";
}

std::string responses_stream(int text_chunks, bool full) {
  std::string out;
  int sequence = 0;
  auto event = [&](json value) {
    value["sequence_number"] = sequence++;
    out += "event: " + value["type"].get<std::string>() + "\n" + line_of(value);
  };
  event({{"type", "response.created"},
         {"response", {{"id", "resp_bench"}, {"status", "in_progress"}, {"output", json::array()}}}});
  if (full)
    for (int i = 0; i < 3'000; ++i)
      event({{"type", "response.reasoning_summary_text.delta"},
             {"item_id", "rs_1"},
             {"output_index", 0},
             {"summary_index", 0},
             {"delta", word(i)}});
  for (int i = 0; i < text_chunks; ++i)
    event({{"type", "response.output_text.delta"},
           {"item_id", "msg_1"},
           {"output_index", 1},
           {"content_index", 0},
           {"delta", word(i)}});
  if (full) {
    event({{"type", "response.output_item.added"},
           {"output_index", 2},
           {"item",
            {{"type", "function_call"}, {"id", "fc_1"}, {"call_id", "call_1"}, {"name", "grep"}, {"arguments", ""}}}});
    for (int i = 0; i < 1'997; ++i)
      event({{"type", "response.function_call_arguments.delta"},
             {"item_id", "fc_1"},
             {"output_index", 2},
             {"delta", "\\\"x\\\" "}});
    event({{"type", "response.completed"},
           {"response",
            {{"id", "resp_bench"},
             {"status", "completed"},
             {"usage", {{"input_tokens", 9000}, {"output_tokens", 50000}, {"total_tokens", 59000}}}}}});
  }
  return out;
}

std::string interactions_stream(int text_chunks, bool full) {
  std::string out;
  int id = 0;
  auto event = [&](json value) {
    value["event_id"] = fmt::format("evt_{}", id++);
    out += line_of(value);
  };
  event({{"event_type", "interaction.created"}, {"interaction", {{"id", "int_bench"}, {"status", "in_progress"}}}});
  if (full)
    for (int i = 0; i < 3'000; ++i)
      event({{"event_type", "step.delta"}, {"index", 0}, {"delta", {{"type", "thought_summary"}, {"text", word(i)}}}});
  event({{"event_type", "step.start"}, {"index", 1}, {"step", {{"type", "model_output"}, {"content", json::array()}}}});
  for (int i = 0; i < text_chunks; ++i)
    event({{"event_type", "step.delta"}, {"index", 1}, {"delta", {{"type", "text"}, {"text", word(i)}}}});
  if (full) {
    event({{"event_type", "step.start"},
           {"index", 2},
           {"step", {{"type", "function_call"}, {"id", "fc_1"}, {"name", "grep"}}}});
    for (int i = 0; i < 1'994; ++i)
      event({{"event_type", "step.delta"},
             {"index", 2},
             {"delta", {{"type", "arguments_delta"}, {"arguments", "\"x\" "}}}});
    event({{"event_type", "step.stop"}, {"index", 2}});
    event({{"event_type", "interaction.completed"},
           {"interaction", {{"id", "int_bench"}, {"usage", {{"total_input_tokens", 9000}, {"total_tokens", 59000}}}}}});
  }
  return out;
}

std::string stream_of(Dialect dialect, int text_chunks, bool full) {
  switch (dialect) {
  case Dialect::chat:
    return chat_stream(text_chunks, full);
  case Dialect::responses:
    return responses_stream(text_chunks, full);
  case Dialect::interactions:
    break;
  }
  return interactions_stream(text_chunks, full);
}

// A headless application whose window deliveries are dropped: the events are built, written and delivered.
class QuietApp {
public:
  QuietApp() : shell_(std::make_shared<morvane::shell::headless::HeadlessShell>()) {
    using namespace morvane::shell;
    shell_->set_delivery_sink([](const std::string&, const Delivery&) {});
    std::promise<void> ready;
    app_.emplace(Builder()
                     .window(WindowConfig{"main", "Morvane"})
                     .restart_by_exec(false)
                     .on_run_event([&](const AppHandle&, const RunEvent& event) {
                       if (event.kind == RunEventKind::ready)
                         ready.set_value();
                     })
                     .build(shell_));
    loop_ = std::thread([this] { (void)app_->run(); });
    ready.get_future().wait();
    // The window is listed once the loop has made it; until then events to it would be dropped unwritten.
    while (!app_->handle().window_exists("main"))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~QuietApp() {
    app_->handle().exit(0);
    loop_.join();
  }
  morvane::shell::AppHandle handle() const { return app_->handle(); }

private:
  std::shared_ptr<morvane::shell::headless::HeadlessShell> shell_;
  std::optional<morvane::shell::App> app_;
  std::thread loop_;
};

QuietApp& quiet_app() {
  static QuietApp app;
  return app;
}

const char* name_of(Dialect dialect) {
  return dialect == Dialect::chat ? "chat" : dialect == Dialect::responses ? "responses" : "interactions";
}

// The whole 50,000-chunk stream; `with_events` builds every event and hands it to the shell.
void BM_Parse(benchmark::State& state, Dialect dialect, bool with_events) {
  const std::string bytes = stream_of(dialect, kChunks - 5'000, true);
  agent::StreamContext context{
      .emitter = {}, .message_id = "ai-bench", .turn = 1, .request_start = std::chrono::steady_clock::now()};
  if (with_events)
    context.emitter = morvane::commands::response_handler::EventEmitter(quiet_app().handle(), "main");
  std::size_t answer = 0;
  for (auto _ : state) {
    auto outcome = morvane::llm_test::replay(dialect, bytes, context, {}, 4096);
    answer = outcome.state.text.size();
    benchmark::DoNotOptimize(outcome);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));

  // After the timed loop: one more parse with the heap accounted.
  g_heap.store(0);
  g_peak.store(0);
  g_counting.store(true);
  {
    auto outcome = morvane::llm_test::replay(dialect, bytes, context, {}, 4096);
    benchmark::DoNotOptimize(outcome);
  }
  g_counting.store(false);
  const std::int64_t peak = g_peak.load();
  state.counters["stream_MB"] = static_cast<double>(bytes.size()) / 1e6;
  state.counters["peak_heap_MB"] = static_cast<double>(peak) / 1e6;
  state.counters["answer_KB"] = static_cast<double>(answer) / 1e3;
}

// Text chunks only, growing: the time per chunk stays flat when accumulation is linear.
void BM_AccumulateText(benchmark::State& state, Dialect dialect) {
  const auto chunks = static_cast<int>(state.range(0));
  const std::string bytes = stream_of(dialect, chunks, false);
  const agent::StreamContext context{
      .emitter = {}, .message_id = "ai-bench", .turn = 1, .request_start = std::chrono::steady_clock::now()};
  for (auto _ : state) {
    auto outcome = morvane::llm_test::replay(dialect, bytes, context, {}, 4096);
    benchmark::DoNotOptimize(outcome.state.text.data());
  }
  state.SetComplexityN(chunks);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

} // namespace

int main(int argc, char** argv) {
  const char* full_env = std::getenv("MORVANE_BENCH_FULL");
  const bool full = full_env && std::string(full_env) == "1";
  for (Dialect dialect : {Dialect::chat, Dialect::responses, Dialect::interactions}) {
    for (bool events : {false, true}) {
      auto* bench = benchmark::RegisterBenchmark(
          fmt::format("BM_Parse/{}/{}", name_of(dialect), events ? "events" : "dropped").c_str(), BM_Parse, dialect,
          events);
      bench->Unit(benchmark::kMillisecond)->UseRealTime();
      if (full)
        bench->Repetitions(10)->ReportAggregatesOnly(true);
      else
        bench->Iterations(3);
    }
    auto* growth = benchmark::RegisterBenchmark(fmt::format("BM_AccumulateText/{}", name_of(dialect)).c_str(),
                                                BM_AccumulateText, dialect);
    growth->RangeMultiplier(2)->Range(12'500, 200'000)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);
    if (!full)
      growth->Iterations(3);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
