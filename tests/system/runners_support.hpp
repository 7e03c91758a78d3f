#pragma once

// The application database of the runner tests: one app.db in a temporary data folder for the whole test program,
// made before the first test. A test that stores rows starts from empty tables.

#include <cstdint>
#include <filesystem>
#include <string>

namespace morvane::runners_test {

// The data folder's app.db.
std::filesystem::path app_db();

// Empties `agent_memory` and `saved_python`.
void clear_runner_tables();

// Runs fixed SQL on a pooled connection; fails the calling test on an error.
void run_sql(const std::string& sql);

// The single integer or text a query answers through the pool.
std::int64_t query_int(const std::string& sql);

} // namespace morvane::runners_test
