// The file and web tools' results as the model reads them, each tool reached by its name through the family's rows.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "files/tool_rows.hpp"
#include "support/rendering.hpp"
#include "tools/tool_table.hpp"

namespace {

using Case = morvane::test_support::RenderCase;
using morvane::commands::tool_executor::ToolTable;
using morvane::test_support::parsed;
using morvane::test_support::render;
using morvane::test_support::repeat;
using morvane::test_support::unchanged;
using nlohmann::json;

// The rows of the file family.
const ToolTable& family_tools() {
  return morvane::test_support::family_table<&morvane::files::add_tools, &morvane::files::add_file_tools>();
}

class Render : public ::testing::TestWithParam<Case> {};

TEST_P(Render, GivesTextOrTheResultUnchanged) {
  morvane::test_support::expect_rendered(family_tools(), GetParam());
}

// File and web tools.
const Case file_cases[] = {
    {"save_as_saved", "save_as", R"({"filename":"a.txt","path":"/tmp/a.txt","size":2048,"status":"success"})",
     "✓ Saved 'a.txt'\n  Path: /tmp/a.txt\n  Size: 2 KB"},
    {"save_as_empty_filename", "save_as", R"({"filename":"","path":"/tmp/a","size":2048,"status":"Success"})",
     "✓ Saved\n  Path: /tmp/a\n  Size: 2 KB"},
    {"save_as_negative_size", "save_as", R"({"size":-5,"status":"success"})", "✓ Saved"},
    {"save_as_fractional_size", "save_as", R"({"size":1.5,"status":"success"})", "✓ Saved"},
    {"save_as_zero_size", "save_as", R"({"size":0,"status":"success"})", "✓ Saved\n  Size: 0 B"},
    {"save_as_cancel", "save_as", R"({"path":null,"status":"Cancel"})", "Save cancelled by user."},
    {"save_as_cancelled", "save_as", R"({"message":"x","status":"cancelled"})", "Save cancelled by user."},
    {"save_as_other_case_with_message", "save_as", R"({"message":"denied","status":"CANCELLED"})", "✗ denied"},
    {"save_as_other_case_declines", "save_as", R"({"path":"/a","status":"CANCELLED"})", unchanged},
    {"youtube_empty", "search_youtube", "[]", "No videos found."},
    {"youtube", "search_youtube",
     R"([{"authorName":"Ann","title":"One","url":"https://v.example/1","videoId":"x"},)"
     R"({"author_name":"Bob","title":"Two","url":"","video_id":"abc"},{"title":"Three"},7])",
     "YouTube results (4):\n1. One — Ann\n   https://v.example/1\n2. Two — Bob\n"
     "   https://www.youtube.com/watch?v=abc\n3. Three — ?\n4. ? — ?"},
};
INSTANTIATE_TEST_SUITE_P(Files, Render, ::testing::ValuesIn(file_cases));

} // namespace
