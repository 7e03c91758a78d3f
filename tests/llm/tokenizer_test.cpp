// The cl100k_base tokenizer against the pinned npm tiktoken: the same ids, id for id, on a corpus of prose, code,
// scripts, emoji, white space, contractions, special tokens, invalid UTF-8 and large generated texts; and the same
// Unicode classes as the reference's regular expression engine, code point by code point.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "llm/tokenizer.hpp"
#include "llm/tokenizer_tables.hpp"
#include "support/build_paths.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace cw = morvane::context_window;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint32_t> read_u32(const fs::path& path) {
  const std::string bytes = read_file(path);
  std::vector<std::uint32_t> values(bytes.size() / 4);
  for (std::size_t i = 0; i < values.size(); ++i)
    values[i] = std::uint32_t(std::uint8_t(bytes[4 * i])) | std::uint32_t(std::uint8_t(bytes[4 * i + 1])) << 8 |
                std::uint32_t(std::uint8_t(bytes[4 * i + 2])) << 16 |
                std::uint32_t(std::uint8_t(bytes[4 * i + 3])) << 24;
  return values;
}

std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
  return out;
}

std::string base64(const std::string& bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i + 2 < bytes.size(); i += 3) {
    const unsigned v = unsigned(std::uint8_t(bytes[i])) << 16 | unsigned(std::uint8_t(bytes[i + 1])) << 8 |
                       unsigned(std::uint8_t(bytes[i + 2]));
    for (int shift = 18; shift >= 0; shift -= 6)
      out += kDigits[(v >> shift) & 63];
  }
  return out;
}

// Large and systematic cases are made here so the fixtures stay small.
std::map<std::string, std::string> generated_cases() {
  std::map<std::string, std::string> cases;
  std::mt19937 random(20240611);
  auto random_bytes = [&](std::size_t n) {
    std::string s(n, '\0');
    for (auto& c : s)
      c = char(random() & 0xff);
    return s;
  };
  auto pick = [&](std::string_view alphabet, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i)
      s += alphabet[random() % alphabet.size()];
    return s;
  };

  cases["empty"] = "";
  cases["base64_1mb"] = base64(random_bytes(786432));

  std::string spaces;
  for (int n = 1; n <= 40; ++n)
    spaces += "a" + std::string(n, ' ') + "b" + std::string(n, ' ') + "1" + std::string(n, ' ') + "!" +
              std::string(n, '\t') + "\n";
  spaces += std::string(5000, ' ') + "tail" + std::string(3000, ' ');
  cases["space_runs"] = spaces;

  std::string whitespace_mix;
  const char* pieces[] = {" ", "\t", "\n", "\r", "\r\n", "\u00a0", "\u3000", "\u2028", "x", "1", "!", "\u0085"};
  for (int i = 0; i < 4000; ++i)
    whitespace_mix += pieces[random() % std::size(pieces)];
  cases["white_space_mix"] = whitespace_mix;

  cases["digits"] = pick("0123456789", 10000) + " " + pick("0123456789 .,-", 5000) + pick("0123456789abc", 3000);

  // Single pieces far longer than any token, so the merge runs on thousands of parts.
  cases["long_ascii_word"] = pick("abcdefghijklmnopqrstuvwxyz", 20000);
  cases["long_repeated_word"] = std::string(30000, 'a') + " " + std::string(9999, 'z');
  std::string repeated;
  for (const std::string_view unit :
       {"ab", "abc", "aab", "abba", "ing", "\u00e9t\u00e9", "\u4e00\u4e8c", "=-", "\U0001F642"}) {
    for (int i = 0; i < 3000; ++i)
      repeated += unit;
    repeated += ' ';
  }
  cases["long_repeated_patterns"] = repeated;
  std::string cjk;
  for (int i = 0; i < 5000; ++i)
    cjk += utf8(0x4E00 + random() % 2000);
  cases["long_cjk_run"] = cjk;
  std::string words;
  const std::string_view letters[] = {"a", "b", "e", "n", "r", "s", "t", "\u00e9", "\u00df", "\u044f", "\u3042"};
  while (words.size() < 200000) {
    for (std::size_t n = 2 + random() % 400; n > 0; --n)
      words += letters[random() % std::size(letters)];
    words += ' ';
  }
  cases["words_of_every_length"] = words;
  cases["long_punctuation"] = pick("!@#$%^&*()[]{};:,.<>/?|~`-_=+", 8000) + "\r\n\n\r";

  // Every code point, in small groups behind a rotating neighbour, so each meets letters, digits, spaces and marks.
  std::string all;
  const char* neighbours[] = {" ", "a", "1", "!", "\n", "'", "\u00e9"};
  for (char32_t c = 0, k = 0; c < 0x110000; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF)
      continue;
    all += utf8(c);
    if (++k % 5 == 0)
      all += neighbours[(k / 5) % std::size(neighbours)];
  }
  cases["every_code_point"] = all;

  // Ill-formed UTF-8: stray continuation bytes, truncated sequences (also at the very end), overlong forms,
  // surrogates, values above U+10FFFF and bytes that never occur.
  const char* invalid[] = {"\x80",
                           "\xbf\xbf",
                           "\xc3",
                           "\xc3(",
                           "\xe2\x82",
                           "\xe2\x82(",
                           "\xf0\x9f\x98",
                           "\xf0\x9f\x98"
                           "a",
                           "\xc0\xaf",
                           "\xc1\xbf",
                           "\xe0\x80\xaf",
                           "\xe0\x9f\xbf",
                           "\xed\xa0\x80",
                           "\xed\xbf\xbf",
                           "\xf4\x90\x80\x80",
                           "\xf5\x80\x80\x80",
                           "\xf8\x88\x80\x80\x80",
                           "\xfe",
                           "\xff",
                           "\xf0\x80\x80\x80"};
  std::string broken = "start ";
  for (const char* bad : invalid)
    broken += std::string("word") + bad + "word " + bad + " " + bad + "\u00e9 ";
  broken += "\xf0\x9f\x98";
  cases["invalid_utf8"] = broken;
  cases["random_bytes"] = random_bytes(65536);
  return cases;
}

// Each test asks the reference for what it needs, in a temporary folder: tiktoken's ids for the cases, or the
// members of its Unicode classes.
class TokenizerReference : public ::testing::Test {
protected:
  void SetUp() override {
    char pattern[] = "/tmp/morvane-tokenizer-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
  }

  void TearDown() override { fs::remove_all(folder_); }

  // Runs the reference script in the given mode; returns why it could not run, or nothing.
  std::string run_reference(const char* mode) {
    const fs::path root = fs::path(morvane::test_support::kTestFixtures).parent_path();
    const fs::path modules = root / "npm" / "node_modules";
    if (!fs::exists(modules / "tiktoken" / "package.json"))
      return "the reference tokenizer is missing (" + (modules / "tiktoken").string() +
             "): run scripts/setup, which installs the test packages of tests/npm";
    const std::string script = (root / "llm" / "tokenizer_reference.cjs").string();
    const std::string modules_arg = modules.string(), folder_arg = folder_.string();
    char* argv[] = {const_cast<char*>("node"),
                    const_cast<char*>(script.c_str()),
                    const_cast<char*>(mode),
                    const_cast<char*>(modules_arg.c_str()),
                    const_cast<char*>(folder_arg.c_str()),
                    nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, "node", nullptr, nullptr, argv, environ) != 0)
      return "cannot start node: run scripts/setup";
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      return std::string("the reference script failed in mode ") + mode;
    return {};
  }

  std::vector<bool> members(const std::string& name) {
    std::vector<bool> in(0x110000, false);
    for (const auto c : read_u32(folder_ / (name + ".cps")))
      in.at(c) = true;
    return in;
  }

  fs::path folder_;
};

TEST_F(TokenizerReference, IdsAndCountsEqualTiktoken) {
  std::map<std::string, std::string> cases;
  for (const auto& entry : fs::directory_iterator(fs::path(morvane::test_support::kTestFixtures) / "llm" / "tokenizer"))
    cases[entry.path().stem().string()] = read_file(entry.path());
  ASSERT_TRUE(cases.contains("prose")) << "fixtures not found";
  cases.merge(generated_cases());
  for (const auto& [name, text] : cases)
    std::ofstream(folder_ / (name + ".in"), std::ios::binary) << text;
  const std::string failure = run_reference("ids");
  ASSERT_TRUE(failure.empty()) << failure;

  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(fs::exists(folder_ / (name + ".ids")));
    const auto expected = read_u32(folder_ / (name + ".ids"));
    const auto ids = cw::encode(text);
    std::size_t same = 0;
    while (same < ids.size() && same < expected.size() && ids[same] == expected[same])
      ++same;
    if (same < ids.size() || same < expected.size()) {
      std::string ours, theirs;
      for (std::size_t i = same > 3 ? same - 3 : 0; i < same + 6; ++i) {
        if (i < ids.size())
          ours += std::to_string(ids[i]) + " ";
        if (i < expected.size())
          theirs += std::to_string(expected[i]) + " ";
      }
      ADD_FAILURE() << "first difference at token " << same << " of " << expected.size() << "\n  ours:     " << ours
                    << "\n  tiktoken: " << theirs;
    }
    EXPECT_EQ(cw::count_tokens(text), expected.size());
  }
}

TEST_F(TokenizerReference, CharacterClassesEqualTheReferenceRegexEngine) {
  namespace d = cw::detail;
  const std::string failure = run_reference("classes");
  ASSERT_TRUE(failure.empty()) << failure;
  const auto letters = members("letters"), numbers = members("numbers"), spaces = members("spaces");
  int reported = 0;
  for (char32_t c = 0; c < 0x110000; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF)
      continue;
    const d::CharClass expected = c == '\r' || c == '\n' ? d::kNewline
                                  : spaces[c]            ? d::kSpace
                                  : letters[c]           ? d::kLetter
                                  : numbers[c]           ? d::kNumber
                                                         : d::kOther;
    if (d::char_class(c) != expected && reported++ < 20)
      ADD_FAILURE() << "U+" << std::hex << std::uppercase << unsigned(c) << ": class " << int(d::char_class(c))
                    << ", the reference says " << int(expected);
  }
  EXPECT_EQ(reported, 0);
}

// Code points drawn from [first, first + span) until the text has at least `bytes` bytes.
std::string drawn(std::mt19937& random, char32_t first, unsigned span, std::size_t bytes) {
  std::string text;
  while (text.size() < bytes)
    text += utf8(first + random() % span);
  return text;
}

std::string picked(std::mt19937& random, const std::vector<std::string>& units, std::size_t bytes) {
  std::string text;
  while (text.size() < bytes)
    text += units[random() % units.size()];
  return text;
}

// FNV-1a over the ids' little-endian bytes.
std::uint64_t ids_hash(const std::vector<std::uint32_t>& ids) {
  std::uint64_t hash = 1469598103934665603ULL;
  for (const std::uint32_t id : ids) {
    for (int shift = 0; shift < 32; shift += 8) {
      hash ^= (id >> shift) & 0xFF;
      hash *= 1099511628211ULL;
    }
  }
  return hash;
}

// Pieces of hundreds of kilobytes without a split point, far past what the reference can encode in a test's time
// (its merge is quadratic in a piece's length). Their counts and ids were taken from this encoder when it still
// merged every long piece as a whole: cutting a piece where no token can span must change no token.
TEST(Tokenizer, LongPiecesWithoutSplitPointsKeepTheirTokens) {
  std::mt19937 random(59);
  struct Case {
    const char* name;
    std::string text;
    std::size_t tokens;
    std::uint64_t hash;
  };
  const Case cases[] = {
      {"common CJK, a megabyte", drawn(random, 0x4E00, 2000, 1'000'000), 676639, 0x169967d833f684f0U},
      {"all unified CJK", drawn(random, 0x4E00, 20992, 300'000), 235825, 0x20297665b274e521U},
      {"Hangul syllables", drawn(random, 0xAC00, 11172, 300'000), 258947, 0x2d6c0ed24a80829aU},
      {"ASCII letters", drawn(random, 'a', 26, 500'000), 270102, 0x5d4503a4f05c0111U},
      {"one letter repeated", std::string(300'000, 'a'), 37500, 0xd6df244d927c3703U},
      {"Latin, Cyrillic and kana letters",
       picked(random, {"a", "e", "n", "\u00e9", "\u00df", "\u044f", "\u0436", "\u3042", "\u30ab"}, 300'000), 138090,
       0x5c8a99d79ca98a21U},
      {"punctuation",
       picked(random,
              {"!", "@", "#", "$", "%", "^", "&", "*", "(", ")", "-", "=", "{", "}", ";", ":", ".", "/", "?", "~"},
              300'000),
       199889, 0xc967fb3f0e6b566fU},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ids = cw::encode(c.text);
    EXPECT_EQ(ids.size(), c.tokens);
    EXPECT_EQ(ids_hash(ids), c.hash);
    EXPECT_EQ(cw::count_tokens(c.text), c.tokens);
  }
}

// The repeated count answers every text with its own count, whichever text it counted before: a text that
// shares a prefix with the last one, the empty text, the last text again after another.
TEST(Tokenizer, RepeatedCountAnswersEachTextWithItsOwnCount) {
  const std::vector<std::string> texts{"You are a helpful assistant.",
                                       "You are a helpful assistant.",
                                       "You are a helpful assistant. Answer briefly.",
                                       "",
                                       "You are a helpful assistant.",
                                       R"([{"name":"get_weather","parameters":{"type":"object"}}])",
                                       "<|endoftext|>",
                                       ""};
  cw::RepeatedCount counted;
  for (const auto& text : texts)
    EXPECT_EQ(counted(text), cw::count_tokens(text)) << text;
}

} // namespace
