/*
 * Builds a title from the message's own words in one pass over its UTF-8 bytes, using ICU to
 * classify and upper-case characters. Words are cut at white space and filtered as they are read,
 * so the scan stops at the word limit, however long the message is.
 */
#include "llm/title_generation.hpp"

#include <cstdint>
#include <vector>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

namespace morvane::commands::title_generation {

namespace {

constexpr std::size_t kWords = 5;

// Number categories are tested as well because the alphabetic property leaves out digits and signs
// such as "½".
bool alphanumeric(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC))
    return true;
  switch (u_charType(c)) {
  case U_DECIMAL_DIGIT_NUMBER:
  case U_LETTER_NUMBER:
  case U_OTHER_NUMBER:
    return true;
  default:
    return false;
  }
}

void append_utf8(std::string& out, UChar32 c) {
  char buffer[U8_MAX_LENGTH];
  int32_t length = 0;
  UBool error = false;
  U8_APPEND(buffer, length, U8_MAX_LENGTH, c, error);
  if (!error)
    out.append(buffer, static_cast<std::size_t>(length));
}

// The full upper-case mapping of one character, which may be several characters ("ß" gives "SS").
std::string upper(UChar32 c) {
  UChar source[2];
  int32_t source_length = 0;
  UBool error = false;
  U16_APPEND(source, source_length, 2, c, error);
  UChar mapped[16];
  UErrorCode status = U_ZERO_ERROR;
  // The empty locale name selects ICU's root locale, so the result does not depend on the
  // machine's language.
  const int32_t length = error ? 0 : u_strToUpper(mapped, 16, source, source_length, "", &status);
  std::string out;
  // If the mapping fails or does not fit, the character is kept as it was.
  if (error || U_FAILURE(status) || length > 16) {
    append_utf8(out, c);
    return out;
  }
  for (int32_t i = 0; i < length;) {
    UChar32 m;
    U16_NEXT(mapped, i, length, m);
    append_utf8(out, m);
  }
  return out;
}

} // namespace

std::string generate_local_fallback_title(std::string_view message) {
  std::vector<std::string> kept;
  std::size_t words = 0;
  std::string word;
  bool in_word = false;
  const auto* bytes = reinterpret_cast<const uint8_t*>(message.data());
  const auto size = static_cast<int32_t>(message.size());

  auto end_word = [&] {
    if (!in_word)
      return;
    in_word = false;
    // Counted even when nothing of the word was kept: "- buy milk" has three words and gives "Buy
    // milk".
    ++words;
    if (!word.empty())
      kept.push_back(std::move(word));
    word.clear();
  };

  for (int32_t i = 0; i < size && words < kWords;) {
    UChar32 c;
    U8_NEXT(bytes, i, size, c);
    // U8_NEXT yields a negative value for malformed bytes; they belong to a word but are not
    // copied.
    if (c >= 0 && u_isUWhiteSpace(c)) {
      end_word();
      continue;
    }
    in_word = true;
    if (c >= 0 && alphanumeric(c))
      append_utf8(word, c);
  }
  // The message may end inside a word, with no white space to close it.
  if (words < kWords)
    end_word();

  std::string title;
  for (const std::string& piece : kept) {
    if (!title.empty())
      title += ' ';
    title += piece;
  }
  if (title.empty())
    return "New Conversation";

  const auto* title_bytes = reinterpret_cast<const uint8_t*>(title.data());
  int32_t first_end = 0;
  UChar32 first;
  U8_NEXT(title_bytes, first_end, static_cast<int32_t>(title.size()), first);
  return upper(first) + title.substr(static_cast<std::size_t>(first_end));
}

} // namespace morvane::commands::title_generation
