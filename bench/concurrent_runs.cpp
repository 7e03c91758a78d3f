// Fifty streaming runs at once in chat mode ("regular"), against one process reading the same fifty streams.
//
// The program: one `morvane --headless` with fifty chats, each with a user message and an assistant placeholder;
// fifty `run_agent_workflow` calls written at once, then the wait for every run's complete event. The loopback
// provider stand-in answers each request with the same chat-completions stream (text chunks, usage, end marker).
// The peer: one `curl --parallel` process posting to the same endpoint fifty times and writing the fifty streams to
// a pipe this benchmark drains; its bytes must equal fifty streams' bytes.
//
// The two sides alternate, pair after pair (the order flips each pair), and each pair gives the ratio of the
// program's CPU time (user + system, every thread, from /proc) to curl's (from wait4). Printed: every pair, the
// median ratio, and the program's memory: its resident size after one run and before the batches (the warm-up batch
// included), its peak during the batches, what it keeps 12 s after them (per run), and its threads before and after (a
// finished run keeps none). The load average is printed beside the figures, since the machine may be shared.
//
// The stand-in spaces each stream's chunks as providers do (10 ms apart by default), so that the figure per chunk is
// the one of paced streams, where every chunk arrives alone and wakes whoever waits for it; with no pause every
// chunk is sent at once and several are read together.
//
// Environment: MORVANE_BENCH_PAIRS (default 5), MORVANE_BENCH_RUNS (runs per batch, default 50),
// MORVANE_BENCH_PACE_MS (the pause between two chunks of a stream, default 10; 0 sends them back to back),
// MORVANE_BENCH_CHUNKS (text chunks per stream, default 200 when paced, 1,000 back to back).
//
// With paced streams a last batch times each piece from the stand-in's writing of its chunk to the program's output
// line read here (median, 99th percentile and the most): how soon a streamed piece shows.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "run_program.hpp"
#include "support/build_paths.hpp"
#include "support/headless_program.hpp"
#include "support/piped_program.hpp"
#include "support/provider_standin.hpp"
#include "support/temp_folder.hpp"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace t = morvane::testing;
namespace ts = morvane::test_support;

constexpr const char* kProvider = "fireworks";
constexpr const char* kModel = "fireworks/accounts/fireworks/models/deepseek-v4-flash";

int setting(const char* name, int fallback) {
  const char* value = std::getenv(name);
  return value && std::atoi(value) > 0 ? std::atoi(value) : fallback;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// A field of /proc/<pid>/status in kB (VmRSS, VmHWM) or as a count (Threads).
long status_field(pid_t pid, const std::string& name) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);)
    if (line.rfind(name + ":", 0) == 0)
      return std::atol(line.c_str() + name.size() + 1);
  return -1;
}

// User plus system CPU time of every thread of `pid` so far, in seconds.
double cpu_seconds(pid_t pid) {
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
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::vector<std::string> text_pieces(int count) {
  static const char* const kPieces[] = {" The",     " café", " on",    " the", " corner",       " opens",
                                        " at 9 am", " —",    " bring", " a",   " friend",       " 👋",
                                        ",",        " and",  " order", " the", " crème brûlée", "."};
  std::vector<std::string> pieces;
  for (int i = 0; i < count; ++i)
    pieces.emplace_back(kPieces[i % std::size(kPieces)]);
  return pieces;
}

// The chats and placeholders of one batch, made before the batch is timed.
struct Run {
  std::string chat_id, user_id, ai_id;
};

std::vector<Run> prepare(ts::HeadlessProgram& program, int batch, int runs) {
  std::vector<Run> prepared;
  for (int i = 0; i < runs; ++i) {
    Run run{fmt::format("bench-{}-{}", batch, i), {}, {}};
    program.ok("put_chat", {{"chat", {{"id", run.chat_id}, {"title", "Bench"}, {"updatedAt", 1}}}});
    const json sent =
        program.ok("send_message", {{"params", {{"chatId", run.chat_id}, {"text", "Go"}, {"model", kModel}}}});
    run.user_id = sent.value("userMsgId", "");
    run.ai_id = sent.value("aiMsgId", "");
    prepared.push_back(std::move(run));
  }
  return prepared;
}

// CPU seconds the program spent on the batch; exits when a run fails.
double program_batch(ts::HeadlessProgram& program, const std::vector<Run>& runs, const std::string& workspace) {
  const double before = cpu_seconds(program.pid());
  const std::size_t from = program.line_count();
  for (const auto& run : runs)
    program.send("run_agent_workflow", {{"params",
                                         {{"chat_id", run.chat_id},
                                          {"message_id", run.ai_id},
                                          {"user_message_id", run.user_id},
                                          {"initial_input", "Go"},
                                          {"model", kModel},
                                          {"provider", kProvider},
                                          {"mode", "regular"},
                                          {"workspace_path", workspace},
                                          {"stream", true},
                                          {"tools_schema", json::array()}}}});
  // One pass over the output, parsing only the lines that can be a complete event, so that reading the program's
  // output costs about what draining curl's does: the benchmark runs on the same cores as what it measures.
  std::set<std::string> pending;
  for (const auto& run : runs)
    pending.insert(run.ai_id);
  const auto done = program.wait_for_text(
      [&](std::string_view text) {
        if (text.find(R"("type":"complete")") == std::string_view::npos)
          return false;
        const json line = json::parse(text, nullptr, false);
        const json event =
            line.is_object() && line.value("event", "") == "agent-event" ? line.value("payload", json()) : json();
        if (event.is_object() && event.value("type", "") == "complete")
          pending.erase(event.value("payload", json::object()).value("message_id", ""));
        return pending.empty();
      },
      600s, from);
  if (!done) {
    std::fprintf(stderr, "%zu runs did not complete, one of them %s\n%s\n", pending.size(), pending.begin()->c_str(),
                 program.errors().c_str());
    std::exit(1);
  }
  return cpu_seconds(program.pid()) - before;
}

// CPU seconds of one curl process reading `runs` streams at once; exits unless it read `expected` bytes in all.
double peer_batch(const t::ProviderStandIn& standin, int runs, std::size_t expected) {
  std::vector<std::string> args{
      "curl",
      "--silent",
      "--show-error",
      "--no-progress-meter",
      "--fail",
      "--parallel",
      "--parallel-max",
      std::to_string(runs),
      "--no-buffer",
      "-H",
      "Content-Type: application/json",
      "-H",
      "Authorization: Bearer sk-bench",
      "--data",
      fmt::format(R"({{"model":"{}","stream":true,"messages":[{{"role":"user","content":"Go"}}]}})", kModel)};
  for (int i = 0; i < runs; ++i)
    args.push_back(standin.origin() + "/v1/chat/completions");
  rusage usage{};
  const std::size_t total = morvane::bench::run_program(args, &usage);
  if (total != expected) {
    std::fprintf(stderr, "curl read %zu bytes of %zu\n", total, expected);
    std::exit(1);
  }
  auto seconds = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The time from the stand-in writing a chunk to this process reading the program's output line of its piece, for
// every piece of one batch of `runs` paced streams: each piece's text is the monotonic time (the clock both processes
// share) at which the stand-in wrote it. Sorted, in microseconds.
std::vector<double> latency_batch(ts::HeadlessProgram& program, t::ProviderStandIn& standin, int runs, int chunks,
                                  int pace, const std::string& workspace) {
  const t::ScriptedAnswer plain = t::chat_wire::text({}, t::TokenUsage{.prompt = 900, .completion = 5000});
  t::ScriptedAnswer answer = t::answer::stream({plain.events.front()});
  const std::vector<std::string> ending(plain.events.begin() + 1, plain.events.end());
  // The pause is taken here, before the time is read: the stand-in's own pause comes before a made chunk's writing,
  // after the chunk was made.
  answer.generate = [chunks, pace, ending](std::size_t n) -> std::optional<std::string> {
    if (n < static_cast<std::size_t>(chunks)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(pace));
      const auto now = std::chrono::steady_clock::now().time_since_epoch();
      return t::chat_wire::chunk(
          {{"content", fmt::format(" t{}", std::chrono::duration_cast<std::chrono::nanoseconds>(now).count())}});
    }
    if (n - static_cast<std::size_t>(chunks) < ending.size())
      return ending[n - static_cast<std::size_t>(chunks)];
    return std::nullopt;
  };
  standin.otherwise(t::Endpoint::chat_completions, answer);
  const std::size_t from = program.line_count();
  program_batch(program, prepare(program, 1000, runs), workspace);
  std::vector<double> latencies;
  const std::size_t to = program.line_count();
  const auto texts = program.texts();
  for (std::size_t index = from; index < to; ++index) {
    const std::string& text = texts[index];
    // A piece's own event: the complete event and the snapshots carry the pieces again.
    const std::size_t at = text.find(R"("text":" t)");
    if (at == std::string::npos || text.find(R"({"type":"text",)") == std::string::npos)
      continue;
    const long long written = std::atoll(text.c_str() + at + 10);
    const auto arrived = program.arrival(index).time_since_epoch();
    latencies.push_back(
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(arrived).count() - written) / 1e3);
  }
  std::sort(latencies.begin(), latencies.end());
  return latencies;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0); // each figure shows as it is taken
  const int pairs = setting("MORVANE_BENCH_PAIRS", 5);
  const int runs = setting("MORVANE_BENCH_RUNS", 50);
  const char* pace_text = std::getenv("MORVANE_BENCH_PACE_MS");
  const int pace = pace_text && std::atoi(pace_text) >= 0 ? std::atoi(pace_text) : 10;
  const int chunks = setting("MORVANE_BENCH_CHUNKS", pace > 0 ? 200 : 1000);

  t::ProviderStandIn standin;
  const std::string model(kModel);
  standin.set_models({{model.substr(model.find('/') + 1), 1'048'576}});
  t::ScriptedAnswer answer =
      t::chat_wire::text(text_pieces(chunks), t::TokenUsage{.prompt = 900, .completion = 5000, .cached = 0});
  answer.pause = std::chrono::milliseconds(pace);
  standin.otherwise(t::Endpoint::chat_completions, answer);
  std::size_t stream_bytes = 0;
  for (const auto& event : answer.events)
    stream_bytes += event.size();

  ts::TempFolder root("morvane-bench-concurrent");
  ts::HeadlessProgram program(ts::kMorvaneBinary, root.path(), standin.environment());
  program.ok("set_provider_api_key", {{"providerId", kProvider}, {"key", "sk-bench"}});
  // One run first, so that the memory and threads the figures start from include what the first use of the HTTP
  // client and the runtime makes once, and nothing of a batch: the warm-up batch's heap and threads count against
  // the program as much as the measured batches' do.
  program_batch(program, prepare(program, -1, 1), root.path().string());
  const long rss_before = status_field(program.pid(), "VmRSS");
  const long threads_before = status_field(program.pid(), "Threads");
  // Then one warm-up batch of as many runs, so that the first measured batch does not pay for what the program makes
  // once for many runs at once and then keeps (the database pool's connections, the runtime's threads): every pair
  // measures the same steady state.
  program_batch(program, prepare(program, -2, runs), root.path().string());

  std::ofstream(fmt::format("/proc/{}/clear_refs", program.pid())) << "5"; // resets VmHWM to the current size
  fmt::print("{} runs at once, {} chunks per stream ({} bytes, {} ms apart), {} pairs; load {}\n", runs,
             answer.events.size(), stream_bytes, pace, pairs, load_average());

  std::vector<double> ratios;
  for (int pair = 0; pair < pairs; ++pair) {
    const auto prepared = prepare(program, pair, runs);
    double ours = 0, theirs = 0;
    if (pair % 2 == 0) {
      ours = program_batch(program, prepared, root.path().string());
      theirs = peer_batch(standin, runs, stream_bytes * static_cast<std::size_t>(runs));
    } else {
      theirs = peer_batch(standin, runs, stream_bytes * static_cast<std::size_t>(runs));
      ours = program_batch(program, prepared, root.path().string());
    }
    ratios.push_back(ours / theirs);
    fmt::print("pair {}: program {:.3f} s CPU ({:.1f} us per chunk), curl {:.3f} s CPU, ratio {:.2f}; load {}\n", pair,
               ours, ours * 1e6 / (static_cast<double>(runs) * static_cast<double>(answer.events.size())), theirs,
               ours / theirs, load_average());
  }
  const long peak = status_field(program.pid(), "VmHWM");
  const long threads_at_end = status_field(program.pid(), "Threads");
  // What stays is read once the pool's idle threads have ended and the allocator has given back what it trims
  // when idle (both after 10 s without work).
  std::this_thread::sleep_for(12s);
  const long rss_after = status_field(program.pid(), "VmRSS");
  const long threads_after = status_field(program.pid(), "Threads");
  fmt::print("median CPU ratio (program / curl): {:.2f}\n", median(ratios));
  fmt::print("program memory: {:.1f} MB before, peak {:.1f} MB ({:.2f} MB per running run), {:.1f} MB after "
             "({:.3f} MB kept per finished run)\n",
             rss_before / 1024.0, peak / 1024.0, (peak - rss_before) / 1024.0 / runs, rss_after / 1024.0,
             (rss_after - rss_before) / 1024.0 / (static_cast<double>(runs) * (pairs + 1)));
  fmt::print("program threads: {} before, {} at the end of the last batch, {} 12 s later ({} finished runs); load {}\n",
             threads_before, threads_at_end, threads_after, runs * (pairs + 1), load_average());
  if (pace > 0) {
    const auto latencies = latency_batch(program, standin, runs, chunks, pace, root.path().string());
    if (latencies.size() != static_cast<std::size_t>(runs) * static_cast<std::size_t>(chunks)) {
      std::fprintf(stderr, "%zu timed pieces of %d\n", latencies.size(), runs * chunks);
      return 1;
    }
    fmt::print("a chunk written by the stand-in to its line read from the program's output: median {:.0f} us, p99 "
               "{:.0f} us, at most {:.0f} us ({} pieces); load {}\n",
               latencies[latencies.size() / 2], latencies[latencies.size() * 99 / 100], latencies.back(),
               latencies.size(), load_average());
  }
  return 0;
}
