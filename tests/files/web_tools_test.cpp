// The web tools against scripted stand-ins on loopback speaking each service's public format: the plain and the
// identified page fetch, the documentation lookup, the icon search, the weather API and the video site (through the
// real curl). Every base address points at a stand-in.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <semaphore>
#include <thread>

#include "../http/test_server.hpp"
#include "files/docs.hpp"
#include "files/tool_rows.hpp"
#include "files/weather.hpp"
#include "files/youtube.hpp"
#include "settings/credentials.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_app.hpp"
#include "tools/execute_tool.hpp"
#include "json/write.hpp"

namespace morvane::commands {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::ScopedEnv;
using testing::Responder;
using testing::ScriptedRequest;
using testing::TestServer;

// The charset is part of the type so that these pages are read as UTF-8. The Latin-1 page below
// spells out its own type because its bytes need another charset.
const char* kHtml = "text/html; charset=utf-8";

// The member order matters: the server comes first because the environment entries after it are
// built from its address, and it is destroyed after them. GoogleTest builds a new fixture for each
// test, so routes, a stored e-mail or a stored key do not carry over from one test to the next.
class WebTools : public ::testing::Test {
protected:
  TestServer server;
  test_support::TempApp temp;
  // Registry, documentation and icons get path prefixes of their own, so one server can tell them
  // apart. The weather and video services need none because their paths, such as /v1/current.json
  // and /results, do not collide.
  ScopedEnv registry{"MORVANE_BASE_URL_CRATES", server.url("/registry").c_str()};
  ScopedEnv docs_host{"MORVANE_BASE_URL_DOCS", server.url("/docs").c_str()};
  ScopedEnv icons{"MORVANE_BASE_URL_ICONS", server.url("/icons").c_str()};
  ScopedEnv weather_api{"MORVANE_BASE_URL_WEATHER", server.url("").c_str()};
  ScopedEnv video_site{"MORVANE_BASE_URL_YOUTUBE", server.url("").c_str()};

  // The assertion needs a function returning void, hence this helper. When it fails, it marks the
  // test as failed but leaves only the helper; the calling test runs on.
  void set_email(const std::string& stored) { ASSERT_TRUE(user_settings::credentials::set_email(temp.app, stored)); }
  // Takes a result of whatever value type. A success yields a fixed text instead of a read of an
  // error that is not there, so an unexpected success shows up as a plain mismatch.
  std::string failure(const auto& result) { return result ? std::string("(succeeded)") : result.error().message; }
};

TEST_F(WebTools, FetchUrlConvertsAnyPageAndCutsOnCharacterBoundaries) {
  server.route("/missing", [](const ScriptedRequest&, Responder& out) {
    out.respond(404, {{"Content-Type", kHtml}}, "<h1>Not here</h1><p>Try <a href=\"/\">home</a>.</p>");
  });
  // "Latin-1" bytes are decoded by the charset the answer names.
  server.route("/latin", [](const ScriptedRequest&, Responder& out) {
    out.respond(200, {{"Content-Type", "text/html; charset=ISO-8859-1"}}, "<p>caf\xE9</p>");
  });
  // Registers the route again with a new text and fetches it at once. The text is captured by
  // value because the handler stays registered after this lambda has returned.
  auto page_of = [&](std::string text) {
    server.route("/big", [text](const ScriptedRequest&, Responder& out) { out.respond(200, {}, text); });
    return system::fetch_url(server.url("/big"));
  };

  // The plain fetch converts the page whatever its status, so a 404 gives its text and no failure.
  // The relative link is kept as written.
  EXPECT_EQ(system::fetch_url(server.url("/missing")).value_or("?"), "# Not here\n\nTry [home](/).");
  EXPECT_EQ(system::fetch_url(server.url("/latin")).value_or("?"), "caf\xC3\xA9");

  // The text of exactly 50,000 bytes comes back whole. With one byte more, 50,001, the last byte
  // is dropped and the notice is added, so the limit itself still counts as fitting.
  const std::string whole(50'000, 'a');
  EXPECT_EQ(page_of(whole).value_or("?"), whole);
  EXPECT_EQ(page_of(whole + "b").value_or("?"), whole + "... [Content truncated due to size]");
  // Byte 50,000 falls inside "é" (bytes 49,999 and 50,000): the cut moves back before it.
  EXPECT_EQ(page_of(std::string(49'999, 'a') + "\xC3\xA9" + "zz").value_or("?"),
            std::string(49'999, 'a') + "... [Content truncated due to size]");

  // Only the start of the message is fixed; what follows is the cause given by the transport.
  auto refused = system::fetch_url("file:///etc/passwd");
  EXPECT_TRUE(failure(refused).starts_with("Request to file:///etc/passwd failed: ")) << failure(refused);
}

// A hostile page never ends. Each fetch keeps what the body limit allows, ends the transfer there (the stand-in sees
// its connection closed) and says in its result that the page was cut.
TEST_F(WebTools, AnEndlessPageIsCutAtTheBodyLimit) {
  server.route("/endless", [](const ScriptedRequest&, Responder& out) {
    out.start(200, {{"Content-Type", kHtml}});
    const std::string paragraph = "<main><p>" + std::string(64 * 1024, 'a') + "</p></main>";
    // The loop has no other exit: it ends when a chunk can no longer be sent, which is when the
    // fetching side has closed the connection. A fetch that kept reading would keep this handler
    // running.
    while (out.chunk(paragraph)) {
    }
  });
  // Needed by the second case only; the plain fetch asks for no e-mail.
  set_email("me@example.test");
  struct Case {
    const char* name;
    std::function<Result<std::string>()> fetch;
    std::string notice;
  };
  // The notices differ because the cuts do. The plain fetch shortens its text to 50,000 bytes, and
  // its notice speaks of that size, while the identified fetch reports that reading stopped at 10
  // MB.
  const Case cases[] = {
      {"fetch_url", [&] { return system::fetch_url(server.url("/endless")); }, "... [Content truncated due to size]"},
      {"fetch_url_as_markdown", [&] { return docs::fetch_url_as_markdown(temp.app, server.url("/endless")); },
       "... [Page cut: only its first 10 MB were read]"},
  };
  // Counts across both cases: the first waits for one closed connection, the second for two. The
  // number has to grow by one per fetch, or the second case would be satisfied by the first one's
  // connection.
  int closed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = c.fetch();
    ASSERT_TRUE(page) << page.error().message;
    // Shows the last 200 bytes at most. Without the minimum, a shorter page would make the
    // unsigned subtraction wrap and substr throw.
    EXPECT_TRUE(page->ends_with(c.notice)) << page->substr(page->size() - std::min<std::size_t>(page->size(), 200));
    EXPECT_TRUE(server.wait_for_closed_connections(++closed, 10s));
  }
}

TEST_F(WebTools, TheEmailIsReadFromTheSettingsAndRequired) {
  struct Case {
    const char* stored; // nullptr: none stored
    const char* email;  // nullptr: "Email required in settings"
  };
  const Case cases[] = {
      {nullptr, nullptr},           {"   ", nullptr},   {"null", nullptr},
      {"\"null\"", nullptr},        {"\" \"", nullptr}, {"\"me@example.test\"", "me@example.test"},
      {" me@x.test ", "me@x.test"}, {"42", "42"},       {"\" padded@x.test \"", "padded@x.test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored ? c.stored : "(none)");
    // Each round overwrites what the round before stored, so the cases do not depend on one
    // another.
    set_email(c.stored ? c.stored : "");
    auto email = docs::get_user_email(temp.app);
    if (c.email)
      EXPECT_EQ(email.value_or("?"), c.email) << failure(email);
    else
      EXPECT_EQ(failure(email), "Email required in settings");
  }
}

TEST_F(WebTools, IdentifiedFetchChecksTheAddressAndTheAnswer) {
  std::atomic<int> requests{0};
  std::string user_agent;
  std::string accept;
  server.route("/page", [&](const ScriptedRequest& request, Responder& out) {
    ++requests;
    user_agent = request.header("User-Agent");
    accept = request.header("Accept");
    out.respond(200, {{"Content-Type", kHtml}},
                "<html><body><nav>menu</nav><main><h2>Title</h2><p>Body text.</p></main></body></html>");
  });
  server.route("/moved", [&](const ScriptedRequest&, Responder& out) { out.redirect(302, "/page"); });
  server.route("/gone", [](const ScriptedRequest&, Responder& out) { out.respond(404, {}, "no"); });

  // Without an e-mail nothing else is looked at.
  EXPECT_EQ(failure(docs::fetch_url_as_markdown(temp.app, "ftp://x")), "Email required in settings");
  set_email("me@example.test");

  const std::string port = std::to_string(server.port());
  struct Case {
    std::string url;
    std::string failure; // empty: succeeds
  };
  const Case cases[] = {
      {"", "Invalid URL '': "},
      {"not a url", "Invalid URL 'not a url': "},
      {"ftp://127.0.0.1/file", "URL must use http or https protocol, got 'ftp'"},
      {"file:///etc/passwd", "URL must use http or https protocol, got 'file'"},
      {"HTTP://127.0.0.1:" + port + "/page", ""},
      {server.url("/moved"), ""},
      {server.url("/gone"), "HTTP 404 for URL: " + server.url("/gone")},
      {"http://127.0.0.1:9/closed", "Failed to fetch http://127.0.0.1:9/closed: Request to http://127.0.0.1:9/closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto result = docs::fetch_url_as_markdown(temp.app, c.url);
    // The navigation text "menu" is absent from the expected result: when the page has a main
    // element, only its content is converted.
    if (c.failure.empty())
      EXPECT_EQ(result.value_or("?"), "## Title\n\nBody text.") << failure(result);
    else
      EXPECT_TRUE(failure(result).starts_with(c.failure)) << failure(result);
  }
  // Two cases reach the page, the one with the upper-case scheme and the redirected one. A higher
  // count would mean that a refused address was requested after all, or that a page was fetched
  // twice.
  EXPECT_EQ(requests.load(), 2);
  // The last request to reach the page came through the redirect, so these two checks also show
  // that the identification and the accepted types survive it.
  EXPECT_EQ(user_agent, "morvane/0.3.0-beta (me@example.test)");
  EXPECT_EQ(accept, "text/html,application/xhtml+xml");
}

TEST_F(WebTools, PackageLookupReadsTheRegistryThenTheDocumentation) {
  // The first crate has no description, which must give "No description". The total of 99 is a
  // decoy: the answer counts the entries in the list, here two. The handler reads this variable at
  // each request, so a later assignment changes the next answer.
  std::string crates = R"({"crates": [{"name": "serde_json", "max_stable_version": "1.0.1"},
                                      {"name": "other", "description": "x"}], "meta": {"total": 99}})";
  std::string target;
  server.route("/registry/api/v1/crates", [&](const ScriptedRequest& request, Responder& out) {
    target = request.target;
    out.respond(200, {{"Content-Type", "application/json"}}, crates);
  });
  server.route("/docs/serde_json/latest/", [](const ScriptedRequest&, Responder& out) {
    out.respond(200, {{"Content-Type", kHtml}}, "<body><main><h1>serde_json</h1><p>JSON.</p></main></body>");
  });
  EXPECT_EQ(failure(docs::search_rust_crate_docs(temp.app, "json")), "Email required in settings");
  set_email("me@example.test");

  // The query holds a blank, a slash and a letter outside ASCII. In the address they become %20,
  // %2F and %C3%BC, while the heading repeats the query as it was typed.
  auto found = docs::search_rust_crate_docs(temp.app, "serde json/ü");
  EXPECT_EQ(target, "/registry/api/v1/crates?q=serde%20json%2F%C3%BC&per_page=5&sort=relevance");
  EXPECT_EQ(found.value_or("?"), "# Crate: serde_json (top result for 'serde json/ü')\n\n**Description**: No "
                                 "description\n**Docs URL**: " +
                                     server.url("/docs") +
                                     "/serde_json/latest/\n**Found 2 crates total**\n\n---\n\n# serde_json\n\nJSON.")
      << failure(found);

  struct Case {
    std::string answer;
    std::string failure;
  };
  // An empty list is a normal answer with a failure text of its own, but an answer without the
  // "crates" key counts as unreadable. The third case passes the registry step and fails on the
  // documentation page, for which no route exists.
  const Case cases[] = {
      {R"({"crates": []})", "No crates found for query 'q'"},
      {R"({"other": []})", "Failed to parse crates.io response: "},
      {R"({"crates": [{"name": "nodocs"}]})", "HTTP 404 for URL: " + server.url("/docs") + "/nodocs/latest/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    crates = c.answer;
    auto result = docs::search_rust_crate_docs(temp.app, "q");
    EXPECT_TRUE(failure(result).starts_with(c.failure)) << failure(result);
  }
  // Takes the place of the earlier route. A failing registry is reported with its status and the
  // query in its unencoded form, "a b" and not "a%20b".
  server.route("/registry/api/v1/crates", [](const ScriptedRequest&, Responder& out) { out.respond(503, {}, "busy"); });
  EXPECT_EQ(failure(docs::search_rust_crate_docs(temp.app, "a b")), "Crates.io API returned HTTP 503 for query 'a b'");
}

TEST_F(WebTools, IconSearchStripsThePrefixAndNeedsNoEmail) {
  // The three names cover the prefix handling: "lucide:house" loses it, "house-plus" has none to
  // lose, and a bare prefix leaves an empty name that stays in the list. "returned" counts the
  // three names, while "total" passes on the service's own 7.
  std::string answer = R"({"icons": ["lucide:house", "house-plus", "lucide:"], "total": 7, "limit": 64, "start": 0})";
  std::string target;
  std::string accept;
  server.route("/icons/search", [&](const ScriptedRequest& request, Responder& out) {
    target = request.target;
    accept = request.header("Accept");
    out.respond(200, {}, answer);
  });
  auto found = docs::search_lucide_icon_v1("big house");
  ASSERT_TRUE(found) << failure(found);
  EXPECT_EQ(found->dump(), R"({"icons":["house","house-plus",""],"returned":3,"total":7})");
  EXPECT_EQ(target, "/icons/search?query=big%20house&prefix=lucide");
  EXPECT_EQ(accept, "application/json");

  // This answer lacks "limit" and "start", which the first one had. It is refused as unreadable
  // and is not taken for a search without hits.
  answer = R"({"icons": [], "total": 0})";
  EXPECT_TRUE(failure(docs::search_lucide_icon_v1("x")).starts_with("Failed to parse Iconify response: "));
}

TEST_F(WebTools, WeatherReadsTheCurrentConditions) {
  std::string answer;
  int status = 200;
  std::string target;
  server.route("/v1/current.json", [&](const ScriptedRequest& request, Responder& out) {
    target = request.target;
    out.respond(status, {{"Content-Type", "application/json"}}, answer);
  });
  // The temperature is a whole number here and the wind speed is not, so the conversion of both to
  // floating point is covered. The cases below each swap one piece of this text.
  const std::string full = R"({"location": {"name": "Klaten", "region": "Central Java"},
      "current": {"temp_c": 20, "humidity": 75, "wind_kph": 5.5, "condition": {"text": "Sunny"}}})";

  EXPECT_EQ(failure(weather::get_weather(temp.app, "x")), "Weather API Key not found");
  ASSERT_TRUE(user_settings::credentials::set_weather_key(temp.app, "wk-secret"));

  answer = full;
  auto data = weather::get_weather(temp.app, "Klaten, Central Java");
  ASSERT_TRUE(data) << failure(data);
  // Compared as written text to fix the order of the keys and the form of the numbers: the
  // temperature 20 becomes 20.0, while the humidity stays the integer 75.
  EXPECT_EQ(morvane::json::write_compact(*data),
            R"({"temperature":20.0,"condition":"Sunny","description":"Sunny",)"
            R"("humidity":75,"wind_speed":5.5,"location":"Klaten, Central Java"})");
  // Blanks in the place are encoded and its comma is left alone. The stored key travels in the
  // query, which is why the last checks of this test look for it in a failure message.
  EXPECT_EQ(target, "/v1/current.json?key=wk-secret&q=Klaten,%20Central%20Java&aqi=no");

  struct Case {
    const char* name;
    std::string from;
    std::string to;
    std::string outcome; // the location, or the failure
  };
  // A missing region is tolerated and leaves the separator behind the name, "Klaten, ". The
  // humidity must be an unsigned integer, so 75.0 and -1 are both refused, although a whole number
  // is fine for the temperature. The other gaps are each reported by the field they concern.
  const Case cases[] = {
      {"no region", R"("region": "Central Java")", R"("country": "ID")", "Klaten, "},
      {"fractional humidity", R"("humidity": 75)", R"("humidity": 75.0)", "Failed to parse humidity"},
      {"negative humidity", R"("humidity": 75)", R"("humidity": -1)", "Failed to parse humidity"},
      {"text temperature", R"("temp_c": 20)", R"("temp_c": "20")", "Failed to parse temperature"},
      {"no condition", R"("condition": {"text": "Sunny"})", R"("c": 1)", "Failed to parse condition"},
      {"no wind", R"("wind_kph": 5.5)", R"("w": 1)", "Failed to parse wind speed"},
      {"no name", R"("name": "Klaten")", R"("n": 1)", "Failed to parse location name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer = full;
    // The text to replace must occur in the full answer exactly as spelled in the table. Otherwise
    // find gives npos and replace throws std::out_of_range.
    answer.replace(answer.find(c.from), c.from.size(), c.to);
    auto result = weather::get_weather(temp.app, "k");
    EXPECT_EQ(result ? result->location : failure(result), c.outcome);
  }

  // For an error status the body is not parsed: it goes into the message as it came.
  status = 400;
  answer = R"({"error":{"code":1003,"message":"Parameter q is missing."}})";
  EXPECT_EQ(failure(weather::get_weather(temp.app, "")), std::string("Weather API request failed: ") + answer);
  EXPECT_EQ(target, "/v1/current.json?key=wk-secret&q=&aqi=no");

  // The key rides in the address: a failure names neither (the cause may name the host).
  ScopedEnv closed{"MORVANE_BASE_URL_WEATHER", "http://127.0.0.1:9"};
  const std::string transport = failure(weather::get_weather(temp.app, "k"));
  EXPECT_FALSE(transport.empty());
  EXPECT_EQ(transport.find("wk-secret"), std::string::npos) << transport;
  EXPECT_EQ(transport.find("current.json"), std::string::npos) << transport;
}

// The video site stand-in: a results page and the oEmbed endpoint, reached by the real curl.
class VideoSearch : public WebTools {
protected:
  // Runs before each test body. The second id gets a 404 so that a video without a description can
  // be tested, and all other ids share one answer.
  void SetUp() override {
    server.route("/oembed", [this](const ScriptedRequest& request, Responder& out) {
      if (request.target.find("v=bbbbbbbbbbb") != std::string::npos) {
        out.respond(404, {}, "Not Found");
        return;
      }
      // The author's address, the type and the thumbnail fields are left out and must come back as
      // null. The foreign "video_id" must not replace the id found on the page, and "extra" must
      // not appear at all.
      out.respond(200, {{"Content-Type", "application/json"}},
                  R"({"title": "Song", "author_name": "Band", "width": 200, "video_id": "ignored", "extra": true})");
    });
  }
  // Must be called before a search. A new call replaces the page, and the handler keeps its own
  // copy of the text because it runs after this method has returned.
  void results_page(std::string page) {
    server.route("/results", [this, page](const ScriptedRequest& request, Responder& out) {
      last_target = request.target;
      out.respond(200, {{"Content-Type", kHtml}}, page);
    });
  }
  std::string last_target;
  // Holds the table of running calls, through which a search started under a call id can be
  // aborted.
  tool_executor::ToolState state;
};

TEST_F(VideoSearch, IdsFromThePageAreDescribedByTheirOembed) {
  // The repeated id is dropped, and the /watch link is not used because the page has "videoId"
  // entries. Such links count only when there are none, as the first case further down shows.
  results_page(R"({"videoId":"aaaaaaaaaaa"} {"videoId":"bbbbbbbbbbb"} {"videoId":"aaaaaaaaaaa"} /watch?v=ccccccccccc)");
  auto found = youtube::search_youtube("artist é", std::nullopt, std::nullopt, state);
  ASSERT_TRUE(found) << failure(found);
  EXPECT_EQ(last_target, "/results?search_query=artist%20%C3%A9");
  const std::string site = server.url("");
  EXPECT_EQ(*found, R"([{"title":"Song","author_name":"Band","author_url":null,"type":null,"height":null,"width":200,)"
                    R"("version":null,"provider_name":null,"provider_url":null,"thumbnail_height":null,)"
                    R"("thumbnail_width":null,"thumbnail_url":null,"html":null,"video_id":"aaaaaaaaaaa","url":")" +
                        site +
                        R"(/watch?v=aaaaaaaaaaa"},{"title":"YouTube Video","author_name":null,"author_url":null,)"
                        R"("type":null,"height":null,"width":null,"version":null,"provider_name":null,)"
                        R"("provider_url":null,"thumbnail_height":null,"thumbnail_width":null,"thumbnail_url":null,)"
                        R"("html":null,"video_id":"bbbbbbbbbbb","url":")" +
                        site + R"(/watch?v=bbbbbbbbbbb"}])");

  struct Case {
    const char* page;
    std::optional<std::uint64_t> n;
    std::string ids; // or the failure
  };
  // The links serve as a fallback, a count of 1 stops after the first id, and a count of 0 gives
  // the same failure as a page without videos, not an empty list.
  const Case cases[] = {
      {"/watch?v=ccccccccccc /watch?v=ddddddddddd", std::nullopt, "ccccccccccc ddddddddddd"},
      {R"("videoId":"aaaaaaaaaaa" "videoId":"eeeeeeeeeee")", 1, "aaaaaaaaaaa"},
      {R"("videoId":"aaaaaaaaaaa")", 0, "No video results found on YouTube"},
      {"nothing here", std::nullopt, "No video results found on YouTube"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    results_page(c.page);
    auto result = youtube::search_youtube("q", c.n, std::nullopt, state);
    std::string ids;
    if (result) {
      for (const auto& video : json::parse(*result))
        ids += (ids.empty() ? "" : " ") + video["video_id"].get<std::string>();
    }
    EXPECT_EQ(result ? ids : failure(result), c.ids);
  }
}

// The count bounds the distinct ids answered, in page order: a repeated id counts once. The tool passes `n` only
// when it is a whole number of no sign; any other value means the default of five.
TEST_F(VideoSearch, CountBoundsTheDistinctIdsAndTheToolPassesOnlyAnUnsignedInteger) {
  // Nine "videoId" entries hold seven different ids, and the link at the end adds none while such
  // entries exist. With a count of 3 the repeated first id is skipped, giving 01, 02 and 03.
  results_page(R"("videoId":"video_00001" "videoId":"video_00001" "videoId":"video_00002" "videoId":"video_00003" )"
               R"("videoId":"video_00002" "videoId":"video_00004" "videoId":"video_00005" "videoId":"video_00006" )"
               R"("videoId":"video_00007" /watch?v=watched_001)");
  // Shortens an answer for the tables below: each id has 11 characters, so cutting the first nine
  // leaves its number. A failure is returned as its message, so one comparison covers both
  // outcomes.
  const auto ids = [&](const Result<std::string>& result) {
    if (!result)
      return result.error().message;
    std::string out;
    for (const auto& video : json::parse(*result))
      out += video["video_id"].get<std::string>().substr(9);
    return out;
  };
  struct BodyCase {
    std::optional<std::uint64_t> n;
    std::string ids; // the last two characters of each id, or the failure
  };
  // Without a count the search stops at five ids. A count of 100 is no error; it just yields the
  // seven the page has.
  const BodyCase body_cases[] = {
      {std::nullopt, "0102030405"}, {3, "010203"}, {7, "01020304050607"}, {100, "01020304050607"}};
  for (const BodyCase& c : body_cases) {
    SCOPED_TRACE(c.n ? std::to_string(*c.n) : "no n");
    EXPECT_EQ(ids(youtube::search_youtube("q", c.n, std::nullopt, state)), c.ids);
  }

  // The tool is called through its row in a real table, so the reading of its arguments is tested
  // along with the search.
  tool_executor::ToolTable table;
  files::add_tools(table);
  const tool_executor::ToolContext context{};
  struct ToolCase {
    json n;
    std::string ids;
  };
  // Zero is a valid count and reaches the search, which then finds nothing. The values 2.0, -1,
  // "2" and null are not refused; the tool leaves them out and the default of five applies.
  const ToolCase tool_cases[] = {
      {2, "0102"},         {0, "No video results found on YouTube"},
      {2.0, "0102030405"}, {-1, "0102030405"},
      {"2", "0102030405"}, {nullptr, "0102030405"},
  };
  for (const ToolCase& c : tool_cases) {
    SCOPED_TRACE(c.n.dump());
    auto answer = tool_executor::execute_tool(table, context, "search_youtube", {{"query", "q"}, {"n", c.n}},
                                              CancellationToken());
    // The tool's answer is a JSON value holding a string, so it is turned back into the result
    // type that the helper reads.
    EXPECT_EQ(ids(answer ? Result<std::string>(answer->get<std::string>()) : tl::unexpected(answer.error())), c.ids);
  }
}

TEST_F(VideoSearch, AbortDuringThePageDownloadCancelsTheSearch) {
  std::binary_semaphore arrived(0);
  server.route("/results", [&](const ScriptedRequest&, Responder& out) {
    arrived.release();
    // No answer is ever sent. The handler holds the connection until the other side closes it, so
    // the search cannot finish by getting its page.
    out.wait_until_peer_closes(20s);
  });
  // The abort needs a thread of its own, since the search blocks the calling one. The limited wait
  // lets this thread end even if no request arrives, so the join below cannot hang on it.
  std::thread aborter([&] {
    if (arrived.try_acquire_for(10s)) {
      EXPECT_TRUE(state.calls->abort("call-1"));
    }
  });
  auto result = youtube::search_youtube("q", std::nullopt, std::string("call-1"), state);
  // Has to come before the test ends: the thread uses the semaphore by reference, and destroying a
  // std::thread that is still joinable ends the process.
  aborter.join();
  EXPECT_EQ(failure(result), "Tool execution cancelled");
  // The call id must be gone from the table once the search has returned, also after an abort.
  EXPECT_FALSE(state.calls->contains("call-1"));
}

} // namespace
} // namespace morvane::commands
