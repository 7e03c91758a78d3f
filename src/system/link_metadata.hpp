#pragma once

// A link preview: the address a web address ends at after redirects, with the page's title, description, preview
// image and site icon from its Open Graph and Twitter-card tags; video-site links get their thumbnail, title and
// channel from the site's oEmbed endpoint.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/cancellation.hpp"
#include "core/error.hpp"
#include "json/record.hpp"

namespace morvane::commands::system {

struct LinkMetadata {
  std::string final_url;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> image;
  std::optional<std::string> icon;

  static constexpr std::string_view json_name = "LinkMetadata";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("final_url", &LinkMetadata::final_url), field("title", &LinkMetadata::title),
                      field("description", &LinkMetadata::description), field("image", &LinkMetadata::image),
                      field("icon", &LinkMetadata::icon)};
  }
  friend bool operator==(const LinkMetadata&, const LinkMetadata&) = default;
};

// An unreachable address, a refused page or a page without tags is no failure: the answer holds what was found.
// Fails only when the page breaks off while it is read (the client's text).
Result<LinkMetadata> resolve_link_metadata(const std::string& url, const CancellationToken& token = never_cancelled());

} // namespace morvane::commands::system
