/*
 * Turns web pages and two search services' replies into text or JSON for a model. The functions in
 * the docs namespace share one route: get_page streams a GET and sorts its failures, the caller
 * words them, and a successful page goes through chain, which extracts, converts and shortens it.
 * The crate search makes two requests in turn, a JSON search and then the documentation page of
 * its first hit. Page and crate lookups read the stored e-mail first and stop without a request
 * when there is none. fetch_url at the end stands apart, with its own request and a limit counted
 * in bytes.
 */
#include "files/docs.hpp"

#include <chrono>
#include <functional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "files/html_document.hpp"
#include "files/markdown.hpp"
#include "files/service_replies.hpp"
#include "files/web_services.hpp"
#include "http/body_text.hpp"
#include "http/client.hpp"
#include "settings/credentials.hpp"

namespace morvane::commands::docs {

namespace {

using namespace std::chrono_literals;

// Shared by the three refusals in get_user_email: nothing stored, a blank or null value, and a
// JSON string that unwraps to one. An error from the store itself is passed on with its own text.
constexpr std::string_view kEmailRequired = "Email required in settings";
constexpr std::string_view kPageAccept = "text/html,application/xhtml+xml";
// Ends the text of a page whose body stopped at the body limit.
constexpr std::string_view kCutNotice = "\n\n... [Page cut: only its first 10 MB were read]";

// A GET whose head is checked before its body is read, so the three failures stay apart.
struct PageFailure {
  // The kind tells how far the exchange got: send when the stream ended before a head arrived,
  // status when the head was outside 200 to 299, body when the stream failed after a good head.
  enum class Kind { send, status, body } kind;
  std::string text; // the client's text; the status in decimal for Kind::status
};

// Receives until the End event and leaves the wording of errors to `describe`, which is called at
// most once and before this returns, so callers may capture their locals by reference.
Result<std::string> get_page(http::Client& client, http::Request request, const CancellationToken& token,
                             std::function<Error(const PageFailure&)> describe) {
  http::Stream stream = client.stream(std::move(request), token);
  http::StreamEvent first = stream.receive();
  if (auto* end = std::get_if<http::End>(&first))
    return tl::unexpected(describe({PageFailure::Kind::send, end->failure ? end->failure->message : ""}));
  // Relies on the stream giving a Head first whenever it does not give an End; std::get throws on
  // any other event.
  auto head = std::get<http::Head>(std::move(first));
  if (head.status < 200 || head.status > 299)
    return tl::unexpected(describe({PageFailure::Kind::status, std::to_string(head.status)}));
  std::string body;
  for (;;) {
    http::StreamEvent event = stream.receive();
    if (auto* chunk = std::get_if<http::BodyChunk>(&event)) {
      body += chunk->bytes;
    } else if (auto* end = std::get_if<http::End>(&event)) {
      if (end->failure)
        return tl::unexpected(describe({PageFailure::Kind::body, end->failure->message}));
      // Decoding waits for the whole body, because a chunk may stop in the middle of a character.
      // The notice is added after it, so it is not decoded along with the page's bytes.
      std::string text = http::body_text(head.headers, body);
      if (end->truncated)
        text += kCutNotice;
      return text;
    }
  }
}

std::string chain(std::string_view html) {
  // A cut page keeps its notice at the end, whatever part of the page the conversion keeps.
  const bool cut = html.ends_with(kCutNotice);
  if (cut)
    html.remove_suffix(kCutNotice.size());
  // The limit applies to the finished Markdown, so markup and content outside the main element do
  // not use it up. The cut notice is put back afterwards and comes on top of kMarkdownLimit.
  std::string markdown = truncate_markdown(html_to_markdown(extract_content_html(html, "main")), kMarkdownLimit);
  return cut ? markdown + std::string(kCutNotice) : markdown;
}

// Changes a leading ASCII letter only, for a name that opens a sentence: "abc" becomes "Abc",
// while an empty name or one starting with another byte is returned as it is.
std::string capitalised(std::string_view name) {
  std::string out(name);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z')
    out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

} // namespace

std::string extract_content_html(std::string_view html, std::string_view selector) {
  html::Document document(html);
  // A selector that fails to parse or finds nothing falls through to body, and after that to the
  // whole input. The found node belongs to `document`, which therefore has to outlive the loop.
  for (std::string_view wanted : {selector, std::string_view("body")}) {
    auto parsed = html::Selector::parse(wanted);
    if (!parsed)
      continue;
    if (const GumboNode* found = html::select_first(document.document(), *parsed))
      return html::inner_html(found);
  }
  return std::string(html);
}

std::string html_to_markdown(std::string_view html) {
  // Every run of three or more line feeds becomes two.
  const std::string converted = html::to_markdown(html);
  std::string markdown;
  markdown.reserve(converted.size());
  // Counts the line feeds just seen; the third and later ones of a run are dropped, so
  // "a\n\n\n\nb" becomes "a\n\nb". Any other character, even a space, resets the count, so line
  // feeds on either side of it are separate runs.
  std::size_t run = 0;
  for (char c : converted) {
    run = c == '\n' ? run + 1 : 0;
    if (run <= 2)
      markdown += c;
  }
  return std::string(trim_unicode_space(markdown));
}

std::string truncate_markdown(std::string_view markdown, std::size_t limit) {
  // Counts characters rather than bytes, so accented text is not cut sooner than plain text. A
  // text of exactly `limit` characters is returned whole; a longer one ends up above `limit` by
  // the length of the notice.
  const std::size_t total = utf8_count(markdown);
  if (total <= limit)
    return std::string(markdown);
  return fmt::format("{}\n\n... [Content truncated at {} chars. Full page was {} chars]", utf8_prefix(markdown, limit),
                     limit, total);
}

Result<std::string> get_user_email(const user_settings::AppData& app) {
  auto stored = MORVANE_TRY(user_settings::credentials::get_email(app));
  if (!stored)
    return fail_text(std::string(kEmailRequired));
  std::string_view raw = trim_unicode_space(*stored);
  if (raw.empty() || raw == "null")
    return fail_text(std::string(kEmailRequired));
  std::string address(*stored);
  // Parsing without exceptions: a bare address is not valid JSON, comes back discarded and is kept
  // as stored. Valid JSON that is not a string, such as a number, is kept as text too.
  auto parsed = nlohmann::json::parse(address, nullptr, false);
  if (!parsed.is_discarded() && parsed.is_string())
    address = parsed.get<std::string>();
  // Checked again because unwrapping can expose an empty value: a stored "  " or " null " in JSON
  // quotes passes the first test and is refused here.
  std::string_view trimmed = trim_unicode_space(address);
  if (trimmed.empty() || trimmed == "null")
    return fail_text(std::string(kEmailRequired));
  return std::string(trimmed);
}

std::string identified_user_agent(std::string_view email) {
  return fmt::format("morvane/0.3.0-beta ({})", email);
}

Result<std::string> fetch_page_html(const std::string& url, const std::string& user_agent,
                                    const CancellationToken& token) {
  http::Client client;
  // `url` is copied into the request, not moved, since the error texts below still quote it.
  http::Request request{.url = url,
                        .headers = {{"User-Agent", user_agent}, {"Accept", std::string(kPageAccept)}},
                        .timeout = 30s,
                        .body_limit = http::kToolBodyLimit};
  return get_page(client, std::move(request), token, [&](const PageFailure& failure) {
    switch (failure.kind) {
    case PageFailure::Kind::send:
      return Error(fmt::format("Failed to fetch {}: {}", url, failure.text));
    case PageFailure::Kind::status:
      return Error(fmt::format("HTTP {} for URL: {}", failure.text, url));
    default:
      return Error(fmt::format("Failed to read response body: {}", failure.text));
    }
  });
}

Result<std::string> fetch_url_as_markdown(const user_settings::AppData& app, const std::string& url,
                                          const CancellationToken& token) {
  // Comes before the URL is examined, so a missing e-mail is reported even when the URL is also
  // invalid.
  auto email = MORVANE_TRY(get_user_email(app));
  const std::string user_agent = identified_user_agent(email);
  auto scheme = web::url_scheme(url);
  if (!scheme)
    return fail("Invalid URL '{}': {}", url, scheme.error().message);
  if (*scheme != "http" && *scheme != "https")
    return fail("URL must use http or https protocol, got '{}'", *scheme);
  auto page = MORVANE_TRY(fetch_page_html(url, user_agent, token));
  return chain(page);
}

Result<std::string> search_rust_crate_docs(const user_settings::AppData& app, const std::string& query,
                                           const CancellationToken& token) {
  auto email = MORVANE_TRY(get_user_email(app));
  const std::string user_agent = identified_user_agent(email);
  const std::string address = fmt::format("{}/api/v1/crates?q={}&per_page=5&sort=relevance",
                                          web::address_of(web::kPackageRegistry), web::percent_encode(query));
  http::Client client;
  http::Request request{
      .url = address, .headers = {{"User-Agent", user_agent}}, .timeout = 15s, .body_limit = http::kToolBodyLimit};
  // The query is percent-encoded in the address but appears in the error texts as the user typed
  // it.
  auto body = MORVANE_TRY(get_page(client, std::move(request), token, [&](const PageFailure& failure) {
    switch (failure.kind) {
    case PageFailure::Kind::send:
      return Error(fmt::format("Failed to search {}: {}", web::kRegistryName, failure.text));
    case PageFailure::Kind::status:
      return Error(
          fmt::format("{} API returned HTTP {} for query '{}'", capitalised(web::kRegistryName), failure.text, query));
    default:
      return Error(fmt::format("Failed to parse {} response: {}", web::kRegistryName, failure.text));
    }
  }));
  auto found = json::read_text<CratesResponse>(body);
  if (!found)
    return fail("Failed to parse {} response: {}", web::kRegistryName, found.error().message);
  if (found->crates.empty())
    return fail("No crates found for query '{}'", query);
  // front() needs the emptiness check above. `top` refers into `found`, which has to stay alive
  // until the result is formatted.
  const CrateInfo& top = found->crates.front();
  const std::string docs_url = fmt::format("{}/{}/latest/", web::address_of(web::kDocumentationHost), top.name);
  auto page = MORVANE_TRY(fetch_page_html(docs_url, user_agent, token));
  return fmt::format("# Crate: {} (top result for '{}')\n\n**Description**: {}\n**Docs URL**: {}\n**Found {} crates "
                     "total**\n\n---\n\n{}",
                     top.name, query, top.description.value_or("No description"), docs_url, found->crates.size(),
                     chain(page));
}

Result<nlohmann::json> search_lucide_icon_v1(const std::string& query, const CancellationToken& token) {
  const std::string address =
      fmt::format("{}/search?query={}&prefix=lucide", web::address_of(web::kIconApi), web::percent_encode(query));
  http::Client client;
  http::Request request{
      .url = address, .headers = {{"Accept", "application/json"}}, .timeout = 15s, .body_limit = http::kToolBodyLimit};
  auto body = MORVANE_TRY(get_page(client, std::move(request), token, [&](const PageFailure& failure) {
    switch (failure.kind) {
    case PageFailure::Kind::send:
      return Error(fmt::format("Failed to query Iconify API: {}", failure.text));
    case PageFailure::Kind::status:
      return Error(fmt::format("Iconify API returned HTTP {} for query '{}'", failure.text, query));
    default:
      return Error(fmt::format("Failed to parse Iconify response: {}", failure.text));
    }
  }));
  auto found = json::read_text<IconifySearchResponse>(body);
  if (!found)
    return fail("Failed to parse Iconify response: {}", found.error().message);
  nlohmann::json icons = nlohmann::json::array();
  for (std::string& name : found->icons) {
    // 7 is the length of "lucide:", so "lucide:house" becomes "house"; a name without the prefix
    // is kept unchanged.
    if (name.starts_with("lucide:"))
      name.erase(0, 7);
    icons.push_back(std::move(name));
  }
  // Taken before `icons` is moved into the result. It counts the names listed here, whereas
  // "total" is the number the service reports.
  const std::size_t returned = icons.size();
  return nlohmann::json{{"icons", std::move(icons)}, {"returned", returned}, {"total", found->total}};
}

} // namespace morvane::commands::docs

namespace morvane::commands::system {

Result<std::string> fetch_url(const std::string& url, const CancellationToken& token) {
  constexpr std::size_t kLimit = 50'000;
  http::Client client;
  auto response = MORVANE_TRY(client.send({.url = url, .body_limit = http::kToolBodyLimit}, token));
  std::string markdown = html::to_markdown(http::body_text(response.headers, response.body));
  // A page cut at the body limit says so like one cut here.
  if (markdown.size() <= kLimit && !response.truncated)
    return markdown;
  // The limit is in bytes, so the cut may fall inside a multi-byte character; utf8_floor moves it
  // back to a boundary to keep the text valid UTF-8.
  markdown.resize(utf8_floor(markdown, kLimit));
  return markdown + "... [Content truncated due to size]";
}

} // namespace morvane::commands::system
