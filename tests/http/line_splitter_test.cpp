/*
 * Feeds text to LineSplitter in chunks and checks which lines come out and what unterminated tail
 * is left. Each table row runs through two splitters, one returning a chunk's lines together and
 * one handing them to a callback, and both must match the row. The call to finish follows the last
 * chunk, because it takes the pending text and resets the splitter.
 */
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "http/line_splitter.hpp"

using morvane::http::LineSplitter;

namespace {

struct SplitCase {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<std::string> lines;
  // Text after the last line feed; nullopt, not an empty string, when nothing is pending.
  std::optional<std::string> tail;
};

void PrintTo(const SplitCase& c, std::ostream* os) {
  *os << c.name;
}

class LineSplitterTable : public ::testing::TestWithParam<SplitCase> {};

TEST_P(LineSplitterTable, SplitsAtLineFeedsOnly) {
  const auto& param = GetParam();
  LineSplitter splitter;
  std::vector<std::string> lines;
  for (const auto& chunk : param.chunks) {
    for (auto& line : splitter.push(chunk))
      lines.push_back(std::move(line));
  }
  EXPECT_EQ(lines, param.lines);
  EXPECT_EQ(splitter.finish(), param.tail);
  // Once finished, the splitter starts afresh.
  EXPECT_EQ(splitter.push("again\n"), std::vector<std::string>{"again"});
  EXPECT_EQ(splitter.finish(), std::nullopt);

  // Handed out one view at a time, the lines are the same.
  LineSplitter viewed;
  std::vector<std::string> seen;
  // The callback always answers true, so push_each must return true even for a chunk that
  // completes no line.
  for (const auto& chunk : param.chunks)
    EXPECT_TRUE(viewed.push_each(chunk, [&seen](std::string_view line) {
      seen.emplace_back(line);
      return true;
    }));
  EXPECT_EQ(seen, param.lines);
  EXPECT_EQ(viewed.finish(), param.tail);
}

// A reader that stops at a line hears no later line of that chunk, and what was pending goes with the rest.
TEST(LineSplitter, StoppingDropsTheRestOfTheChunk) {
  LineSplitter splitter;
  std::vector<std::string> seen;
  const auto stop_at_end = [&seen](std::string_view line) {
    seen.emplace_back(line);
    return line != "end";
  };
  // Without a line feed nothing reaches the callback; "da" waits and joins "ta: x" from the next
  // chunk.
  EXPECT_TRUE(splitter.push_each("da", stop_at_end));
  EXPECT_FALSE(splitter.push_each("ta: x\nend\nlater\nrest", stop_at_end));
  EXPECT_EQ(seen, (std::vector<std::string>{"data: x", "end"}));
  // Had "rest" been kept after the stop, it would come out here as the tail.
  EXPECT_EQ(splitter.finish(), std::nullopt);
}

// The names become part of the test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, LineSplitterTable,
    ::testing::Values(
        SplitCase{"crlf_keeps_carriage_returns", {"data: a\r\n\r\ndata: b\r\n"}, {"data: a\r", "\r", "data: b\r"}, {}},
        SplitCase{"line_across_chunks", {"da", "ta: x\n\nda", "ta: y"}, {"data: x", ""}, "data: y"},
        SplitCase{"two_byte_char_split", {"caf\xC3", "\xA9\n"}, {"caf\xC3\xA9"}, {}},
        SplitCase{"four_byte_char_split_in_three", {"\xF0\x9F", "\x98", "\x80 ok\n"}, {"\xF0\x9F\x98\x80 ok"}, {}},
        SplitCase{"empty_lines", {"\n\n", "\n"}, {"", "", ""}, {}},
        SplitCase{"no_trimming", {"  spaced \t\n"}, {"  spaced \t"}, {}},
        SplitCase{"tail_at_end", {"first\nrest without end"}, {"first"}, "rest without end"},
        SplitCase{"lone_carriage_return_is_a_tail", {"x\n\r"}, {"x"}, "\r"},
        SplitCase{"invalid_utf8_kept", {"\xFF\xFE", "\xC3\n"}, {"\xFF\xFE\xC3"}, {}},
        SplitCase{"empty_chunks_change_nothing", {"", "a", "", "\n", ""}, {"a"}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
