#pragma once

// The database file app.db and the process-wide connection pool.
//
// Start-up calls `initialize_database` once, before anything reads or writes the database. Every other user
// takes a connection with `get_connection`, keeps it for as long as its work needs (a whole command, across its
// transaction) and gives it back by dropping it:
//
//   auto connection = MORVANE_TRY(database::get_connection(token));
//   auto transaction = MORVANE_TRY(database::Transaction::begin(*connection));
//   ...
//   MORVANE_TRY(transaction.commit());
//

#include <filesystem>
#include <string_view>

#include "core/cancellation.hpp"
#include "core/error.hpp"
#include "storage/pool.hpp"
#include "storage/sqlite.hpp"

namespace morvane::database {

// The name of the database file in the data folder.
inline constexpr std::string_view kDatabaseFileName = "app.db";

// The path of app.db: directly in the data folder (paths::data_folder()), which is created (0700, with its
// parents) when missing. Fails with "failed to get app data dir: {}" or "failed to create app data dir: {}".
Result<std::filesystem::path> get_db_path();

// Readies `file` for use, on a connection of its own that it closes before returning: makes the file (mode
// 0600) when missing, turns on write-ahead logging with synchronous=NORMAL, resets an older layout (after
// backing the file up beside itself as "<file>.before-reset-<unix ms>"), and creates every missing table and
// index. Registers the sqlite-vec module first. Runs in no transaction; the first failure ends it.
Result<void> initialize_database_file(const std::filesystem::path& file);

// Start-up: `get_db_path`, what `initialize_database_file` does, then what `init_pool` does, with the connection
// that readied the file kept open as the pool's first. A full disk does not end it: the pool still opens, so stored
// data can be read. Safe to call again; a pool installed earlier stays in use.
Result<void> initialize_database(const CancellationToken& token = never_cancelled());

// Builds the process-wide pool over `get_db_path()` and installs it, unless one is installed already.
// A pool that does not fill within 30 seconds fails with the pool's timeout text and is not installed.
Result<void> init_pool(const CancellationToken& token = never_cancelled());

// A connection from the process-wide pool, building the pool first when none is installed yet. Waits up to
// 30 seconds for a free connection (then fails with "timed out waiting for connection"); throws Cancelled
// when `token` is cancelled meanwhile.
Result<PooledConnection> get_connection(const CancellationToken& token = never_cancelled());

// The installed process-wide pool, or null before the first successful `init_pool`.
Pool* installed_pool() noexcept;

// True when `table` has a column named exactly `column`; false otherwise and when the table cannot be read.
bool has_column(Connection& connection, std::string_view table, std::string_view column);

} // namespace morvane::database
