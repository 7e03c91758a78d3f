// The file and web tools' results as the model reads them, each tool reached by its name through the family's rows.
// The family has no renderer of its own: its tools answer the text the model reads, and the weather record and the
// icon search's object reach the model as their JSON.

#include <string>

#include <gtest/gtest.h>

#include "files/tool_rows.hpp"
#include "files/weather.hpp"
#include "support/rendering.hpp"
#include "tools/tool_table.hpp"
#include "tools/tool_value.hpp"

namespace {

using Case = morvane::test_support::RenderCase;
using morvane::commands::tool_executor::ToolTable;
using morvane::commands::tool_executor::ToolValue;
using morvane::commands::weather::WeatherData;
using morvane::test_support::unchanged;

// The rows of the file family.
const ToolTable& family_tools() {
  return morvane::test_support::family_table<&morvane::files::add_tools>();
}

class Render : public ::testing::TestWithParam<Case> {};

TEST_P(Render, GivesTextOrTheResultUnchanged) {
  morvane::test_support::expect_rendered(family_tools(), GetParam());
}

constexpr const char* kSaved =
    R"({"message":"File saved successfully to: /tmp/a.txt","path":"/tmp/a.txt","size":"2.00 KB","status":"success"})";
constexpr const char* kVideos =
    R"([{"author_name":"Ann","title":"One","video_id":"abcdefghijk","url":"https://v.example/watch?v=abcdefghijk"}])";

// File and web tools.
const Case file_cases[] = {
    {"read_file_text_as_it_is", "read_file", ToolValue(std::string("  1 | a  \n")), "  1 | a  \n"},
    // save_as and the video search answer JSON texts, which the model reads as they are.
    {"save_as_text", "save_as", ToolValue(std::string(kSaved)), kSaved},
    {"youtube_text", "search_youtube", ToolValue(std::string(kVideos)), kVideos},
    {"weather_record_as_json", "get_weather",
     ToolValue(WeatherData{.temperature = 21.5, .condition = "Clear", .humidity = 40, .location = "Oslo"}), unchanged},
    {"icon_search_object_as_json", "search_lucide_icon_v1", R"({"icons":["house"],"returned":1,"total":1})", unchanged},
};
INSTANTIATE_TEST_SUITE_P(Files, Render, ::testing::ValuesIn(file_cases));

} // namespace
