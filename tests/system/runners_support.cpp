/*
 * Points the data folder at a temporary directory, creates the database there, and gives the tests
 * helpers that each fetch a connection through the database layer. The environment variable has to
 * be set before initialization, and the folder object lives as long as the environment, so the
 * directory outlasts the tests.
 */
#include "runners_support.hpp"

#include <cstdlib>
#include <memory>

#include <gtest/gtest.h>

#include "storage/database.hpp"
#include "support/temp_folder.hpp"

namespace morvane::runners_test {

namespace {

class DatabaseEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    folder_ = std::make_unique<test_support::TempFolder>("morvane-runners");
    ::setenv("XDG_DATA_HOME", folder_->path().c_str(), 1);
    auto ready = database::initialize_database();
    ASSERT_TRUE(ready.has_value()) << ready.error().message;
  }

private:
  std::unique_ptr<test_support::TempFolder> folder_;
};

// Initializing this constant registers the environment before the tests run; GoogleTest then owns
// the object and deletes it.
[[maybe_unused]] const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new DatabaseEnvironment);

} // namespace

std::filesystem::path app_db() {
  auto path = database::get_db_path();
  EXPECT_TRUE(path.has_value());
  // A failed lookup is recorded as a test failure and yields an empty path.
  return path ? *path : std::filesystem::path();
}

void run_sql(const std::string& sql) {
  auto connection = database::get_connection();
  ASSERT_TRUE(connection.has_value()) << connection.error().message;
  auto done = (*connection)->execute_batch(sql.c_str());
  ASSERT_TRUE(done.has_value()) << done.error().message << " in " << sql;
}

void clear_runner_tables() {
  run_sql("DELETE FROM agent_memory; DELETE FROM saved_python;");
}

std::int64_t query_int(const std::string& sql) {
  auto connection = database::get_connection();
  EXPECT_TRUE(connection.has_value());
  auto statement = (*connection)->prepare(sql);
  EXPECT_TRUE(statement.has_value()) << statement.error().message;
  auto row = statement->step();
  EXPECT_TRUE(row.has_value() && *row) << sql;
  return statement->int64(0);
}

} // namespace morvane::runners_test
