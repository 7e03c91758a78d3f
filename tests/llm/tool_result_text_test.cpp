// Tool results as text: the display text beside a result and the window text of an MCP result.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "llm/tool_result_text.hpp"

namespace {

using namespace morvane::commands::agent::orchestrator;
using nlohmann::json;

TEST(ToolResultText, DisplayText) {
  // The rows pin which field wins. A string under "error" becomes an error line, but the number 5
  // there does not count and the whole value prints as indented JSON. Only a boolean true in
  // "isError" marks a failure. A content list that renders to nothing, such as a lone video block,
  // gives way to "result"; numeric content and result are passed over, so "output" supplies "o".
  const std::vector<std::pair<const char*, std::string>> cases = {
      {R"("plain")", "plain"},
      {R"({"error": "denied"})", "Error: denied"},
      {R"({"error": 5})", "{\n  \"error\": 5\n}"},
      {R"({"isError": true})", "[MCP ERROR]"},
      {R"({"isError": true, "content": []})", "[MCP ERROR]"},
      {R"({"isError": true, "content": [{"type": "text", "text": "boom"}]})", "[MCP ERROR] boom"},
      {R"({"isError": "yes", "content": "x"})", "x"},
      {R"({"note": "done"})", "done"},
      {R"({"content": [{"type": "text", "text": "a"}, {"type": "image"}, {"type": "video"}], "meta": 1})",
       "a\n[Image: mime=unknown]"},
      {R"({"content": [{"type": "video"}], "result": "r"})", "r"},
      {R"({"content": 3, "result": 4, "output": "o"})", "o"},
      {R"({"a": 1})", "{\n  \"a\": 1\n}"},
      {"42", "42"},
      {"null", "null"},
      {"[1, 2.5]", "[\n  1,\n  2.5\n]"},
  };
  for (const auto& [result, text] : cases)
    EXPECT_EQ(unwrap_tool_result(json::parse(result)), text) << result;
}

TEST(ToolResultText, FlattenedBlocks) {
  // An empty optional means no block gave any text, which covers input that is not an array.
  // Unsupported or untyped blocks, and text blocks whose text is not a string, are skipped without
  // leaving an empty line. Object data prints with sorted keys, because nlohmann::json keeps
  // objects in an ordered map.
  const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
      {R"([])", std::nullopt},
      {R"({"type": "text"})", std::nullopt},
      {R"([{"type": "video"}, {"text": "no type"}, 7])", std::nullopt},
      {R"([{"type": "text", "text": "a"}, {"type": "image"}, {"type": "video"}])", "a\n[Image: mime=unknown]"},
      {R"([{"type": "audio", "mimeType": "audio/wav"}, {"type": "text", "text": 3}])", "[Audio: mime=audio/wav]"},
      {R"([{"type": "resource", "blob": null}, {"type": "resource", "text": "t"}])",
       "[Resource: blob]\n[Resource: text]"},
      {R"([{"type": "resource_link", "data": "s"}, {"type": "resource_link"}, {"type": "resource_link", "data": {"b": 1, "a": [2]}}])",
       "[Resource Link: \"s\"]\n[Resource Link: ]\n[Resource Link: {\"a\":[2],\"b\":1}]"},
  };
  for (const auto& [content, text] : cases)
    EXPECT_EQ(flatten_tool_content(json::parse(content)), text) << content;
}

TEST(ToolResultText, WindowTextOfMcpResults) {
  // Here an unsupported block is named rather than dropped, with an empty name if its type is not
  // a string. Sizes count the data string as it stands, so "abcd" is 4 bytes; data that is not a
  // string counts as 0.
  const std::vector<std::pair<const char*, std::optional<std::string>>> blocks = {
      {R"({"type": "image", "mimeType": "image/png", "data": "abcd"})", "[Image: mime=image/png, 4 bytes]"},
      {R"({"type": "audio", "data": 5})", "[Audio: mime=unknown, 0 bytes]"},
      {R"({"type": "text"})", std::nullopt},
      {R"({"type": "resource", "text": "body"})", "body"},
      {R"({"type": "resource_link", "data": [1]})", "[Resource Link: [1]]"},
      {R"({"type": "widget"})", "[Unknown content type: widget]"},
      {R"({"type": 1})", "[Unknown content type: ]"},
      {"7", "[Unknown content type: ]"},
  };
  for (const auto& [block, text] : blocks)
    EXPECT_EQ(render_content_block(json::parse(block)), text) << block;

  // The space after the marker stays even without content, unlike in the display text.
  EXPECT_EQ(extract_mcp_tool_result_text(json::parse(R"({"isError": true})")), "[MCP ERROR] ");
  EXPECT_EQ(extract_mcp_tool_result_text(json("plain")), "");
  // The second text block has no text and adds no line, so one newline joins the two that remain.
  EXPECT_EQ(
      extract_mcp_tool_result_text(json::parse(
          R"({"isError": false, "content": [{"type": "text", "text": "a"}, {"type": "text"}, {"type": "image", "data": "xy"}]})")),
      "a\n[Image: mime=unknown, 2 bytes]");
  EXPECT_EQ(
      extract_mcp_tool_result_text(json::parse(R"({"isError": true, "content": [{"type": "text", "text": "bad"}]})")),
      "[MCP ERROR] bad");
}

} // namespace
