#pragma once

// Shared pieces of the message-tree tests: a real app.db in a temporary folder and raw rows for fixtures that the
// commands would never write.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/database.hpp"
#include "storage/pool.hpp"
#include "storage/sqlite.hpp"
#include "support/temp_folder.hpp"

namespace morvane::tree_test {

// app.db with the full layout in a private temporary folder, and one connection set up as the pool sets up its
// own (foreign keys on). The folder goes when the object does.
class TempDatabase {
public:
  TempDatabase() {
    file_ = folder_.path() / "app.db";
    if (auto ready = database::initialize_database_file(file_); !ready)
      throw std::runtime_error(ready.error().message);
    auto opened = database::Connection::open(file_);
    if (!opened)
      throw std::runtime_error(opened.error().message);
    connection_ = std::move(*opened);
    if (auto set_up = database::set_up_pooled_connection(connection_); !set_up)
      throw std::runtime_error(set_up.error().message);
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
  test_support::TempFolder folder_{"morvane-tree"}; // first: it goes after the connection has closed
  std::filesystem::path file_;
  database::Connection connection_;
};

} // namespace morvane::tree_test
