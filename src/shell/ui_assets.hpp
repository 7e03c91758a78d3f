#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace morvane::shell {

// One file of the embedded interface, with the MIME type its extension gives.
struct UiAsset {
  std::string_view path; // relative to the interface folder, "/"-separated, no leading "/"
  std::string_view mime;
  const unsigned char* data;
  std::size_t size;
};

// Defined by the generated source of morvane_ui_assets (the built interface, else ui/minimal).
// "" and "/" name "index.html"; a leading "/" is ignored. Null when there is no such file.
const UiAsset* find_ui_asset(std::string_view path);
std::span<const UiAsset> ui_assets();

} // namespace morvane::shell
