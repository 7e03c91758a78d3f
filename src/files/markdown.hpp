#pragma once

#include <string>
#include <string_view>

namespace morvane::html {

// The Markdown form of an HTML text: ATX headings, "-" and "1." list items (nested ones indented), "> " quotes,
// fenced code, "**" and "*" emphasis, links and images inline, tables as pipe tables; scripts, styles and the head
// are left out. Text is not escaped. Blank lines separate blocks; runs of them are not collapsed here.
std::string to_markdown(std::string_view html);

} // namespace morvane::html
