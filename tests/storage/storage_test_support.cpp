/*
 * Builds a ready database for the storage tests and reads it back by two routes: the library's own
 * connection, and the external sqlite3 program, which sees only what was committed to the file. A
 * test opens the database first, since the query and insert helpers work on the connection it
 * returns. Failed setup, inserts and queries throw std::runtime_error, which ends the running
 * test, whereas a failing sqlite3 run is recorded as a test failure and the test goes on.
 */
#include "storage_test_support.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "storage/database.hpp"
#include "storage/diagnostics.hpp"
#include "storage/message_form.hpp"
#include "storage/pool.hpp"
#include "storage/stored_part.hpp"
#include "storage/vec_extension.hpp"
#include "support/programs.hpp"
#include "json/lenient.hpp"

namespace morvane::storage_test {

using json = nlohmann::json;

database::Connection open_ready_database(const std::filesystem::path& folder) {
  auto file = folder / "app.db";
  // The layout is made before the connection is opened, so a caller can insert rows at once.
  auto ready = database::initialize_database_file(file);
  if (!ready)
    throw std::runtime_error(ready.error().message);
  auto connection = database::Connection::open(file);
  if (!connection)
    throw std::runtime_error(connection.error().message);
  if (auto set_up = database::set_up_pooled_connection(*connection); !set_up) {
    throw std::runtime_error(set_up.error().message);
  }
  return std::move(*connection);
}

std::string run_sqlite_cli(const std::filesystem::path& file, const std::string& sql) {
  // The statements go in on standard input: as an argument, text starting with "--" would read as an option.
  auto ran = test_support::run_program(
      {"sqlite3", "-batch", "-bail", "-cmd", ".load " + database::vec_extension_path().string(), file.string()},
      sql + "\n");
  // EXPECT does not stop the test: after an SQL error the caller still gets whatever was printed
  // before -bail ended the run.
  EXPECT_EQ(ran.exit_code, 0) << "sqlite3 failed on: " << sql << "\n" << ran.err;
  return ran.out;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty())
      lines.push_back(line);
  }
  return lines;
}

std::int64_t query_int(database::Connection& connection, std::string_view sql, std::string_view parameter) {
  auto statement = connection.prepare(sql);
  if (!statement)
    throw std::runtime_error(statement.error().message);
  // An empty parameter means nothing is bound, so a placeholder in such a query stays NULL.
  if (!parameter.empty())
    statement->bind(1, parameter);
  auto row = statement->step();
  // A failed step and a result without rows end in the same error; rows after the first are not
  // looked at.
  if (!row || !*row)
    throw std::runtime_error("query_int: no row for " + std::string(sql));
  return statement->int64(0);
}

void insert_chat(database::Connection& connection, std::string_view chat_id) {
  auto inserted = connection.execute("INSERT INTO chats (id, title, updatedAt) VALUES (?, 'chat', 0)", chat_id);
  if (!inserted)
    throw std::runtime_error(inserted.error().message);
}

json load_message(database::Connection& connection, std::string_view chat_id, std::string_view id) {
  // The reads below go by position: data is column 7 and the promoted columns start at 8, so a
  // column added before them shifts both.
  auto statement = connection.prepare(
      std::string("SELECT role, parentId, timestamp, status, model, is_deleted, is_summary, data, ") +
      commands::database::kPromotedColumns + " FROM messages WHERE id = ? AND chat_id = ?");
  if (!statement)
    throw std::runtime_error(statement.error().message);
  statement->bind_all(id, chat_id);
  auto row = statement->step();
  if (!row)
    throw std::runtime_error(row.error().message);
  // A message that exists under another chat also ends here, as JSON null.
  if (!*row)
    return nullptr;

  json message = json::parse(statement->text(7));
  auto promoted = commands::database::read_promoted(*statement, 8);
  if (!promoted)
    throw std::runtime_error(promoted.error().message);
  commands::database::merge_promoted(message, *promoted);
  auto optional_text = [&](int column) {
    return statement->is_null(column) ? json(nullptr) : json(statement->text(column));
  };
  // The row's columns are written after the data map and so win over its keys: data holding status
  // "processing" in a row whose status is 'aborted' loads as "aborted".
  message["id"] = id;
  message["role"] = statement->text(0);
  message["parentId"] = optional_text(1);
  message["timestamp"] = statement->int64(2);
  message["status"] = optional_text(3);
  message["model"] = optional_text(4);
  message["is_deleted"] = statement->int64(5);
  message["isSummary"] = statement->int64(6);
  commands::database::read_sub_tables(connection, id, message, false);
  commands::database::read_diagnostic_timings(connection, chat_id, id, message);
  return message;
}

database::StepRecords step_records(const nlohmann::json& stored) {
  database::StepRecords records;
  // A missing key counts as an empty array, and an element of no known part kind is dropped, so
  // parts can come out shorter than the input.
  for (const auto& element : stored.value("parts", nlohmann::json::array()))
    if (auto part = database::read_stored_part(element))
      records.parts.push_back(std::move(*part));
  for (const auto& element : stored.value("thoughts", nlohmann::json::array()))
    records.thoughts.push_back(morvane::json::read_lenient<database::Thought>(element));
  for (const auto& element : stored.value("textBoundaries", nlohmann::json::array()))
    records.text_boundaries.push_back(morvane::json::read_lenient<database::TextBoundary>(element));
  return records;
}

} // namespace morvane::storage_test
