#pragma once

// Reading records from JSON text in tests: a text that should read but does not fails the test where it is used.

#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/read.hpp"

namespace morvane::test_support {

// The value tree of `text`; a text that does not parse fails the test and gives null.
nlohmann::json tree(std::string_view text);

// The record read from the value tree of `text`; a failure fails the test and gives a default record.
template <class T> T read_record(std::string_view text) {
  auto record = json::read_value<T>(tree(text));
  EXPECT_TRUE(record.has_value()) << text << ": " << record.error().message;
  return record ? *record : T{};
}

// The failure text of reading the value tree of `text`, or "" when the record reads.
template <class T> std::string record_failure(std::string_view text) {
  auto record = json::read_value<T>(tree(text));
  return record ? "" : record.error().message;
}

// One case of a table of argument texts: the reader (`record_failure<T>` or one of its kind), the text, and the
// failure text it must give ("" when the arguments read). Printed by its name.
struct RecordCase {
  const char* name;
  std::string (*read)(std::string_view);
  const char* args;
  const char* failure;
};

inline void PrintTo(const RecordCase& c, std::ostream* os) {
  *os << c.name;
}

} // namespace morvane::test_support
