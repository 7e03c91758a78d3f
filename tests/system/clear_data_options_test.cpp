// The argument `options` of `clear_selected_data`: every flag must be stated.

#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "system/clear_data_options.hpp"
#include "json/parse.hpp"
#include "json/read.hpp"

namespace {

using morvane::commands::system::ClearDataOptions;

// Gives the reader's error message for a JSON text, or an empty string when the record is
// accepted. Text that does not parse is reported as a test failure and then read as null, so the
// empty result is not dereferenced.
std::string failure(std::string_view text) {
  auto value = morvane::json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  auto record = morvane::json::read_value<ClearDataOptions>(value ? *value : nlohmann::json());
  return record ? "" : record.error().message;
}

TEST(ClearDataOptions, EveryFlagIsRequiredAndABoolean) {
  struct Case {
    const char* input;
    const char* failure;
  };
  // The first input lacks five flags and the error names deleteCredentials, the first one missing.
  // An explicit null is a type error rather than an absent field, and the number 1 does not pass
  // for true. The last input is accepted: its extra delete_database key is ignored, even with a
  // string as its value.
  const Case cases[] = {
      {R"({"deleteDatabase":true})", "missing field `deleteCredentials`"},
      {R"({"deleteDatabase":true,"deleteCredentials":false,"deleteMcpServers":false,"deleteWorkspaceProfiles":false,
           "deletePreferences":false,"restart":null})",
       "invalid type: null, expected a boolean"},
      {R"({"deleteDatabase":1,"deleteCredentials":false,"deleteMcpServers":false,"deleteWorkspaceProfiles":false,
           "deletePreferences":false,"restart":true})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"deleteDatabase":true,"deleteCredentials":false,"deleteMcpServers":true,"deleteWorkspaceProfiles":false,
           "deletePreferences":false,"restart":true,"delete_database":"x"})",
       ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(failure(c.input), c.failure) << c.input;
}

// The values alternate between true and false, so two neighbouring flags read into each other's
// fields would be noticed.
TEST(ClearDataOptions, ReadsEachFlagIntoItsOwnField) {
  auto value = morvane::json::parse(
      R"({"deleteDatabase":true,"deleteCredentials":false,"deleteMcpServers":true,"deleteWorkspaceProfiles":false,
          "deletePreferences":true,"restart":false})");
  ASSERT_TRUE(value.has_value());
  auto options = morvane::json::read_value<ClearDataOptions>(*value);
  ASSERT_TRUE(options.has_value()) << options.error().message;
  EXPECT_TRUE(options->delete_database);
  EXPECT_FALSE(options->delete_credentials);
  EXPECT_TRUE(options->delete_mcp_servers);
  EXPECT_FALSE(options->delete_workspace_profiles);
  EXPECT_TRUE(options->delete_preferences);
  EXPECT_FALSE(options->restart);
}

} // namespace
