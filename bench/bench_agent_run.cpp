// A whole agent run on a long answer: the `morvane --headless` program runs a chat turn against the loopback
// provider stand-in, which replays a recorded answer stretched to 50,000 chunks. Reported per dialect:
//   - the run's wall time (run_agent_workflow to its complete event) against the stand-in's own send time (first to
//     last chunk written; the socket's back-pressure makes this the time the core took to take the bytes in);
//   - the program's CPU time (user + system, all threads, from /proc) per streamed chunk.
// The chat-completions answer is the recorded fixture tests/fixtures/agent/long_answer_chat.sse with its content
// chunks repeated; the Responses and Interactions answers are built by the stand-in from the same text pieces.
//
// Three iterations by default; MORVANE_BENCH_FULL=1 runs ten.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/build_paths.hpp"
#include "support/headless_program.hpp"
#include "support/provider_standin.hpp"
#include "support/temp_folder.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace t = morvane::testing;

constexpr std::size_t kChunks = 50'000;

struct Dialect {
  const char* provider;
  const char* model;
  t::Endpoint endpoint;
};

const Dialect kDialects[] = {
    {"fireworks", "fireworks/accounts/fireworks/models/deepseek-v4-flash", t::Endpoint::chat_completions},
    {"openai-responses", "openai-responses/gpt-4o-mini", t::Endpoint::responses},
    {"gemini", "gemini/gemini-3.1-flash-lite", t::Endpoint::interactions},
};

// The recorded answer with its content chunks repeated until the whole answer has `kChunks` chunks.
t::ScriptedAnswer long_chat_answer() {
  auto recorded =
      t::answer::recorded(std::string(morvane::test_support::kTestFixtures) + "/agent/long_answer_chat.sse");
  const auto& events = recorded.events;
  // Head (role chunk), content chunks, tail (stop chunk, usage chunk, end marker).
  const std::vector<std::string> content(events.begin() + 1, events.end() - 3);
  std::vector<std::string> stretched{events.front()};
  for (std::size_t i = 0; stretched.size() + 3 < kChunks; ++i)
    stretched.push_back(content[i % content.size()]);
  stretched.insert(stretched.end(), events.end() - 3, events.end());
  recorded.events = std::move(stretched);
  return recorded;
}

std::vector<std::string> text_pieces(std::size_t count) {
  static const char* const kPieces[] = {" The",     " café", " on",    " the", " corner",       " opens",
                                        " at 9 am", " —",    " bring", " a",   " friend",       " 👋",
                                        ",",        " and",  " order", " the", " crème brûlée", "."};
  std::vector<std::string> pieces;
  pieces.reserve(count);
  for (std::size_t i = 0; i < count; ++i)
    pieces.emplace_back(kPieces[i % std::size(kPieces)]);
  return pieces;
}

t::ScriptedAnswer long_answer(const Dialect& dialect) {
  const t::TokenUsage usage{.prompt = 9000, .completion = 50000, .cached = 4096};
  switch (dialect.endpoint) {
  case t::Endpoint::responses:
    return t::responses_wire::text(text_pieces(kChunks - 8), "resp_bench", usage); // 8 framing events
  case t::Endpoint::interactions:
    return t::interactions_wire::text(text_pieces(kChunks - 5), "v1_bench", usage); // 5 framing events
  default:
    return long_chat_answer();
  }
}

// User plus system CPU time of every thread of `pid` so far.
std::chrono::microseconds cpu_time(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name may hold blanks: the fields counted here start after its closing parenthesis.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14)
      utime = std::stoull(field);
    if (index == 15) {
      stime = std::stoull(field);
      break;
    }
  }
  const long ticks = ::sysconf(_SC_CLK_TCK);
  return std::chrono::microseconds((utime + stime) * 1'000'000ULL / static_cast<unsigned long long>(ticks));
}

void BM_AgentRunLongAnswer(benchmark::State& state) {
  const Dialect& dialect = kDialects[state.range(0)];
  t::ProviderStandIn standin;
  // The provider lists the model under its own id; the interface names it with the provider's prefix.
  const std::string model(dialect.model);
  standin.set_models({{model.substr(model.find('/') + 1), 1'048'576}});
  morvane::test_support::TempFolder root("morvane-bench-run");
  morvane::test_support::HeadlessProgram program(morvane::test_support::kMorvaneBinary, root.path(),
                                                 standin.environment());
  program.ok("set_provider_api_key", {{"providerId", dialect.provider}, {"key", "sk-bench"}});
  const auto scripted = long_answer(dialect);

  double wall_total = 0, send_total = 0, cpu_total = 0;
  int runs = 0;
  for (auto _ : state) {
    const std::string chat_id = fmt::format("bench-{}", runs);
    program.ok("put_chat", {{"chat", {{"id", chat_id}, {"title", "Bench"}, {"updatedAt", 1}}}});
    const json sent =
        program.ok("send_message", {{"params", {{"chatId", chat_id}, {"text", "Go"}, {"model", dialect.model}}}});
    const std::string ai_id = sent.value("aiMsgId", "");
    standin.script(dialect.endpoint, scripted);
    const json params = {{"chat_id", chat_id},
                         {"message_id", ai_id},
                         {"user_message_id", sent.value("userMsgId", "")},
                         {"initial_input", "Go"},
                         {"model", dialect.model},
                         {"provider", dialect.provider},
                         {"mode", "single"},
                         {"workspace_path", root.path().string()},
                         {"stream", true},
                         {"tools_schema", json::array()}};

    const auto cpu_before = cpu_time(program.pid());
    const auto started = std::chrono::steady_clock::now();
    const json answer = program.call("run_agent_workflow", {{"params", params}});
    if (!answer.contains("ok")) {
      state.SkipWithError(("run_agent_workflow: " + answer.value("err", answer.dump())).c_str());
      return;
    }
    auto end = program.wait_for_agent_event(ai_id, "complete", 600s);
    const auto wall = std::chrono::steady_clock::now() - started;
    const auto cpu = cpu_time(program.pid()) - cpu_before;
    if (!end) {
      state.SkipWithError("the run did not complete");
      return;
    }
    const double seconds = std::chrono::duration<double>(wall).count();
    state.SetIterationTime(seconds);
    wall_total += seconds;
    send_total += std::chrono::duration<double>(standin.last_send_time()).count();
    cpu_total += static_cast<double>(cpu.count());
    ++runs;
  }
  if (runs > 0) {
    state.counters["wall_ms"] = wall_total / runs * 1e3;
    state.counters["standin_send_ms"] = send_total / runs * 1e3;
    state.counters["wall_over_send"] = wall_total / send_total;
    state.counters["core_cpu_us_per_chunk"] = cpu_total / runs / static_cast<double>(scripted.events.size());
    state.counters["chunks"] = static_cast<double>(scripted.events.size());
  }
  state.SetLabel(dialect.provider);
}

int iterations() {
  const char* full = std::getenv("MORVANE_BENCH_FULL");
  return full && std::string(full) == "1" ? 10 : 3;
}

} // namespace

BENCHMARK(BM_AgentRunLongAnswer)
    ->DenseRange(0, 2)
    ->UseManualTime()
    ->Iterations(iterations())
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
