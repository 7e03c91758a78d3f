#pragma once

// The argument records of the web tools that have always read their keys one by one, read leniently
// (tools/lenient_args.hpp): a missing text is the empty text and a value of another kind is absent; the bodies
// refuse what they cannot use in their own words.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "json/record.hpp"

namespace morvane::files {

struct FetchUrlAsMarkdownArgs {
  std::string url;

  static constexpr std::string_view json_name = "FetchUrlAsMarkdownArgs";
  static constexpr bool json_lenient = true;
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("url", &FetchUrlAsMarkdownArgs::url)};
  }
};

struct SearchRustCrateDocsArgs {
  std::string query;

  static constexpr std::string_view json_name = "SearchRustCrateDocsArgs";
  static constexpr bool json_lenient = true;
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("query", &SearchRustCrateDocsArgs::query)};
  }
};

struct SearchLucideIconArgs {
  std::string query;

  static constexpr std::string_view json_name = "SearchLucideIconArgs";
  static constexpr bool json_lenient = true;
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("query", &SearchLucideIconArgs::query)};
  }
};

struct SearchYoutubeArgs {
  std::string query;
  // How many videos; a whole number that is not negative.
  std::optional<std::uint64_t> n;
  // Progress lines go to the interface under this call.
  std::optional<std::string> call_id;

  static constexpr std::string_view json_name = "SearchYoutubeArgs";
  static constexpr bool json_lenient = true;
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("query", &SearchYoutubeArgs::query), field("n", &SearchYoutubeArgs::n),
                      field("call_id", &SearchYoutubeArgs::call_id)};
  }
};

struct GetWeatherArgs {
  std::string location;

  static constexpr std::string_view json_name = "GetWeatherArgs";
  static constexpr bool json_lenient = true;
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("location", &GetWeatherArgs::location)};
  }
};

} // namespace morvane::files
