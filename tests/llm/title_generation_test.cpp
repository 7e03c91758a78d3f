// Fallback chat titles: the first five words, letters and digits only, the first character upper-cased.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "llm/title_generation.hpp"

namespace {

using morvane::commands::title_generation::generate_local_fallback_title;

TEST(FallbackTitle, FirstFiveWordsCleanedAndCapitalised) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "New Conversation"},
      {" \t\n ", "New Conversation"},
      {"?? !! ...", "New Conversation"},
      {"hello world", "Hello world"},
      // The emptied second word still counts, so "baz" is never reached.
      {"Hello !!! world foo bar baz", "Hello world foo bar"},
      {"what's the e-mail for node_js?", "Whats the email for nodejs"},
      {"42 budget review", "42 budget review"},
      {"éclair recipe", "Éclair recipe"},
      {"ßtraße road", "SStraße road"},
      {"ONE TWO three four five six", "ONE TWO three four five"},
      // Unicode white space separates words; the rocket empties but counts; digits of other scripts stay.
      {"\u00a0first\u2003second\u3000third 🚀 ٣ five six", "First second third ٣"},
      {"  leading   and\ttrailing  ", "Leading and trailing"},
      {"日本語 の テスト", "日本語 の テスト"},
      // Bytes that are not UTF-8 are dropped like symbols.
      {"\xff\xfeok go", "Ok go"},
  };
  for (const auto& [message, title] : cases)
    EXPECT_EQ(generate_local_fallback_title(message), title) << message;
}

} // namespace
