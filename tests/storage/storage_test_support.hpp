#pragma once

// Shared pieces of the storage tests: a ready database, the sqlite3 CLI as a second reader,
// and a reader that turns a stored message back into its JSON form.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/sqlite.hpp"
#include "support/temp_folder.hpp"

namespace morvane::database {
struct StepRecords;
} // namespace morvane::database

namespace morvane::storage_test {

using test_support::TempFolder;

// Creates app.db in `folder` with the full layout and opens a connection set up as the pool sets up its own.
database::Connection open_ready_database(const std::filesystem::path& folder);

// Runs the sqlite3 CLI on `file` with sqlite-vec loaded, executing `sql`; answers its standard output.
// Fails the calling test when the CLI exits with an error.
std::string run_sqlite_cli(const std::filesystem::path& file, const std::string& sql);

// Lines of `text`, without empty ones.
std::vector<std::string> lines_of(const std::string& text);

// The single integer a query answers.
std::int64_t query_int(database::Connection& connection, std::string_view sql, std::string_view parameter = {});

void insert_chat(database::Connection& connection, std::string_view chat_id);

// The stored message read back whole: fixed keys, data map with promoted values merged, all sub-tables and
// stored timings. Null when there is no such row.
nlohmann::json load_message(database::Connection& connection, std::string_view chat_id, std::string_view id);

// The records of a step written as the answer stores them ({"parts", "thoughts", "textBoundaries"}).
database::StepRecords step_records(const nlohmann::json& stored);

} // namespace morvane::storage_test
