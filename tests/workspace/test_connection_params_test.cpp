// The argument of `test_ssh_connection`.

#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "workspace/test_connection_params.hpp"
#include "json/parse.hpp"
#include "json/read.hpp"

namespace {

using morvane::commands::ssh_discovery::TestConnectionParams;

// Gives the error message of reading `text` as the parameters, or an empty string when the record
// is accepted. `EXPECT_TRUE` doesn't stop the helper, so text that fails to parse is replaced by a
// null value and `*value` is never taken from an empty result.
std::string failure(std::string_view text) {
  auto value = morvane::json::parse(text);
  EXPECT_TRUE(value.has_value()) << text;
  auto record = morvane::json::read_value<TestConnectionParams>(value ? *value : nlohmann::json());
  return record ? "" : record.error().message;
}

TEST(TestConnectionParams, PortIsAnUnsigned16BitInteger) {
  struct Case {
    const char* input;
    const char* failure;
  };
  // 65535 is the largest u16, with 65536 and -1 just outside the range. 22.0 is refused although
  // it is whole, because its JSON type is floating point. The last case passes with the number 7
  // because `identity_file` isn't taken for the text field `identityFile`.
  const Case cases[] = {
      {R"({"host":"h","port":22,"user":"u"})", ""},
      {R"({"host":"h","port":65535,"user":"u","authMethod":"key","identityFile":""})", ""},
      {R"({"host":"h","port":65536,"user":"u"})", "invalid value: integer `65536`, expected u16"},
      {R"({"host":"h","port":-1,"user":"u"})", "invalid value: integer `-1`, expected u16"},
      {R"({"host":"h","port":"22","user":"u"})", "invalid type: string \"22\", expected u16"},
      {R"({"host":"h","port":22.0,"user":"u"})", "invalid type: floating point `22.0`, expected u16"},
      {R"({"host":"h"})", "missing field `port`"},
      {R"({"host":"h","port":22,"user":"u","identity_file":7})", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(failure(c.input), c.failure) << c.input;
}

TEST(TestConnectionParams, OptionalTextsStayAbsentOrAsGiven) {
  // A null `authMethod` reads as absent, and the `~` of the path is kept unexpanded.
  auto value = morvane::json::parse(R"({"host":"10.0.0.2","port":2222,"user":"dev","authMethod":null,
                                        "identityFile":"~/.ssh/id_ed25519"})");
  ASSERT_TRUE(value.has_value());
  auto params = morvane::json::read_value<TestConnectionParams>(*value);
  ASSERT_TRUE(params.has_value()) << params.error().message;
  EXPECT_EQ(params->port, 2222);
  EXPECT_FALSE(params->auth_method.has_value());
  EXPECT_EQ(params->identity_file, "~/.ssh/id_ed25519");
}

} // namespace
