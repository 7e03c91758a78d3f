#pragma once

// Where the web tools reach their outside services. Each base address (scheme and host) is a constant that the
// environment replaces with MORVANE_BASE_URL_<ID>, which is how tests point every tool at loopback stand-ins.

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace morvane::commands::web {

struct Service {
  std::string_view id; // the <ID> of its MORVANE_BASE_URL_<ID> variable
  std::string_view address;
};

inline constexpr Service kWeatherApi{"WEATHER", "https://api.weatherapi.com"};
inline constexpr Service kPackageRegistry{"CRATES", "https://crates.io"};
inline constexpr Service kDocumentationHost{"DOCS", "https://docs.rs"};
inline constexpr Service kIconApi{"ICONS", "https://api.iconify.design"};
inline constexpr Service kVideoSite{"YOUTUBE", "https://www.youtube.com"};
inline constexpr Service kVideoImages{"YOUTUBE_IMAGES", "https://i.ytimg.com"};
// The video site's main and short-link domain names (not addresses, but replaced the same way).
inline constexpr Service kVideoDomain{"YOUTUBE_DOMAIN", "youtube.com"};
inline constexpr Service kVideoShortDomain{"YOUTUBE_SHORT_DOMAIN", "youtu.be"};

// The package registry's name in the messages of the documentation lookup.
inline constexpr std::string_view kRegistryName = "crates.io";

// The environment's replacement when set and not empty, else the constant.
std::string address_of(const Service& service);

// Percent-encoding of a query value: ASCII letters, digits, "-", ".", "_" and "~" stay, every other byte of the
// UTF-8 text becomes "%" and two upper-case hexadecimal digits.
std::string percent_encode(std::string_view text);

} // namespace morvane::commands::web

namespace morvane::commands::web {

// The scheme of an absolute URL, lower case; the parser's message when the text is no absolute URL. Blanks and
// control characters at both ends are ignored, as browsers do.
Result<std::string> url_scheme(std::string_view url);

// `reference` resolved against the absolute URL `base` by the rules of relative references; none when either does
// not parse.
std::optional<std::string> resolve_url(const std::string& base, const std::string& reference);

} // namespace morvane::commands::web
