/*
 * Builds a link preview from an address. resolve_link_metadata opens a stream, takes the final URL
 * from the response head and, for a video address, first asks the oEmbed endpoint; a title from
 * there ends the work early. Otherwise the body of a 2xx answer is collected and read_page fills
 * the fields from its tags. All steps write into one LinkMetadata, so order decides which source
 * wins: the page replaces title and description but keeps an image that is already set.
 */
#include "system/link_metadata.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "core/utf8.hpp"
#include "files/html_document.hpp"
#include "files/web_services.hpp"
#include "http/client.hpp"
#include "json/parse.hpp"

namespace morvane::commands::system {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kBrowserAgent = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like "
                                           "Gecko) Chrome/124.0.0.0 Safari/537.36";
constexpr auto kTimeLimit = 10s;
constexpr std::size_t kPageBytes = 102'400;

http::Headers browser_headers() {
  return {
      {"User-Agent", std::string(kBrowserAgent)},
      {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8"},
      {"Accept-Language", "en-US,en;q=0.9"},
      {"Cache-Control", "no-cache"},
      {"Pragma", "no-cache"},
      {"Sec-Ch-Ua", R"("Chromium";v="124", "Google Chrome";v="124", "Not-A.Brand";v="99")"},
      {"Sec-Ch-Ua-Mobile", "?0"},
      {"Sec-Ch-Ua-Platform", "\"Windows\""},
      {"Sec-Fetch-Dest", "document"},
      {"Sec-Fetch-Mode", "navigate"},
      {"Sec-Fetch-Site", "none"},
      {"Sec-Fetch-User", "?1"},
      {"Upgrade-Insecure-Requests", "1"},
  };
}

// The query form is tried first: an address ending in "watch?v=abc&t=5" gives "abc". Failing that,
// the short domain followed by "/abc?t=5" gives "abc" too. With no "&" or "?" after the id, find
// gives npos and the whole rest is kept.
std::optional<std::string> video_id(const std::string& final_url, const std::string& short_domain) {
  if (auto at = final_url.find("v="); at != std::string::npos) {
    std::string rest = final_url.substr(at + 2);
    return rest.substr(0, rest.find('&'));
  }
  if (auto at = final_url.find(short_domain + "/"); at != std::string::npos) {
    std::string rest = final_url.substr(at + short_domain.size() + 1);
    return rest.substr(0, rest.find('?'));
  }
  return std::nullopt;
}

// The oEmbed title and channel of a video; nothing of them when the request fails or the answer is no object.
void describe_video(const std::string& site, const std::string& id, LinkMetadata& metadata,
                    const CancellationToken& token) {
  const std::string watch = fmt::format("{}/watch?v={}", site, id);
  http::Client client;
  // A silent endpoint must not hold the preview for ever: the same limit as the page request.
  auto answer = client.send({.url = fmt::format("{}/oembed?url={}&format=json", site, watch),
                             .timeout = kTimeLimit,
                             .body_limit = http::kToolBodyLimit},
                            token);
  // Failures are silent here: the title stays unset, and that is what sends resolve_link_metadata
  // on to the page itself.
  if (!answer)
    return;
  auto parsed = json::parse(answer->body);
  if (!parsed || !parsed->is_object())
    return;
  // Title and channel are taken independently, so an answer with only one of them still fills that
  // one.
  if (auto title = parsed->find("title"); title != parsed->end() && title->is_string())
    metadata.title = title->get<std::string>();
  if (auto author = parsed->find("author_name"); author != parsed->end() && author->is_string())
    metadata.description = fmt::format("Channel: {}", author->get<std::string>());
}

void read_page(std::string_view page, bool video_site, LinkMetadata& metadata) {
  html::Document document(page);
  // The nodes belong to document, so root and every node found from it are valid only within this
  // call.
  const GumboNode* root = document.document();

  std::optional<std::string> page_title;
  if (auto selector = html::Selector::parse("title")) {
    if (const GumboNode* title = html::select_first(root, *selector))
      page_title = std::string(trim_ascii_space(html::text_content(title)));
  }

  std::map<std::string, std::string> tags;
  static const std::string_view kKeys[] = {"og:title",      "og:image",      "og:description",      "og:site_name",
                                           "twitter:title", "twitter:image", "twitter:description", "description"};
  // An explicit stack in place of recursion, so deeply nested markup cannot exhaust the call
  // stack.
  std::vector<const GumboNode*> stack{root};
  // Every meta element in document order (the walk keeps it: children are pushed in reverse).
  while (!stack.empty()) {
    const GumboNode* node = stack.back();
    stack.pop_back();
    if (html::tag_name(node) == "meta") {
      // A name attribute counts only on an element without a property attribute.
      auto key = html::attribute(node, "property");
      if (!key)
        key = html::attribute(node, "name");
      auto content = html::attribute(node, "content");
      // A key that occurs twice keeps the content of its last element, since the walk follows
      // document order.
      if (key && content && std::find(std::begin(kKeys), std::end(kKeys), *key) != std::end(kKeys))
        tags[std::string(*key)] = std::string(*content);
    }
    if (const GumboVector* children = html::children_of(node)) {
      // i is unsigned, so it runs from length down to 1 and indexes i - 1; a loop testing for i >=
      // 0 would never end.
      for (unsigned i = children->length; i > 0; --i)
        stack.push_back(static_cast<const GumboNode*>(children->data[i - 1]));
    }
  }
  auto tag = [&](const char* key) -> std::optional<std::string> {
    auto found = tags.find(key);
    return found == tags.end() ? std::nullopt : std::optional<std::string>(found->second);
  };
  // Presence decides, not content: an empty og:title still wins over a filled twitter:title.
  auto first_of = [](std::optional<std::string> a, std::optional<std::string> b) { return a ? a : b; };

  metadata.title = first_of(first_of(tag("og:title"), tag("twitter:title")), page_title);
  metadata.description = first_of(first_of(tag("og:description"), tag("twitter:description")), tag("description"));
  // Keeps the thumbnail that resolve_link_metadata derived from a video id.
  if (!metadata.image)
    metadata.image = first_of(tag("og:image"), tag("twitter:image"));

  if (video_site) {
    if (metadata.title) {
      std::string title = *metadata.title;
      // Ten is the length of " - YouTube", so "Clip - YouTube" becomes "Clip". Each pass shortens
      // the title, so the loop ends.
      for (std::size_t at; (at = title.find(" - YouTube")) != std::string::npos;)
        title.erase(at, 10);
      std::string trimmed(trim_ascii_space(title));
      // If nothing but the site's name would remain, the title stays as the page gave it.
      if (!trimmed.empty() && trimmed != "YouTube")
        metadata.title = trimmed;
    }
    std::optional<std::string> channel;
    // A site name of "YouTube" names the site and not a channel, so the search then goes to the
    // itemprop links.
    if (auto site_name = tag("og:site_name"); site_name && *site_name != "YouTube") {
      channel = site_name;
    } else if (auto selector =
                   html::Selector::parse("link[itemprop='name'], span[itemprop='author'] link[itemprop='name']")) {
      if (const GumboNode* found = html::select_first(root, *selector)) {
        if (auto content = html::attribute(found, "content"))
          channel = std::string(*content);
      }
    }
    if (channel) {
      // With channel "Ann", an empty description becomes "Channel: Ann" and "Hello" becomes
      // "Channel: Ann • Hello"; one that already mentions Ann is left alone.
      if (!metadata.description || metadata.description->empty())
        metadata.description = fmt::format("Channel: {}", *channel);
      else if (metadata.description->find(*channel) == std::string::npos)
        metadata.description = fmt::format("Channel: {} • {}", *channel, *metadata.description);
    }
  }

  // Matches any rel containing "icon", "shortcut icon" among them; the first such link is used.
  if (auto selector = html::Selector::parse("link[rel*='icon']")) {
    if (const GumboNode* link = html::select_first(root, *selector)) {
      if (auto href = html::attribute(link, "href")) {
        std::string reference(*href);
        if (reference.size() > 3 && reference.starts_with("http"))
          metadata.icon = reference;
        else
          metadata.icon = web::resolve_url(metadata.final_url, reference);
      }
    }
  }
}

} // namespace

Result<LinkMetadata> resolve_link_metadata(const std::string& url, const CancellationToken& token) {
  LinkMetadata metadata{.final_url = url};
  http::Client client;
  http::Stream stream =
      client.stream({.url = url, .headers = browser_headers(), .timeout = kTimeLimit, .body_limit = kPageBytes}, token);
  http::StreamEvent first = stream.receive();
  // An End with no Head before it means no response arrived. The preview is then a success holding
  // only the address asked for.
  if (std::holds_alternative<http::End>(first))
    return metadata;
  auto head = std::get<http::Head>(std::move(first));
  metadata.final_url = head.url;

  const std::string domain = web::address_of(web::kVideoDomain);
  const std::string short_domain = web::address_of(web::kVideoShortDomain);
  const bool video_site = metadata.final_url.find(domain) != std::string::npos ||
                          metadata.final_url.find(short_domain) != std::string::npos;
  if (video_site) {
    if (auto id = video_id(metadata.final_url, short_domain)) {
      // Set before the oEmbed request, so the thumbnail remains whatever that request brings.
      metadata.image = fmt::format("{}/vi/{}/hqdefault.jpg", web::address_of(web::kVideoImages), *id);
      describe_video(web::address_of(web::kVideoSite), *id, metadata, token);
      // Returns with the page body unread, which leaves the icon unset.
      if (metadata.title)
        return metadata;
    }
  }
  // Tested only after the video step, so a video whose page answers with an error status can still
  // get its title from oEmbed.
  if (head.status < 200 || head.status > 299)
    return metadata;

  std::string page;
  for (;;) {
    http::StreamEvent event = stream.receive();
    if (auto* chunk = std::get_if<http::BodyChunk>(&event)) {
      page += chunk->bytes;
    } else {
      auto& end = std::get<http::End>(event);
      // Unlike a request that never got a response, a body that breaks off midway is reported as a
      // failure.
      if (end.failure)
        return tl::unexpected(*end.failure);
      break;
    }
  }
  // Converted only once all chunks are joined, because a chunk may end inside a character. The
  // temporary text lives until read_page returns, and metadata holds copies.
  read_page(utf8_lossy(page), video_site, metadata);
  return metadata;
}

} // namespace morvane::commands::system
