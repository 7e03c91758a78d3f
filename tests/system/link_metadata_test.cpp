// Link previews against loopback pages: redirects, the tag fallbacks, the first 102,400 bytes only, icons made
// absolute, and video links with a working, a refused and a silent oEmbed endpoint.
#include <gtest/gtest.h>

#include "../http/test_server.hpp"
#include "support/scoped_env.hpp"
#include "system/link_metadata.hpp"
#include "json/write.hpp"

namespace morvane::commands::system {
namespace {

using namespace std::chrono_literals;
using test_support::ScopedEnv;
using testing::Responder;
using testing::ScriptedRequest;
using testing::TestServer;

// Serves small pages from a loopback server and compares the whole preview, written as compact
// JSON, with the expected text, so a missing field must appear as null and the key order counts.
// Environment settings point the video site at the same server, which makes its addresses count as
// video links. The derived fixture changes the domain so that the same server acts as an ordinary
// site. Tests register their routes first and then resolve an address.
class LinkMetadataTest : public ::testing::Test {
protected:
  // Has to be declared before the settings below, because the first of them asks it for its
  // address while the fixture is being built.
  TestServer server;
  // The video site is this server, recognised by a domain name its addresses hold.
  ScopedEnv site{"MORVANE_BASE_URL_YOUTUBE", server.url("").c_str()};
  // A name under .invalid never resolves, so expected thumbnail addresses can only have been put
  // together from the video id, not fetched.
  ScopedEnv images{"MORVANE_BASE_URL_YOUTUBE_IMAGES", "http://images.invalid"};
  ScopedEnv domain{"MORVANE_BASE_URL_YOUTUBE_DOMAIN", "127.0.0.1"};
  ScopedEnv short_domain{"MORVANE_BASE_URL_YOUTUBE_SHORT_DOMAIN", "short.invalid"};

  void page(const std::string& path, std::string html) {
    // The page text is captured by value because the route is used after this call has returned.
    server.route(path, [html](const ScriptedRequest&, Responder& out) {
      out.respond(200, {{"Content-Type", "text/html"}}, html);
    });
  }
  std::string resolve(const std::string& url) {
    auto found = resolve_link_metadata(url);
    // A failure becomes text too, so a failed comparison prints the error message.
    return found ? json::write_compact(*found) : "failed: " + found.error().message;
  }
};

// Pages on a host that is not the video site.
class PageMetadata : public LinkMetadataTest {
protected:
  ScopedEnv other_domain{"MORVANE_BASE_URL_YOUTUBE_DOMAIN", "video.invalid"};
};

TEST_F(PageMetadata, TagsTitleAndIconOfTheFinalPage) {
  // Each field has competing sources: og:title beats the Twitter and plain titles, the last
  // og:image wins, and a tag with both property and name counts by its property. The image stays
  // relative as written, while the icon is made absolute.
  page("/article", R"(<html><head><title>  Plain title </title>
      <meta property="og:title" content="OG title"><meta name="twitter:title" content="TW title">
      <meta property="og:image" content="/first.png"><meta property="og:image" content="/second.png">
      <meta property="og:description" name="description" content="property wins">
      <meta name="description" content="plain description">
      <link rel="shortcut icon" href="/favicon.ico"></head><body>x</body></html>)");
  server.route("/short", [](const ScriptedRequest&, Responder& out) { out.redirect(301, "/article"); });
  const std::string final_url = server.url("/article");
  EXPECT_EQ(resolve(server.url("/short")),
            R"({"final_url":")" + final_url +
                R"(","title":"OG title","description":"property wins","image":"/second.png","icon":")" +
                server.url("/favicon.ico") + R"("})");

  page("/plain", R"(<title> Just a title </title><link rel="icon" href="https://cdn.example.test/i.png">)");
  EXPECT_EQ(resolve(server.url("/plain")),
            R"({"final_url":")" + server.url("/plain") +
                R"(","title":"Just a title","description":null,"image":null,"icon":"https://cdn.example.test/i.png"})");
}

TEST_F(PageMetadata, TagsBeyondTheFirst100KilobytesAreNotRead) {
  // An og:title would beat the plain title if it were read, so the answer "early" proves that
  // reading stopped before it.
  const std::string tags = R"(<meta property="og:title" content="late">)";
  // Well past the first 102,400 bytes and the chunk that crosses them.
  page("/long", "<html><head><title>early</title></head><body>" + std::string(200'000, 'x') + tags + "</body>");
  EXPECT_EQ(resolve(server.url("/long")), R"({"final_url":")" + server.url("/long") +
                                              R"(","title":"early","description":null,"image":null,"icon":null})");
}

TEST_F(PageMetadata, UnreachableOrRefusedPagesAnswerTheAddressOnly) {
  server.route("/refused", [](const ScriptedRequest&, Responder& out) {
    out.respond(500, {}, R"(<meta property="og:title" content="error page">)");
  });
  // A closed port, an error status and an address without a host all give a successful answer with
  // null fields. The error page's own title must not appear in it.
  for (std::string url : {std::string("http://127.0.0.1:9/closed"), server.url("/refused"), std::string("http://")}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(resolve(url),
              R"({"final_url":")" + url + R"(","title":null,"description":null,"image":null,"icon":null})");
  }
}

TEST_F(LinkMetadataTest, VideoLinksTakeTheOembedTitleElseThePage) {
  const std::string video_page = R"(<title>Great Song - YouTube</title><meta property="og:site_name" content="YouTube">
      <span itemprop="author"><link itemprop="name" content="The Band"></span>
      <meta property="og:description" content="Official video"><link rel="icon" href="/yt.ico">)";
  page("/watch", video_page);
  server.route("/oembed", [](const ScriptedRequest& request, Responder& out) {
    // Only the good id gets a title here; the other id gets a 404 and so takes the page path.
    if (request.target.find("v=goodvideo01") != std::string::npos)
      out.respond(200, {}, R"({"title": "From oEmbed", "author_name": "Band Channel"})");
    else
      out.respond(404, {}, "Not Found");
  });

  // The id ends at the "&", so "&t=3" stays in the final address but not in the thumbnail's. The
  // null icon shows that the page's tags are not mixed in when oEmbed answers.
  const std::string thumbnail = "http://images.invalid/vi/goodvideo01/hqdefault.jpg";
  EXPECT_EQ(resolve(server.url("/watch?v=goodvideo01&t=3")),
            R"({"final_url":")" + server.url("/watch?v=goodvideo01&t=3") +
                R"(","title":"From oEmbed","description":"Channel: Band Channel","image":")" + thumbnail +
                R"(","icon":null})");

  // From the page, the " - YouTube" ending is removed from the title, and the author's name is
  // joined to the description with a bullet. The thumbnail still comes from the id.
  EXPECT_EQ(resolve(server.url("/watch?v=badvideo002")),
            R"({"final_url":")" + server.url("/watch?v=badvideo002") +
                R"(","title":"Great Song","description":"Channel: The Band • Official video",)"
                R"("image":"http://images.invalid/vi/badvideo002/hqdefault.jpg","icon":")" +
                server.url("/yt.ico") + R"("})");
}

// A silent oEmbed endpoint is given up after the page request's own limit; the page path answers then.
TEST_F(LinkMetadataTest, SilentOembedEndpointDoesNotHang) {
  page("/watch", "<title>Quiet - YouTube</title>");
  // The handler accepts the request but sends nothing, holding the connection until the client
  // closes it or 30 seconds pass.
  server.route("/oembed", [](const ScriptedRequest&, Responder& out) { out.wait_until_peer_closes(30s); });
  const std::string url = server.url("/watch?v=silentvideo");
  // With neither an author nor a description on the page, the description is null rather than an
  // empty "Channel:" text.
  EXPECT_EQ(resolve(url), R"({"final_url":")" + url +
                              R"(","title":"Quiet","description":null,)"
                              R"("image":"http://images.invalid/vi/silentvideo/hqdefault.jpg","icon":null})");
}

} // namespace
} // namespace morvane::commands::system
