// Build-time generator of the tokenizer tables: reads the cl100k_base data (split pattern, special tokens and the
// ranks in their compact base64 text form) and writes a C++ source with the token bytes in rank order, the rank hash
// table, the byte-pair ranks, the special tokens and the Unicode class table of the pre-splitter.
//
// usage: tokenizer_gen <cl100k_base.json> <output.cpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <unicode/uchar.h>
#include <unicode/uversion.h>

#include "core/base64.hpp"
#include "llm/tokenizer_tables.hpp"

namespace {

namespace detail = morvane::context_window::detail;

// The pre-splitter in tokenizer.cpp is written by hand for exactly this pattern; any other pattern must stop the build.
constexpr std::string_view kSplitPattern =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

// Letters and numbers assigned after Unicode 15.0. The reference encoder's regular expressions follow Unicode 16.0
// while the system ICU (72) knows 15.0; without these the two would split scripts added since then differently.
// Newer ICU versions already contain them, and adding them again is harmless.
constexpr std::pair<char32_t, char32_t> kLaterLetters[] = {
    {0x1C89, 0x1C8A},   {0xA7CB, 0xA7CD},   {0xA7DA, 0xA7DC},   {0x105C0, 0x105F3}, {0x10D4A, 0x10D65},
    {0x10D6F, 0x10D85}, {0x10EC2, 0x10EC4}, {0x11380, 0x11389}, {0x1138B, 0x1138B}, {0x1138E, 0x1138E},
    {0x11390, 0x113B5}, {0x113B7, 0x113B7}, {0x113D1, 0x113D1}, {0x113D3, 0x113D3}, {0x11BC0, 0x11BE0},
    {0x13460, 0x143FA}, {0x16100, 0x1611D}, {0x16D40, 0x16D6C}, {0x18CFF, 0x18CFF}, {0x1E5D0, 0x1E5ED},
    {0x1E5F0, 0x1E5F0}, {0x2EBF0, 0x2EE5D},
};
constexpr std::pair<char32_t, char32_t> kLaterNumbers[] = {
    {0x10D40, 0x10D49}, {0x116D0, 0x116E3}, {0x11BF0, 0x11BF9}, {0x16130, 0x16139},
    {0x16D70, 0x16D79}, {0x1CCF0, 0x1CCF9}, {0x1E5F1, 0x1E5FA},
};

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "tokenizer_gen: %s\n", message.c_str());
  std::exit(1);
}

bool in_ranges(char32_t c, const auto& ranges) {
  for (const auto& [first, last] : ranges)
    if (c >= first && c <= last)
      return true;
  return false;
}

std::string token_bytes(std::string_view text) {
  auto bytes = morvane::base64_decode(text, morvane::LeftoverBits::ignored, morvane::Padding::any);
  if (!bytes)
    die("bad base64 token '" + std::string(text) + "'");
  return std::move(*bytes);
}

// Ranks come as lines "<ignored> <first rank> <token> <token> ...", each token base64 and one rank above the last.
std::vector<std::string> read_ranks(const std::string& text) {
  std::vector<std::string> tokens;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string ignored, first, word;
    if (!(words >> ignored >> first))
      continue;
    std::size_t rank = std::stoul(first);
    while (words >> word) {
      if (rank != tokens.size())
        die("ranks are not contiguous at " + std::to_string(rank));
      tokens.push_back(token_bytes(word));
      ++rank;
    }
  }
  return tokens;
}

// The same table the encoder probes: see RankSlot and hash_of.
std::vector<detail::RankSlot> build_slots(const std::vector<std::string>& tokens) {
  std::vector<detail::RankSlot> slots(detail::kSlotCount, detail::RankSlot{0, 0, 0});
  for (std::size_t rank = 0; rank < tokens.size(); ++rank) {
    const auto* p = reinterpret_cast<const unsigned char*>(tokens[rank].data());
    const std::size_t n = tokens[rank].size();
    const std::uint64_t head = detail::head_of(p, n);
    const std::uint64_t h = detail::hash_of(p, n, head);
    std::size_t i = detail::slot_of(h);
    while (slots[i].key != 0)
      i = (i + 1) & (detail::kSlotCount - 1);
    slots[i] = {head, detail::key_of(n, h), std::uint32_t(rank)};
  }
  return slots;
}

detail::CharClass classify(char32_t c) {
  if (c == '\r' || c == '\n')
    return detail::kNewline;
  if (u_hasBinaryProperty(UChar32(c), UCHAR_WHITE_SPACE))
    return detail::kSpace;
  if ((U_GET_GC_MASK(UChar32(c)) & U_GC_L_MASK) || in_ranges(c, kLaterLetters))
    return detail::kLetter;
  if ((U_GET_GC_MASK(UChar32(c)) & U_GC_N_MASK) || in_ranges(c, kLaterNumbers))
    return detail::kNumber;
  return detail::kOther;
}

void write_string_literal(std::ostream& out, const std::string& bytes) {
  constexpr std::size_t kPerLine = 100;
  for (std::size_t i = 0; i < bytes.size(); i += kPerLine) {
    out << "    \"";
    for (std::size_t j = i; j < bytes.size() && j < i + kPerLine; ++j) {
      const auto c = static_cast<unsigned char>(bytes[j]);
      if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
        out << char(c);
      } else {
        // Always three octal digits, so a following digit can never extend the escape.
        char escape[5];
        std::snprintf(escape, sizeof escape, "\\%03o", c);
        out << escape;
      }
    }
    out << "\"\n";
  }
}

template <class T> void write_array(std::ostream& out, const std::vector<T>& values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    out << (i % 16 == 0 ? "    " : " ") << +values[i] << (sizeof(T) == 8 ? "u," : ",");
    if (i % 16 == 15 || i + 1 == values.size())
      out << '\n';
  }
}

} // namespace

int main(int argc, char** argv) {
  if (argc != 3)
    die("usage: tokenizer_gen <cl100k_base.json> <output.cpp>");
  std::ifstream in(argv[1], std::ios::binary);
  if (!in)
    die(std::string("cannot read ") + argv[1]);
  const auto data = nlohmann::json::parse(in, nullptr, false);
  if (data.is_discarded() || !data.is_object())
    die(std::string(argv[1]) + " is not a JSON object");

  if (data.value("pat_str", "") != kSplitPattern)
    die("the split pattern differs from the one the pre-splitter implements: " + data.value("pat_str", ""));

  const auto tokens = read_ranks(data.at("bpe_ranks").get<std::string>());
  if (tokens.size() < 256 || tokens.size() >= (1u << 24))
    die("unexpected number of ranks");
  std::string bytes;
  std::vector<std::uint32_t> offsets{0};
  for (const auto& token : tokens) {
    if (token.empty() || token.size() > detail::kMaxTokenLength)
      die("token of unexpected length");
    bytes += token;
    offsets.push_back(std::uint32_t(bytes.size()));
  }

  const auto slots = build_slots(tokens);
  std::vector<std::uint64_t> filter((std::size_t{1} << detail::kFilterBits) / 64, 0);
  for (const auto& token : tokens) {
    const auto* p = reinterpret_cast<const unsigned char*>(token.data());
    const std::uint64_t h = detail::hash_of(p, token.size(), detail::head_of(p, token.size()));
    filter[detail::filter_bit_1(h) >> 6] |= std::uint64_t{1} << (detail::filter_bit_1(h) & 63);
    filter[detail::filter_bit_2(h) >> 6] |= std::uint64_t{1} << (detail::filter_bit_2(h) & 63);
  }
  std::vector<std::uint32_t> pairs(1 << 16, 0);
  for (std::size_t rank = 0; rank < tokens.size(); ++rank)
    if (tokens[rank].size() == 2)
      pairs[std::uint8_t(tokens[rank][0]) | std::uint8_t(tokens[rank][1]) << 8] = std::uint32_t(rank + 1);
  std::vector<std::uint64_t> joined((1 << 16) / 64, 0);
  for (const auto& token : tokens)
    for (std::size_t i = 0; i + 1 < token.size(); ++i) {
      const unsigned pair = std::uint8_t(token[i]) | std::uint8_t(token[i + 1]) << 8;
      joined[pair >> 6] |= std::uint64_t{1} << (pair & 63);
    }

  std::vector<std::pair<std::uint32_t, std::string>> specials;
  for (const auto& [text, id] : data.at("special_tokens").items())
    specials.emplace_back(id.get<std::uint32_t>(), text);
  // The encoder finds special tokens by their common opening.
  for (const auto& special : specials)
    if (!special.second.starts_with("<|"))
      die("special token without the opening <|: " + special.second);
  std::sort(specials.begin(), specials.end());

  // Deduplicate the 256-code-point rows: most of the code space is unassigned or one class throughout.
  std::vector<std::uint16_t> blocks;
  std::vector<std::uint8_t> rows;
  std::vector<std::vector<std::uint8_t>> seen;
  for (char32_t block = 0; block < (0x110000 >> 8); ++block) {
    std::vector<std::uint8_t> row(256);
    for (char32_t i = 0; i < 256; ++i)
      row[i] = classify((block << 8) | i);
    std::size_t index = 0;
    while (index < seen.size() && seen[index] != row)
      ++index;
    if (index == seen.size()) {
      seen.push_back(row);
      rows.insert(rows.end(), row.begin(), row.end());
    }
    blocks.push_back(std::uint16_t(index));
  }

  std::ostringstream out;
  out << "// Generated by tokenizer_gen from " << argv[1] << " and ICU " << U_ICU_VERSION << "; do not edit.\n\n"
      << "#include \"llm/tokenizer_tables.hpp\"\n\n"
      << "namespace morvane::context_window::detail {\n\n"
      << "const std::size_t token_count = " << tokens.size() << ";\n\n"
      << "const unsigned char token_bytes[] =\n";
  write_string_literal(out, bytes);
  out << "    ;\n\nconst std::uint32_t token_offsets[] = {\n";
  write_array(out, offsets);
  out << "};\n\nconst RankSlot rank_slots[kSlotCount] = {\n";
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (slots[i].key == 0)
      out << "{},";
    else
      out << "{" << slots[i].head << "u," << slots[i].key << "u," << slots[i].rank << "},";
    if (i % 8 == 7)
      out << '\n';
  }
  out << "};\n\nconst std::uint64_t rank_filter[(std::size_t{1} << kFilterBits) / 64] = {\n";
  write_array(out, filter);
  out << "};\n\nconst std::uint32_t pair_ranks[1 << 16] = {\n";
  write_array(out, pairs);
  out << "};\n\nconst std::uint64_t pairs_inside_tokens[(1 << 16) / 64] = {\n";
  write_array(out, joined);
  out << "};\n\nconst std::size_t special_token_count = " << specials.size() << ";\n\n"
      << "const SpecialToken special_tokens[] = {\n";
  for (const auto& [id, text] : specials) {
    out << "    {";
    std::ostringstream literal;
    write_string_literal(literal, text);
    std::string s = literal.str();
    out << s.substr(4, s.size() - 5) << ", " << id << "},\n";
  }
  out << "};\n\nconst std::uint16_t class_blocks[0x110000 >> 8] = {\n";
  write_array(out, blocks);
  out << "};\n\nconst std::uint8_t class_rows[] = {\n";
  write_array(out, rows);
  out << "};\n\n} // namespace morvane::context_window::detail\n";

  // Write only when changed, so a regenerated but identical file does not rebuild the library.
  const std::string text = out.str();
  {
    std::ifstream old(argv[2], std::ios::binary);
    std::string previous((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
    if (old && previous == text)
      return 0;
  }
  std::ofstream file(argv[2], std::ios::binary | std::ios::trunc);
  file << text;
  if (!file)
    die(std::string("cannot write ") + argv[2]);
  return 0;
}
