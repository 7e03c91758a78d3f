#pragma once

// A chat title made from the user's first message without asking a model, for when the title model gives none.

#include <string>
#include <string_view>

namespace morvane::commands::title_generation {

// The first five words with only their letters and digits kept (a word left empty is dropped but still counts),
// joined by single spaces, the first character in its upper-case form; "New Conversation" when nothing is left.
// Bytes that are not UTF-8 count as symbols.
std::string generate_local_fallback_title(std::string_view message);

} // namespace morvane::commands::title_generation
