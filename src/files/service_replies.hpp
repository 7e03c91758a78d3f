#pragma once

// Replies of the web services behind the documentation, icon and video tools, reading only the keys the tools
// use so that the services may add keys freely.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "json/record.hpp"

namespace morvane::commands::docs {

struct CrateInfo {
  std::string name;
  std::optional<std::string> max_stable_version;
  std::optional<std::string> description;

  static constexpr std::string_view json_name = "CrateInfo";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("name", &CrateInfo::name), field("max_stable_version", &CrateInfo::max_stable_version),
                      field("description", &CrateInfo::description)};
  }
};

// A package registry's search, hits in the registry's order.
struct CratesResponse {
  std::vector<CrateInfo> crates;

  static constexpr std::string_view json_name = "CratesResponse";
  static auto json_fields() { return std::tuple{morvane::json::field("crates", &CratesResponse::crates)}; }
};

struct IconifySearchResponse {
  std::vector<std::string> icons;
  std::uint32_t total = 0;
  std::uint32_t limit = 0;
  // Index of the first icon returned.
  std::uint32_t start = 0;

  static constexpr std::string_view json_name = "IconifySearchResponse";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("icons", &IconifySearchResponse::icons), field("total", &IconifySearchResponse::total),
                      field("limit", &IconifySearchResponse::limit), field("start", &IconifySearchResponse::start)};
  }
};

} // namespace morvane::commands::docs

namespace morvane::commands::youtube {

// An oEmbed reply plus the video's id and watch address, which the video search fills in after reading it. The
// written form is what `search_youtube` returns: every reply key (null when absent), the two own keys only when set.
struct YoutubeOEmbed {
  std::optional<std::string> title;
  std::optional<std::string> author_name;
  std::optional<std::string> author_url;
  std::optional<std::string> type;
  std::optional<std::uint32_t> height;
  std::optional<std::uint32_t> width;
  std::optional<std::string> version;
  std::optional<std::string> provider_name;
  std::optional<std::string> provider_url;
  std::optional<std::uint32_t> thumbnail_height;
  std::optional<std::uint32_t> thumbnail_width;
  std::optional<std::string> thumbnail_url;
  std::optional<std::string> html;
  std::optional<std::string> video_id;
  std::optional<std::string> url;

  static constexpr std::string_view json_name = "YoutubeOEmbed";
  static auto json_fields() {
    using morvane::json::field;
    using Y = YoutubeOEmbed;
    return std::tuple{
        field("title", &Y::title),
        field("author_name", &Y::author_name),
        field("author_url", &Y::author_url),
        field("type", &Y::type),
        field("height", &Y::height),
        field("width", &Y::width),
        field("version", &Y::version),
        field("provider_name", &Y::provider_name),
        field("provider_url", &Y::provider_url),
        field("thumbnail_height", &Y::thumbnail_height),
        field("thumbnail_width", &Y::thumbnail_width),
        field("thumbnail_url", &Y::thumbnail_url),
        field("html", &Y::html),
        field("video_id", &Y::video_id).skip_if_absent(),
        field("url", &Y::url).skip_if_absent(),
    };
  }
  friend bool operator==(const YoutubeOEmbed&, const YoutubeOEmbed&) = default;
};

} // namespace morvane::commands::youtube

// The readers are compiled once, in files/records.cpp.
namespace morvane::json {
template <class T> Result<T> read_text(std::string_view text);
extern template Result<commands::docs::CratesResponse> read_text<commands::docs::CratesResponse>(std::string_view);
extern template Result<commands::docs::IconifySearchResponse>
    read_text<commands::docs::IconifySearchResponse>(std::string_view);
extern template Result<commands::youtube::YoutubeOEmbed> read_text<commands::youtube::YoutubeOEmbed>(std::string_view);
} // namespace morvane::json
