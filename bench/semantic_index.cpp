// The semantic index: `initial_indexing` of 20,000 text files against an embedding stand-in that answers at once
// (files per second, peak resident memory), the unchanged second run against `sha256sum` over the same files, and the
// nearest-neighbour search over 100,000 stored 768-value vectors in two workspaces (p50 and p99 of the whole
// `semantic_search`, and of its confined query in the sqlite3 CLI with vec0 loaded) against the query that takes the
// 100 nearest of the whole table before filtering by workspace, in the same CLI.
// Usage: bench_semantic [files] [vectors]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "http/test_server.hpp"
#include "semantic/embeddings.hpp"
#include "semantic/semantic_index.hpp"
#include "semantic/watcher_state.hpp"
#include "settings/settings_dir.hpp"
#include "settings/workspace_profiles.hpp"
#include "shell/harness.hpp"
#include "storage/database.hpp"
#include "storage/vec_extension.hpp"

namespace {

namespace fs = std::filesystem;
using namespace morvane;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

long peak_rss_kb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

std::vector<float> random_unit(std::mt19937& generator) {
  std::normal_distribution<float> normal;
  std::vector<float> vector(768);
  double norm = 0;
  for (float& value : vector) {
    value = normal(generator);
    norm += double(value) * value;
  }
  for (float& value : vector)
    value = static_cast<float>(value / std::sqrt(norm));
  return vector;
}

// A unit vector near `centre` (at a cosine of about 0.9): stored vectors like these score above the search's cut, so
// both the program and the CLI answer rows, as a real query over a related workspace would.
std::vector<float> near(const std::vector<float>& centre, std::mt19937& generator) {
  std::vector<float> vector = random_unit(generator);
  double norm = 0;
  for (std::size_t i = 0; i < vector.size(); ++i) {
    vector[i] = centre[i] + 0.5f * vector[i];
    norm += double(vector[i]) * vector[i];
  }
  for (float& value : vector)
    value = static_cast<float>(value / std::sqrt(norm));
  return vector;
}

std::string vector_literal(const std::vector<float>& vector) {
  std::string text = "[";
  for (std::size_t i = 0; i < vector.size(); ++i)
    text += fmt::format("{}{:.7g}", i ? "," : "", vector[i]);
  return text + "]";
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const std::size_t at = std::min(values.size() - 1, static_cast<std::size_t>(p * (values.size() - 1) + 0.5));
  return values[at];
}

// The "Run Time: real N" lines of a sqlite3 script run with .timer on, in milliseconds.
std::vector<double> cli_times(const fs::path& database, const fs::path& script) {
  const std::string command = fmt::format("sqlite3 '{}' < '{}' 2>&1", database.string(), script.string());
  std::vector<double> times;
  FILE* pipe = ::popen(command.c_str(), "r");
  char line[4096];
  while (pipe && std::fgets(line, sizeof line, pipe)) {
    double real = 0;
    if (std::sscanf(line, "Run Time: real %lf", &real) == 1)
      times.push_back(real * 1000);
  }
  if (pipe)
    ::pclose(pipe);
  return times;
}

} // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int vectors = argc > 2 ? std::atoi(argv[2]) : 100000;
  char pattern[] = "/tmp/morvane-bench-semantic-XXXXXX";
  const fs::path temp = ::mkdtemp(pattern);
  ::setenv("XDG_DATA_HOME", (temp / "data").c_str(), 1);

  // The stand-in answers every embedding with one fixed vector: the time measured is the program's.
  std::mt19937 generator(7);
  const std::vector<float> query_vector = random_unit(generator);
  const std::string fixed = nlohmann::json{{"embedding", query_vector}}.dump();
  morvane::testing::TestServer ollama;
  ollama.route("/api/tags", [](const auto&, auto& out) {
    out.respond(200, {{"Content-Type", "application/json"}}, R"({"models":[{"name":"nomic-embed-text:latest"}]})");
  });
  ollama.route("/api/embeddings", [&](const auto&, auto& out) {
    out.respond(200, {{"Content-Type", "application/json"}}, fixed);
  });
  ::setenv("MORVANE_BASE_URL_OLLAMA", ollama.url("").c_str(), 1);

  shell::testing::Harness harness;
  harness.start(shell::Builder());
  auto app = harness.handle();
  app.manage_shared(std::make_shared<watcher::WatcherState>());
  if (auto ready = database::initialize_database(); !ready) {
    std::fprintf(stderr, "database: %s\n", ready.error().message.c_str());
    return 1;
  }
  const user_settings::AppData data{app.data_folder()};

  // 20,000 files of about 1.5 KB of text in 200 folders.
  const fs::path workspace = temp / "workspace";
  for (int i = 0; i < files; ++i) {
    const fs::path file = workspace / fmt::format("d{}", i % 200) / fmt::format("f{}.txt", i);
    fs::create_directories(file.parent_path());
    std::ofstream out(file);
    for (int line = 0; line < 30; ++line)
      out << "file " << i << " line " << line << " holds some ordinary words of text\n";
  }
  commands::semantic::WorkspaceProfile profile;
  profile.path = workspace.string();
  profile.name = "bench";
  const auto id = user_settings::workspace_profiles::insert_profile(data, profile);
  if (!id)
    return 1;

  auto start = Clock::now();
  if (auto indexed = semantic::initial_indexing(app, *id); !indexed)
    return std::fprintf(stderr, "indexing: %s\n", indexed.error().message.c_str()), 1;
  const double first = seconds_since(start);
  fmt::print("initial_indexing, {} files: {:.2f} s, {:.0f} files/s, peak RSS {} MB\n", files, first, files / first,
             peak_rss_kb() / 1024);
  start = Clock::now();
  (void)semantic::initial_indexing(app, *id);
  const double unchanged = seconds_since(start);
  start = Clock::now();
  const int hashed = std::system(
      fmt::format("find '{}' -type f -print0 | xargs -0 sha256sum > /dev/null", workspace.string()).c_str());
  const double sha = seconds_since(start);
  fmt::print("unchanged second run: {:.2f} s ({:.0f} files/s); sha256sum over the same files: {:.2f} s{}\n", unchanged,
             files / unchanged, sha, hashed == 0 ? "" : " (failed)");

  // 100,000 vectors in two workspaces, half each.
  {
    // Each chunk is stored as indexing stores it: its text and vector in one transaction of its own.
    auto connection = database::get_connection();
    for (int i = 0; i < vectors; ++i) {
      const std::string root = i % 2 ? "/bench/even" : "/bench/odd";
      (void)(*connection)
          ->execute("INSERT INTO files (workspace_path, path, hash, last_modified) VALUES (?, ?, 'x', 0)", root,
                    fmt::format("v{}.txt", i));
      const auto file_id = static_cast<std::int32_t>((*connection)->last_insert_rowid());
      if (auto saved = embeddings::save_chunk(**connection, file_id, "chunk", near(query_vector, generator)); !saved) {
        std::fprintf(stderr, "vectors: %s\n", saved.error().message.c_str());
        return 1;
      }
    }
  }
  std::vector<double> search;
  for (int i = 0; i < 100; ++i) {
    start = Clock::now();
    // As the command answers: the hits and their JSON text.
    auto found = semantic::semantic_search(app, "a query", 0, "/bench/even");
    const std::string text = found ? semantic::hits_text(*found) : std::string();
    search.push_back(seconds_since(start) * 1000);
    if (!found)
      return std::fprintf(stderr, "search: %s\n", found.error().message.c_str()), 1;
    if (found->empty())
      return std::fprintf(stderr, "search found nothing: %s\n", text.c_str()), 1;
  }
  fmt::print("semantic_search over {} vectors (two workspaces): p50 {:.1f} ms, p99 {:.1f} ms\n", vectors,
             percentile(search, 0.5), percentile(search, 0.99));

  // The same query vector in the CLI: the confined query and the one that filters the whole table's nearest 100.
  const std::string query = vector_literal(query_vector);
  const fs::path db = *database::get_db_path();
  for (const bool confined : {true, false}) {
    const fs::path script = temp / (confined ? "confined.sql" : "unconfined.sql");
    std::ofstream out(script);
    out << ".load " << database::vec_extension_path().replace_extension("").string() << "\n";
    // The program's own connection settings (the pool sets them on every connection it opens).
    out << "PRAGMA temp_store=MEMORY;\nPRAGMA mmap_size=268435456;\n.timer on\n";
    for (int i = 0; i < 100; ++i) {
      if (confined)
        out << "SELECT count(*) FROM (SELECT f.path, v.distance, m.text_content FROM vec_chunks v JOIN chunk_metadata "
               "m "
               "ON v.rowid = m.id JOIN files f ON m.file_id = f.id WHERE v.embedding MATCH '"
            << query
            << "' AND k = 100 AND v.rowid IN (SELECT cm.id FROM chunk_metadata cm JOIN files cf ON cm.file_id = cf.id "
               "WHERE cf.workspace_path = '/bench/even') ORDER BY v.distance);\n";
      else
        out << "SELECT count(*) FROM (SELECT f.path, v.distance, m.text_content FROM vec_chunks v JOIN chunk_metadata "
               "m "
               "ON v.rowid = m.id JOIN files f ON m.file_id = f.id WHERE f.workspace_path = '/bench/even' AND "
               "v.embedding MATCH '"
            << query << "' AND k = 100 ORDER BY v.distance);\n";
    }
    out.close();
    const auto times = cli_times(db, script);
    if (times.empty()) {
      fmt::print("sqlite3 CLI ({}): no timings\n", confined ? "confined" : "unconfined");
      continue;
    }
    fmt::print("sqlite3 CLI, {} query: p50 {:.1f} ms, p99 {:.1f} ms{}\n",
               confined ? "confined" : "unconfined (filter after the 100)", percentile(times, 0.5),
               percentile(times, 0.99),
               confined ? fmt::format("; semantic_search / CLI at p50: x{:.2f}",
                                      percentile(search, 0.5) / percentile(times, 0.5))
                        : "");
  }
  std::error_code ignored;
  fs::remove_all(temp, ignored);
  return 0;
}
