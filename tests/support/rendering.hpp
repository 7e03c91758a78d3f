#pragma once

// Cases of tool results rendered for the model: a tool's name, its result (the record its arm answers, or JSON text
// for a value that really is JSON) and the text the model reads, checked through a tool table the way the agent road
// renders (the name looked up once, then the rendering of the tool found).

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tools/tool_table.hpp"
#include "tools/tool_value.hpp"
#include "json/parse.hpp"

namespace morvane::test_support {

inline constexpr std::nullopt_t unchanged = std::nullopt;

struct RenderCase {
  // A result that is the record (or text, or list) the tool's arm answers.
  RenderCase(const char* name, std::string tool, commands::tool_executor::ToolValue result,
             std::optional<std::string> text)
      : name(name), tool(std::move(tool)), record(std::move(result)), text(std::move(text)) {}
  // A result given as JSON text: the value of a row whose value is JSON, or a value that is not what the row's arm
  // answers, which its renderer leaves to the shared rules.
  RenderCase(const char* name, std::string tool, std::string json_text, std::optional<std::string> text)
      : name(name), tool(std::move(tool)), json_text(std::move(json_text)), text(std::move(text)) {}

  const char* name;
  std::string tool;
  std::optional<commands::tool_executor::ToolValue> record;
  std::string json_text;
  // The rendered text, or `unchanged` when the result's JSON itself comes back.
  std::optional<std::string> text;
};

inline void PrintTo(const RenderCase& c, std::ostream* os) {
  *os << c.name;
}

// The value tree of `text`; a text that does not parse fails the test and gives null.
inline nlohmann::json parsed(const std::string& text) {
  auto value = morvane::json::parse(text);
  if (!value)
    ADD_FAILURE() << value.error().message << " in " << text;
  return value ? *value : nlohmann::json();
}

inline std::string repeat(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i)
    text += piece;
  return text;
}

// The rows the given family functions add, built once per test program.
template <auto... add_rows> const commands::tool_executor::ToolTable& family_table() {
  static const commands::tool_executor::ToolTable table = [] {
    commands::tool_executor::ToolTable built;
    (add_rows(built), ...);
    return built;
  }();
  return table;
}

// `result` rendered for the tool `name` of `table`.
inline nlohmann::json render(const commands::tool_executor::ToolTable& table, std::string_view name,
                             const commands::tool_executor::ToolValue& result) {
  return table.lookup(name).rendering.render(result);
}

inline void expect_rendered(const commands::tool_executor::ToolTable& table, const RenderCase& c) {
  const commands::tool_executor::ToolValue result =
      c.record ? *c.record : commands::tool_executor::ToolValue(parsed(c.json_text));
  const nlohmann::json shown = render(table, c.tool, result);
  if (c.text) {
    ASSERT_TRUE(shown.is_string()) << shown.dump();
    EXPECT_EQ(shown.get<std::string>(), *c.text);
  } else {
    EXPECT_EQ(shown, result.to_json()) << shown.dump();
  }
}

} // namespace morvane::test_support
