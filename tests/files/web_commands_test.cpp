// The eight web commands through the headless program, every outside service a loopback stand-in: the e-mail set
// through the key-value command identifies the page fetches, the weather key set through its command reaches the
// weather API, and each command answers the body's result or its failure text.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../http/test_server.hpp"
#include "support/build_paths.hpp"
#include "support/headless_program.hpp"
#include "support/temp_folder.hpp"

namespace morvane::files_test {
namespace {

using nlohmann::json;
using testing::Responder;
using testing::ScriptedRequest;

// One server and one program run through the whole test, so settings stored by one step hold for
// the later ones. The failures for a missing e-mail and a missing weather key must therefore be
// checked before the commands that store them, and the key may change only after the tool calls
// that need it.
TEST(WebCommands, EachCommandAnswersThroughTheProgram) {
  testing::TestServer server;
  std::string user_agent;
  server.route("/page", [&](const ScriptedRequest& request, Responder& out) {
    // Overwritten by each request for the page, so the value checked further down belongs to the
    // latest fetch. That check has to stay right behind the identified fetch.
    user_agent = request.header("User-Agent");
    // The body serves several commands: the fetches turn the heading into "# Hello", while the
    // link metadata takes the title and the og:description. The page names no image and no icon,
    // which is why those two come out null.
    out.respond(200, {{"Content-Type", "text/html"}},
                R"(<html><head><title>T</title><meta property="og:description" content="D"></head>)"
                R"(<body><main><h1>Hello</h1></main></body></html>)");
  });
  server.route("/registry/api/v1/crates", [](const ScriptedRequest&, Responder& out) {
    out.respond(200, {}, R"({"crates": [{"name": "tokio", "description": "Async"}]})");
  });
  server.route("/docs/tokio/latest/",
               [](const ScriptedRequest&, Responder& out) { out.respond(200, {}, "<main><p>Runtime.</p></main>"); });
  server.route("/v1/current.json", [](const ScriptedRequest& request, Responder& out) {
    // Makes the weather answer depend on the stored key. A program that dropped or changed the key
    // would get the 401 and could not produce the Oslo result.
    if (request.target.find("key=wk-1") == std::string::npos) {
      out.respond(401, {}, "bad key");
      return;
    }
    out.respond(200, {}, R"({"location": {"name": "Oslo", "region": "Oslo"}, "current": {"temp_c": -2.5,
                          "humidity": 80, "wind_kph": 10, "condition": {"text": "Snow"}}})");
  });
  server.route("/results",
               [](const ScriptedRequest&, Responder& out) { out.respond(200, {}, R"("videoId":"abcdefghijk")"); });
  server.route("/oembed", [](const ScriptedRequest&, Responder& out) { out.respond(200, {}, R"({"title": "Clip"})"); });
  server.route("/icons/search", [](const ScriptedRequest&, Responder& out) {
    out.respond(200, {}, R"({"icons": ["lucide:house"], "total": 1, "limit": 64, "start": 0})");
  });

  test_support::TempFolder root{"morvane-web-commands"};
  const std::string base = server.url("");
  test_support::HeadlessProgram program(morvane::test_support::kMorvaneBinary, root.path(),
                                        {{"MORVANE_BASE_URL_CRATES", base + "/registry"},
                                         {"MORVANE_BASE_URL_DOCS", base + "/docs"},
                                         {"MORVANE_BASE_URL_WEATHER", base},
                                         {"MORVANE_BASE_URL_ICONS", base + "/icons"},
                                         {"MORVANE_BASE_URL_YOUTUBE", base}});
  const auto err = [&](const char* command, const json& args) { return program.call(command, args)["err"]; };

  // This command takes its tool arguments nested under "args" beside a workspace path, unlike the
  // flat arguments of the others. It works before an e-mail is stored, which the identified fetch
  // of the same page does not.
  EXPECT_EQ(program.ok("fetch_url", {{"workspacePath", "/nowhere"}, {"args", {{"url", server.url("/page")}}}}),
            "# Hello");
  EXPECT_EQ(err("fetch_url_as_markdown", {{"url", server.url("/page")}}), "Email required in settings");
  program.ok("set_db_key", {{"key", "user_email"}, {"value", "me@example.test"}});
  EXPECT_EQ(program.ok("fetch_url_as_markdown", {{"url", server.url("/page")}}), "# Hello");
  EXPECT_EQ(user_agent, "morvane/0.3.0-beta (me@example.test)");
  EXPECT_EQ(err("fetch_url_as_markdown", {{"url", "ftp://127.0.0.1/x"}}),
            "URL must use http or https protocol, got 'ftp'");
  // The documentation address is built from the base, the crate's name and "/latest/", so "tokio"
  // leads to the second route. The text under the rule is that page's main part.
  EXPECT_EQ(program.ok("search_rust_crate_docs", {{"query", "rt"}}),
            "# Crate: tokio (top result for 'rt')\n\n**Description**: Async\n**Docs URL**: " + base +
                "/docs/tokio/latest/\n**Found 1 crates total**\n\n---\n\nRuntime.");

  // Reading an absent key is an answer of null, while the weather command treats the same absence
  // as a failure.
  EXPECT_EQ(program.ok("get_weather_api_key", json::object()), json(nullptr));
  EXPECT_EQ(err("get_weather", {{"location", "Oslo"}}), "Weather API Key not found");
  program.ok("set_weather_api_key", {{"key", "wk-1"}});
  EXPECT_EQ(program.ok("get_weather_api_key", json::object()), "wk-1");
  // The one condition text fills both "condition" and "description", and the location joins name
  // and region with a comma, which gives "Oslo, Oslo" here.
  EXPECT_EQ(program.ok("get_weather", {{"location", "Oslo"}}), json({{"temperature", -2.5},
                                                                     {"condition", "Snow"},
                                                                     {"description", "Snow"},
                                                                     {"humidity", 80},
                                                                     {"wind_speed", 10.0},
                                                                     {"location", "Oslo, Oslo"}}));

  // The same bodies as tools, through the interface's tool call: the rendered text, or the failure.
  const auto tool = [&](const char* name, const json& args) {
    // An answer carries either "ok" or "err". The "ERR " prefix keeps a failure from passing for
    // rendered text in the checks below.
    const json answer = program.call(
        "call_mcp_tool", {{"name", name}, {"args", args}, {"workspacePath", ""}, {"workspaceProfileId", 1}});
    return answer.contains("ok") ? answer["ok"]["content"][0]["text"].get<std::string>()
                                 : "ERR " + answer["err"].get<std::string>();
  };
  EXPECT_TRUE(tool("fetch_url", json::object()).starts_with("ERR ")) << tool("fetch_url", json::object());
  EXPECT_EQ(tool("fetch_url", {{"url", server.url("/page")}}), "# Hello");
  EXPECT_TRUE(tool("fetch_url_as_markdown", json::object()).starts_with("ERR Invalid URL '': "));
  EXPECT_EQ(tool("fetch_url_as_markdown", {{"url", server.url("/page")}}), "# Hello");
  EXPECT_TRUE(tool("search_rust_crate_docs", {{"query", "rt"}}).starts_with("# Crate: tokio (top result for 'rt')"));
  EXPECT_NE(tool("search_lucide_icon_v1", {{"query", "home"}}).find("house"), std::string::npos);
  EXPECT_NE(tool("get_weather", {{"location", "Oslo"}}).find("Snow"), std::string::npos);
  // The count is given as 1.0 on purpose: the tool accepts the call and still answers, where the
  // command further down gets a plain 1.
  EXPECT_NE(tool("search_youtube", {{"query", "clip"}, {"n", 1.0}}).find("Clip"), std::string::npos);

  program.ok("set_weather_api_key", {{"key", ""}});
  EXPECT_EQ(program.ok("get_weather_api_key", json::object()), json(nullptr));

  // The command answers with a string that itself holds JSON, so it has to be parsed a second
  // time.
  const json videos = json::parse(program.ok("search_youtube", {{"query", "clip"}, {"n", 1}}).get<std::string>());
  ASSERT_EQ(videos.size(), 1u);
  EXPECT_EQ(videos[0]["title"], "Clip");
  // The link is built on the overridden base address, not on the public site's.
  EXPECT_EQ(videos[0]["url"], base + "/watch?v=abcdefghijk");

  // No redirect is involved, so the final address equals the one asked for.
  EXPECT_EQ(program.ok("resolve_link_metadata", {{"url", server.url("/page")}}),
            json({{"final_url", server.url("/page")},
                  {"title", "T"},
                  {"description", "D"},
                  {"image", nullptr},
                  {"icon", nullptr}}));
}

} // namespace
} // namespace morvane::files_test
