#pragma once

// The line code: a short, stable hexadecimal code of one line's text. File reads show it beside every line, file
// attachments carry it in their numbered rows, and line patches compare it with the code the model read, so that a
// line changed since it was read is never overwritten.

#include <string>
#include <string_view>

namespace morvane::commands::filesystem {

// 1 to 8 lower-case hexadecimal digits without leading zeros; "0" for the empty text. The same text gives the same
// code in every process: the hash has no seed. Bytes that are not valid UTF-8 count as U+FFFD.
std::string persistent_hex_code(std::string_view text);

} // namespace morvane::commands::filesystem
