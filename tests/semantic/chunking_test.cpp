// Chunking and the text test: the documented examples, exact-limit sums, and cuts that would fall inside a
// multi-byte character.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/utf8.hpp"
#include "semantic/embeddings.hpp"
#include "support/files.hpp"
#include "support/temp_folder.hpp"

namespace morvane::embeddings {
namespace {

struct ChunkCase {
  const char* name;
  std::string text;
  std::size_t max_size;
  std::size_t overlap;
  std::vector<std::string> chunks;
};

class Chunking : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(Chunking, GivesTheChunks) {
  const auto& c = GetParam();
  EXPECT_EQ(chunk_text(c.text, c.max_size, c.overlap), c.chunks);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Chunking,
    ::testing::Values(
        ChunkCase{"Empty", "", 4000, 200, {}}, ChunkCase{"WhiteSpaceOnly", "  \n\n\t\n\n \u00a0 \n", 4000, 200, {}},
        ChunkCase{"TwoParagraphs", "a\n\nb", 4000, 200, {"a\n\nb"}},
        ChunkCase{"ParagraphsWithOverlap", "aaaa\n\nbbbb\n\ncccc", 10, 3, {"aaaa\n\nbbbb", "b\n\n\ncccc"}},
        ChunkCase{"LongLineCut", "abcdefghijklmnopqrstuvwxy", 10, 3, {"abcdefghij", "hij\nklmnop", "nop\nqrstuvwxy"}},
        ChunkCase{"Lines", "line1\nline2\nline3", 8, 2, {"line1", "1\n\nline2", "2\n\nline3"}},
        ChunkCase{"CarriageReturnsDropped", "line1\r\nline2\r\nline3", 8, 2, {"line1", "1\n\nline2", "2\n\nline3"}},
        // Six plus four is exactly the limit: 'bbbb' still joins the first chunk.
        ChunkCase{"SumEqualToLimitStays", "aaaa\n\nbbbb", 10, 3, {"aaaa\n\nbbbb"}},
        // Each "é" is two bytes: the second piece's end at 7 bytes of room would split a character, so it takes 6;
        // both overlap starts fall inside a character and move forward to the next boundary (one "é" carried).
        ChunkCase{
            "MultiByteCuts",
            "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9",
            10,
            3,
            {"\u00e9\u00e9\u00e9\u00e9\u00e9", "\u00e9\n\u00e9\u00e9\u00e9", "\u00e9\n\u00e9\u00e9\u00e9\u00e9"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChunkingText, NoInputMakesAChunkCutInsideACharacter) {
  // Four-byte characters with every alignment against the sizes the indexer uses, and a worst case for the
  // overlap: a long line of multi-byte characters after an ASCII byte.
  for (std::size_t shift = 0; shift < 4; ++shift) {
    std::string text(shift, 'x');
    for (int i = 0; i < 3000; ++i)
      text += "\U0001F600";
    for (std::size_t size : {4000u, 3000u, 2000u, 1000u}) {
      const auto chunks = chunk_text(text, size, 200);
      ASSERT_FALSE(chunks.empty());
      for (const auto& chunk : chunks) {
        EXPECT_TRUE(utf8_valid(chunk)) << "shift " << shift << " size " << size;
        EXPECT_LE(chunk.size(), size + 201);
      }
    }
  }
}

TEST(TextTest, CountsNulBytesInTheFirstRead) {
  test_support::TempFolder folder{"morvane-text-test"};
  struct Case {
    const char* name;
    std::string bytes;
    bool text;
  };
  std::string late(1024, 'a');
  late += std::string(5, '\0');
  const std::vector<Case> cases = {{"empty", "", true},
                                   {"two", std::string("a\0b\0c", 5), true},
                                   {"three", std::string("a\0b\0c\0", 6), false},
                                   {"late", late, true}};
  for (const auto& c : cases) {
    const auto path = folder.path() / c.name;
    test_support::write_file(path, c.bytes);
    EXPECT_EQ(is_text_file(path.string()), c.text) << c.name;
  }
  EXPECT_FALSE(is_text_file((folder.path() / "missing").string()));
}

} // namespace
} // namespace morvane::embeddings
