// Lenient argument records: every kind of value a model may send in place of the one expected reads as absent, and
// nothing is ever refused.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tools/lenient_args.hpp"

namespace {

using morvane::commands::tool_executor::read_lenient;
using nlohmann::json;

struct Sample {
  std::string text;
  std::optional<std::string> named;
  bool flag = false;
  std::optional<std::uint32_t> count;
  std::optional<double> seconds;
  std::vector<std::string> list;
  std::map<std::string, std::string> map;
  std::string fallback = "initial";

  friend bool operator==(const Sample&, const Sample&) = default;
  static constexpr std::string_view json_name = "Sample";
  static constexpr bool json_lenient = true;
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("text", &Sample::text),
                      field("named", &Sample::named).alias("otherName"),
                      field("flag", &Sample::flag),
                      field("count", &Sample::count),
                      field("seconds", &Sample::seconds),
                      field("list", &Sample::list),
                      field("map", &Sample::map),
                      field("fallback", &Sample::fallback).defaulted(std::string("given default"))};
  }
};

Sample with(void (*change)(Sample&)) {
  Sample sample;
  sample.fallback = "given default";
  change(sample);
  return sample;
}

TEST(LenientArgs, ValuesOfAnotherKindReadAsAbsent) {
  const Sample nothing = with([](Sample&) {});
  const struct {
    json args;
    Sample expected;
  } cases[] = {
      // Arguments that are no object are none, a text holding an object too.
      {json(nullptr), nothing},
      {json("{\"text\": \"a\"}"), nothing},
      {json::array({"a", true}), nothing},
      {json::object(), nothing},
      {{{"text", 5}, {"flag", "true"}, {"count", "3"}, {"seconds", "1"}, {"list", "a"}, {"map", {"a"}}}, nothing},
      {{{"text", "t"}, {"flag", true}, {"count", 7}, {"seconds", 2}}, with([](Sample& s) {
         s.text = "t";
         s.flag = true;
         s.count = 7;
         s.seconds = 2;
       })},
      // Whole numbers only, not negative, within the member's range; any number for a floating member.
      {{{"count", -1}, {"seconds", -1.5}}, with([](Sample& s) { s.seconds = -1.5; })},
      {{{"count", 1.0}}, nothing},
      {{{"count", 4294967296ull}}, nothing},
      {{{"count", 4294967295ull}}, with([](Sample& s) { s.count = 4294967295u; })},
      // The alias only when the name itself is absent.
      {{{"otherName", "o"}}, with([](Sample& s) { s.named = "o"; })},
      {{{"named", "n"}, {"otherName", "o"}}, with([](Sample& s) { s.named = "n"; })},
      {{{"named", 3}, {"otherName", "o"}}, nothing},
      // Lists and maps keep the elements of their kind.
      {{{"list", {"a", 1, nullptr, "b"}}, {"map", {{"x", "1"}, {"y", 2}}}}, with([](Sample& s) {
         s.list = {"a", "b"};
         s.map = {{"x", "1"}};
       })},
      {{{"fallback", false}}, nothing},
      {{{"fallback", "set"}}, with([](Sample& s) { s.fallback = "set"; })},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_lenient<Sample>(c.args), c.expected) << c.args.dump();
}

} // namespace
