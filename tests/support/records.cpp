/*
 * Parses JSON text into a value tree for tests.
 */
#include "support/records.hpp"

#include "json/parse.hpp"

namespace morvane::test_support {

nlohmann::json tree(std::string_view text) {
  auto value = json::parse(text);
  // EXPECT does not return, so a failed parse still needs the null below.
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : nlohmann::json();
}

} // namespace morvane::test_support
