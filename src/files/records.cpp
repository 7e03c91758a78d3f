// The readers of this folder's records, compiled once here instead of in every command and tool that reads them.

#include "files/service_replies.hpp"
#include "json/read.hpp"

namespace morvane::json {
template Result<commands::docs::CratesResponse> read_text<commands::docs::CratesResponse>(std::string_view);
template Result<commands::docs::IconifySearchResponse>
    read_text<commands::docs::IconifySearchResponse>(std::string_view);
template Result<commands::youtube::YoutubeOEmbed> read_text<commands::youtube::YoutubeOEmbed>(std::string_view);
} // namespace morvane::json
