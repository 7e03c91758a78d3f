#pragma once

// A real app.db in a fresh temporary folder, readied as the program readies its file and opened with a pooled
// connection's settings, for the benchmarks that store rows directly. The folder goes with the value.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include <unistd.h>

#include "storage/database.hpp"
#include "storage/pool.hpp"
#include "storage/sqlite.hpp"

namespace morvane::bench {

struct ScratchDatabase {
  std::filesystem::path folder;
  std::filesystem::path file;
  database::Connection connection;

  // `prefix` names the temporary folder; `die` ends the benchmark with the reason when the file cannot be made.
  ScratchDatabase(const char* prefix, void (*die)(const std::string&)) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data()))
      die("mkdtemp failed");
    folder = pattern;
    file = folder / "app.db";
    if (auto ready = database::initialize_database_file(file); !ready)
      die(ready.error().message);
    auto opened = database::Connection::open(file);
    if (!opened)
      die(opened.error().message);
    connection = std::move(*opened);
    if (auto set_up = database::set_up_pooled_connection(connection); !set_up)
      die(set_up.error().message);
  }
  ~ScratchDatabase() {
    connection = database::Connection();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  ScratchDatabase(const ScratchDatabase&) = delete;
  ScratchDatabase& operator=(const ScratchDatabase&) = delete;
};

} // namespace morvane::bench
