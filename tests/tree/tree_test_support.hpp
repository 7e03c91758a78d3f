#pragma once

// Shared pieces of the message-tree tests: a real app.db in a temporary folder, raw rows for fixtures that the
// commands would never write, and a log sink that keeps every line.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "logging/log.hpp"
#include "storage/database.hpp"
#include "storage/pool.hpp"
#include "storage/sqlite.hpp"

namespace morvane::tree_test {

// app.db with the full layout in a private temporary folder, and one connection set up as the pool sets up its
// own (foreign keys on). The folder goes when the object does.
class TempDatabase {
public:
  TempDatabase() {
    std::string pattern = (std::filesystem::temp_directory_path() / "morvane-tree-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
      throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    file_ = folder_ / "app.db";
    if (auto ready = database::initialize_database_file(file_); !ready)
      throw std::runtime_error(ready.error().message);
    auto opened = database::Connection::open(file_);
    if (!opened)
      throw std::runtime_error(opened.error().message);
    connection_ = std::move(*opened);
    if (auto set_up = database::set_up_pooled_connection(connection_); !set_up)
      throw std::runtime_error(set_up.error().message);
  }
  ~TempDatabase() {
    connection_ = database::Connection();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  TempDatabase(const TempDatabase&) = delete;
  TempDatabase& operator=(const TempDatabase&) = delete;

  database::Connection& connection() { return connection_; }
  const std::filesystem::path& file() const { return file_; }

  void exec(const char* sql) {
    if (auto done = connection_.execute_batch(sql); !done)
      throw std::runtime_error(done.error().message);
  }

  void insert_chat(std::string_view chat_id, std::optional<std::string> leaf = std::nullopt,
                   std::int64_t updated_at = 1) {
    if (auto done = connection_.execute("INSERT INTO chats (id, title, currentLeafId, updatedAt) VALUES (?, 't', ?, ?)",
                                        chat_id, leaf, updated_at);
        !done)
      throw std::runtime_error(done.error().message);
  }

  // A bare row, with links the commands would never write (loops, parents that do not exist).
  void insert_row(std::string_view chat_id, std::string_view id, std::string_view role,
                  std::optional<std::string> parent, std::int64_t timestamp, int is_deleted = 0, int is_summary = 0,
                  std::string_view text = "") {
    if (auto done = connection_.execute(
            "INSERT INTO messages (id, chat_id, role, parentId, timestamp, is_deleted, is_summary, data, text) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, '{}', ?)",
            id, chat_id, role, parent, timestamp, is_deleted, is_summary, text);
        !done)
      throw std::runtime_error(done.error().message);
  }

  std::int64_t query_int(std::string_view sql, std::string_view parameter) {
    auto statement = connection_.prepare(sql);
    if (!statement)
      throw std::runtime_error(statement.error().message);
    statement->bind(1, parameter);
    auto row = statement->step();
    if (!row || !*row)
      throw std::runtime_error("no row");
    return statement->int64(0);
  }

  std::optional<std::string> query_text(std::string_view sql, std::string_view parameter) {
    auto statement = connection_.prepare(sql);
    if (!statement)
      throw std::runtime_error(statement.error().message);
    statement->bind(1, parameter);
    auto row = statement->step();
    if (!row || !*row)
      throw std::runtime_error("no row");
    return statement->get_optional_text(0).value_or(std::nullopt);
  }

private:
  std::filesystem::path folder_;
  std::filesystem::path file_;
  database::Connection connection_;
};

// Keeps every log line of the process; registered once, on first use.
class CapturedLog : public logger::Sink {
public:
  static CapturedLog& instance() {
    static CapturedLog* log = [] {
      auto owned = std::make_unique<CapturedLog>();
      auto* raw = owned.get();
      logger::set_sink(std::move(owned));
      logger::set_max_level(logger::Level::Debug);
      return raw;
    }();
    return *log;
  }
  bool enabled(logger::Level, std::string_view) const override { return true; }
  void log(const logger::Record& record) override {
    std::lock_guard guard(mutex_);
    lines_.push_back(std::string(logger::level_name(record.level)) + " " + std::string(record.target) + " " +
                     std::string(record.message));
  }
  void flush() override {}
  void clear() {
    std::lock_guard guard(mutex_);
    lines_.clear();
  }
  std::vector<std::string> lines() {
    std::lock_guard guard(mutex_);
    return lines_;
  }
  bool contains(std::string_view text) {
    for (const auto& line : lines())
      if (line.find(text) != std::string::npos)
        return true;
    return false;
  }

private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

} // namespace morvane::tree_test
