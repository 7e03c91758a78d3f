// Whole chats: saving a 10,000-message chat that carries 100 attached files of 1 MiB, listing 5,000 chats, and
// loading a 10,000-message chat in full and in light form. Loads are also run in a child process of their own to
// read their peak memory, beside the floor of the sqlite3 CLI dumping the same rows with -json.
//
// Quick by default (a few iterations each); MORVANE_BENCH_FULL=1 repeats each ten times with statistics.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "shell/app_handle.hpp"
#include "storage/blobs.hpp"
#include "storage/chats.hpp"
#include "storage/database.hpp"
#include "storage/message_load.hpp"
#include "storage/pool.hpp"
#include "storage/sqlite.hpp"
#include "json/read.hpp"
#include "json/write.hpp"

extern char** environ;

namespace {

using json = nlohmann::json;
using morvane::database::Connection;
namespace stored = morvane::commands::database;

constexpr int kMessages = 10'000;
constexpr int kFiles = 100;
constexpr std::size_t kFileBytes = 1 << 20;
constexpr int kChats = 5'000;

bool full_run() {
  const char* full = std::getenv("MORVANE_BENCH_FULL");
  return full && std::string(full) == "1";
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_storage_chats: %s\n", what.c_str());
  std::exit(1);
}

std::string base64(const std::string& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0})
      out += kAlphabet[(v >> shift) & 63];
  }
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size())
      v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// A conversation as the interface saves it: user turns and answers with thoughts, a tool call and its response,
// logs, a diagnostics step and the promoted values; every hundredth message carries a file of 1 MiB, in both of
// its file lists.
json chat_document(const std::string& id) {
  json chat = {{"id", id}, {"title", "bench"}, {"updatedAt", 1}, {"messages", json::array()}};
  auto& messages = chat["messages"];
  std::string paragraph(600, 'w');
  std::mt19937_64 random(7);
  int files = 0;
  for (int i = 0; i < kMessages; ++i) {
    std::string message_id = (i % 2 ? "ai-" : "user-") + std::to_string(1700000000000 + i);
    json message = {{"id", message_id},
                    {"role", i % 2 ? "model" : "user"},
                    {"parentId", i ? json(messages.back()["id"]) : json(nullptr)},
                    {"timestamp", 1700000000000 + i},
                    {"text", paragraph}};
    if (i % 2) {
      message.update(
          json{{"status", "complete"},
               {"model", "model-a"},
               {"cost", 0.0123},
               {"loopCount", 2},
               {"usage", {{"input", 1200}, {"output", 340}}},
               {"thoughts", json::array({{{"turn", 0}, {"text", paragraph}}})},
               {"thoughtText", paragraph},
               {"textBoundaries", json::array({{{"turn", 0}, {"len", 300}}})},
               {"parts", json::array({{{"id", "call-1"}, {"turn", 0}, {"functionCall", {{"name", "read_file"}}}},
                                      {{"id", "call-1"}, {"turn", 0}, {"functionResponse", {{"ok", true}}}}})},
               {"logs", json::array({{{"turn", 0}, {"type", "tool"}, {"callId", "call-1"}, {"full", paragraph}}})},
               {"diagnostics", json::array({{{"step", 1},
                                             {"rawChunks", json::array({{{"usage", {{"total", 1540}}}}})},
                                             {"requestPayload", {{"model", "model-a"}}}}})}});
    } else if (i % (kMessages / kFiles) == 0 && files < kFiles) {
      std::string bytes(kFileBytes, '\0');
      for (std::size_t k = 0; k < bytes.size(); k += 8) {
        auto word = random();
        std::memcpy(bytes.data() + k, &word, std::min<std::size_t>(8, bytes.size() - k));
      }
      json file = {{"name", "file-" + std::to_string(files) + ".bin"},
                   {"mimeType", "application/octet-stream"},
                   {"sha256", stored::sha256_hex(bytes)},
                   {"base64", base64(bytes)}};
      message["uiFiles"] = json::array({file});
      message["uiFilesData"] = json::array({file});
      ++files;
    }
    messages.push_back(std::move(message));
  }
  return chat;
}

stored::Chat chat_record(const json& document) {
  auto chat = morvane::json::read_value<stored::Chat>(document);
  if (!chat)
    die(chat.error().message);
  return std::move(*chat);
}

// A fresh, empty app.db in its own folder.
struct Scratch {
  std::filesystem::path folder;
  Connection connection;

  Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "morvane-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
      die("mkdtemp failed");
    folder = pattern;
    auto file = folder / "app.db";
    if (auto ready = morvane::database::initialize_database_file(file); !ready)
      die(ready.error().message);
    connection = open(file);
  }
  ~Scratch() {
    connection = Connection();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  std::filesystem::path file() const { return folder / "app.db"; }

  static Connection open(const std::filesystem::path& file) {
    auto opened = Connection::open(file);
    if (!opened)
      die(opened.error().message);
    if (auto set_up = morvane::database::set_up_pooled_connection(*opened); !set_up)
      die(set_up.error().message);
    return std::move(*opened);
  }
};

void repeat(benchmark::internal::Benchmark* benchmark) {
  benchmark->Unit(benchmark::kMillisecond);
  if (full_run()) {
    benchmark->Repetitions(10)->ReportAggregatesOnly(true);
  } else {
    benchmark->Iterations(3);
  }
}

void configure(benchmark::internal::Benchmark* benchmark) {
  repeat(benchmark);
  benchmark->UseRealTime();
}

// ---- saving ----

void BM_put_chat_10k_messages_100_files_of_1MiB(benchmark::State& state) {
  const stored::Chat chat = chat_record(chat_document("chat"));
  for (auto _ : state) {
    state.PauseTiming();
    auto scratch = std::make_unique<Scratch>();
    stored::Chat copy = chat; // the save consumes its messages
    state.ResumeTiming();
    if (auto saved = stored::direct::put_chat(scratch->connection, copy); !saved)
      die(saved.error().message);
    state.PauseTiming();
    scratch.reset();
    state.ResumeTiming();
  }
  state.counters["messages_per_second"] = benchmark::Counter(kMessages, benchmark::Counter::kIsIterationInvariantRate);
}

// ---- listing ----

void BM_get_chat_summaries_5000_chats(benchmark::State& state) {
  Scratch scratch;
  {
    auto transaction = morvane::database::Transaction::begin(scratch.connection);
    for (int i = 0; i < kChats; ++i) {
      std::string id = "chat-" + std::to_string(i);
      if (!scratch.connection.execute("INSERT INTO chats (id, title, updatedAt, workspaceProfileId, agentMode) "
                                      "VALUES (?, ?, ?, '3', 'regular')",
                                      id, "Chat number " + std::to_string(i), std::int64_t{1700000000000 + i}))
        die("chat row");
      for (int m = 0; m < 20; ++m) {
        if (!scratch.connection.execute("INSERT INTO messages (id, chat_id, role, timestamp, data, is_deleted) "
                                        "VALUES (?, ?, 'user', ?, '{}', ?)",
                                        id + "-" + std::to_string(m), id, std::int64_t{m}, std::int64_t{m == 0}))
          die("message row");
      }
    }
    if (!transaction->commit())
      die("commit");
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto listed = stored::direct::get_chat_summaries(scratch.connection);
    if (!listed || listed->size() != kChats)
      die("summaries");
    bytes = morvane::json::write_compact(*listed).size();
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}

// ---- loading ----

// One saved chat shared by the load benchmarks; removed with its folder when the program ends.
Scratch& loaded_chat() {
  static Scratch scratch;
  static const bool seeded = [] {
    stored::Chat chat = chat_record(chat_document("chat"));
    if (auto saved = stored::direct::put_chat(scratch.connection, chat); !saved)
      die(saved.error().message);
    (void)scratch.connection.execute_batch("PRAGMA wal_checkpoint(TRUNCATE)");
    return true;
  }();
  (void)seeded;
  return scratch;
}

std::string load_as_text(Connection& connection, bool light) {
  morvane::shell::AppHandle no_events;
  auto loaded = light ? stored::direct::get_messages_lightweight(connection, no_events, "chat", std::nullopt)
                      : stored::direct::get_messages_for_chat(connection, no_events, "chat", std::nullopt);
  if (!loaded)
    die(loaded.error().message);
  if (loaded->messages.size() != kMessages)
    die("wrong message count");
  return morvane::json::write_compact(*loaded);
}

void BM_load(benchmark::State& state, bool light) {
  Scratch& scratch = loaded_chat();
  std::size_t bytes = 0;
  for (auto _ : state)
    bytes = load_as_text(scratch.connection, light).size();
  state.counters["answer_MiB"] = static_cast<double>(bytes) / (1 << 20);
  state.counters["messages_per_second"] = benchmark::Counter(kMessages, benchmark::Counter::kIsIterationInvariantRate);
}

struct ChildRun {
  double seconds = 0;
  double peak_mib = 0;
};

// Spawns `args` with standard output to `out_fd` (or /dev/null) and waits for it; answers its wall time and its
// peak resident memory as wait4 reports it.
ChildRun spawn_and_wait(std::vector<std::string> args, int out_fd) {
  std::vector<char*> argv;
  for (auto& arg : args)
    argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out_fd >= 0)
    posix_spawn_file_actions_adddup2(&actions, out_fd, STDOUT_FILENO);
  else
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
    die("could not start " + args[0]);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    die(args[0] + " failed");
  ChildRun run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0; // kilobytes on Linux
  return run;
}

// Runs `args` through a small measuring process of this program. A process keeps the peak memory of the process
// it was started from across exec, and this one has a chat's worth of memory in use; the measuring process is
// small, so what it reads for its own child is the child's own peak.
ChildRun run_child(std::vector<std::string> args) {
  args.insert(args.begin(), {"/proc/self/exe", "--measure"});
  int fds[2];
  if (::pipe(fds) != 0)
    die("pipe");
  spawn_and_wait(args, fds[1]);
  ::close(fds[1]);
  char buffer[128] = {};
  ssize_t n = ::read(fds[0], buffer, sizeof buffer - 1);
  ::close(fds[0]);
  ChildRun run;
  if (n <= 0 || std::sscanf(buffer, "%lf %lf", &run.seconds, &run.peak_mib) != 2)
    die("no measurement");
  return run;
}

// The load in a process of its own: open the file, load, write the answer text out.
void BM_load_in_child(benchmark::State& state, bool light) {
  Scratch& scratch = loaded_chat();
  ChildRun run;
  for (auto _ : state) {
    run = run_child({"/proc/self/exe", light ? "--load-child=light" : "--load-child=full", scratch.file().string()});
    state.SetIterationTime(run.seconds);
  }
  state.counters["peak_MiB"] = run.peak_mib;
}

// The floor: the sqlite3 CLI dumping the same rows as JSON (the message rows with the sub-table rows each form
// reads, and the stored contents of the files).
void BM_sqlite3_json_floor(benchmark::State& state, bool light) {
  Scratch& scratch = loaded_chat();
  std::string sql =
      "SELECT id, role, parentId, timestamp, status, model, is_deleted, is_summary, data, text, step, content, cost, "
      "loop_count, max_loops, reaction, is_edited, thought_text, interaction_id, previous_interaction_id, "
      "service_tier, elapsed_time FROM messages WHERE chat_id = 'chat' ORDER BY timestamp;"
      "SELECT * FROM message_edit_history WHERE message_id IN (SELECT id FROM messages WHERE chat_id = 'chat');"
      "SELECT * FROM message_text_boundaries WHERE message_id IN (SELECT id FROM messages WHERE chat_id = 'chat');"
      "SELECT step, timing_json FROM diagnostic_chunks WHERE chat_id = 'chat';"
      "SELECT hash, content FROM blobs;";
  if (!light) {
    sql += "SELECT * FROM message_thoughts WHERE message_id IN (SELECT id FROM messages WHERE chat_id = 'chat');"
           "SELECT * FROM message_parts WHERE message_id IN (SELECT id FROM messages WHERE chat_id = 'chat');"
           "SELECT * FROM message_logs WHERE message_id IN (SELECT id FROM messages WHERE chat_id = 'chat');";
  }
  ChildRun run;
  for (auto _ : state) {
    run = run_child({"sqlite3", "-json", "-readonly", scratch.file().string(), sql});
    state.SetIterationTime(run.seconds);
  }
  state.counters["peak_MiB"] = run.peak_mib;
}

// Timed by the parent around each child, from its start to its end.
void configure_child(benchmark::internal::Benchmark* benchmark) {
  repeat(benchmark);
  benchmark->UseManualTime();
}

BENCHMARK(BM_put_chat_10k_messages_100_files_of_1MiB)->Apply(configure);
BENCHMARK(BM_get_chat_summaries_5000_chats)->Apply(configure);
BENCHMARK_CAPTURE(BM_load, full_10k, false)->Apply(configure);
BENCHMARK_CAPTURE(BM_load, light_10k, true)->Apply(configure);
BENCHMARK_CAPTURE(BM_load_in_child, full_10k, false)->Apply(configure_child);
BENCHMARK_CAPTURE(BM_load_in_child, light_10k, true)->Apply(configure_child);
BENCHMARK_CAPTURE(BM_sqlite3_json_floor, full_10k, false)->Apply(configure_child);
BENCHMARK_CAPTURE(BM_sqlite3_json_floor, light_10k, true)->Apply(configure_child);

} // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "--measure") {
    ChildRun run = spawn_and_wait(std::vector<std::string>(argv + 2, argv + argc), -1);
    std::printf("%.6f %.3f\n", run.seconds, run.peak_mib);
    return 0;
  }
  if (argc == 3 && (std::string(argv[1]) == "--load-child=full" || std::string(argv[1]) == "--load-child=light")) {
    Connection connection = Scratch::open(argv[2]);
    std::string text = load_as_text(connection, std::string(argv[1]) == "--load-child=light");
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
