#pragma once

// Two enumerations shared by many records. Unlike ordinary enumerations they never refuse a string: the text is
// lower-cased first and anything unknown selects the catch-all. A non-string value fails with expected "a string".
// Both are written as their lower-case names.

#include <cstdint>
#include <string_view>

namespace morvane::json {

enum class ThinkingLevel : std::uint8_t { Minimal, Low, Medium, High, Max, Default };

enum class ThinkingSummaries : std::uint8_t { Auto, None };

ThinkingLevel thinking_level_from(std::string_view text);
ThinkingSummaries thinking_summaries_from(std::string_view text);
std::string_view name_of(ThinkingLevel level);
std::string_view name_of(ThinkingSummaries summaries);

} // namespace morvane::json
