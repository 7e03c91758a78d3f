#pragma once

// Web pages for a model to read: the main content of a page as tidy Markdown of bounded length, the plain and the
// identified page fetch, the package documentation lookup and the icon search.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/cancellation.hpp"
#include "core/error.hpp"
#include "settings/settings_dir.hpp"

namespace morvane::commands::docs {

// The inner HTML of the first element matching `selector`, else of the body; the text unchanged when neither
// exists. A selector that does not parse matches nothing.
std::string extract_content_html(std::string_view html, std::string_view selector);

// The Markdown form of `html`, runs of three or more line feeds made two, white space trimmed at both ends.
std::string html_to_markdown(std::string_view html);

// The text when it has at most `limit` characters; else its first `limit` characters and the notice
// "\n\n... [Content truncated at {limit} chars. Full page was {count} chars]".
std::string truncate_markdown(std::string_view markdown, std::size_t limit);

inline constexpr std::size_t kMarkdownLimit = 50'000;

// The user's e-mail from the credential store, trimmed (a value stored as a JSON string is unwrapped); "Email
// required in settings" when none, or only "null", is stored.
Result<std::string> get_user_email(const user_settings::AppData& app);

// "morvane/0.3.0-beta ({email})".
std::string identified_user_agent(std::string_view email);

// The page at `url` as text, fetched with that User-Agent within 30 seconds: "Failed to fetch {url}: {cause}",
// "HTTP {status} for URL: {url}", "Failed to read response body: {cause}". A body past the tool body limit is cut
// there and the text ends with a notice saying so.
Result<std::string> fetch_page_html(const std::string& url, const std::string& user_agent,
                                    const CancellationToken& token = never_cancelled());

// The main content of an http or https page as Markdown of at most kMarkdownLimit characters, fetched under the
// user's identified User-Agent.
Result<std::string> fetch_url_as_markdown(const user_settings::AppData& app, const std::string& url,
                                          const CancellationToken& token = never_cancelled());

// The documentation page of the most relevant registry package for `query`, under a short header.
Result<std::string> search_rust_crate_docs(const user_settings::AppData& app, const std::string& query,
                                           const CancellationToken& token = never_cancelled());

// {"icons", "returned", "total"}: the names of the lucide icons matching `query`, "lucide:" removed.
Result<nlohmann::json> search_lucide_icon_v1(const std::string& query,
                                             const CancellationToken& token = never_cancelled());

} // namespace morvane::commands::docs

namespace morvane::commands::system {

// Any page as Markdown: no identification, no time limit, any status; Markdown beyond 50,000 bytes is cut on a
// character boundary and followed by "... [Content truncated due to size]". Fails with the HTTP client's text.
Result<std::string> fetch_url(const std::string& url, const CancellationToken& token = never_cancelled());

} // namespace morvane::commands::system
