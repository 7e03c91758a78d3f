// The model-list, Interactions, proxy and abort commands through the `morvane` program itself, headless, against
// loopback stand-ins.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "standins.hpp"
#include "support/build_paths.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"

namespace morvane::providers {
namespace {

using morvane::testing::Responder;
using morvane::testing::ScriptedRequest;
using morvane::testing::TestServer;
using nlohmann::json;
using test_support::ScopedEnv;
using test_support::TempFolder;

// Reads the file's bytes unchanged. A file that can't be opened gives an empty string rather than
// an error, so a missing output file looks like no output.
std::string read_all(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Output lines of one headless run fed `input`.
std::vector<json> run_headless(const TempFolder& io, const std::string& input) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the shell opens it as the program's input.
  std::ofstream(io.path() / "in") << input;
  // Single quotes keep a folder path with spaces as one shell word. Standard error goes to its own
  // file so that it can't mix with the JSON lines on standard output.
  const std::string command =
      fmt::format("'{}' --headless < '{}' > '{}' 2> '{}'", morvane::test_support::kMorvaneBinary,
                  (io.path() / "in").string(), (io.path() / "out").string(), (io.path() / "err").string());
  // The call blocks until the program exits, so the output file is complete when it is read below.
  // The check doesn't stop the run: a non-zero exit is reported with the error text and parsing
  // still goes ahead.
  EXPECT_EQ(std::system(command.c_str()), 0) << read_all(io.path() / "err");
  std::vector<json> lines;
  std::istringstream out(read_all(io.path() / "out"));
  // Each output line has to be one whole JSON value. parse throws on anything else, a blank line
  // included, and that fails the test.
  for (std::string line; std::getline(out, line);)
    lines.push_back(json::parse(line));
  return lines;
}

TEST(ProviderCommandsProgram, ModelsStatusProxyAndAbortThroughTheProgram) {
  // The environment must be set before run_headless, because the child process inherits it when it
  // starts.
  TempFolder home("morvane-providers-program");
  ScopedEnv home_env("HOME", home.path().c_str());
  ScopedEnv state_env("XDG_STATE_HOME", (home.path() / "state").c_str());
  ScopedEnv data_env("XDG_DATA_HOME", (home.path() / "data").c_str());
  ScopedEnv probe_env("MORVANE_CONNECTIVITY_TARGETS", "127.0.0.1:9");
  testing::ProviderEnvironment env;

  testing::OllamaStandIn ollama;
  // The model is listed by its tag and described by a separate show reply. The 8192 given there
  // comes back below as max_context_length.
  ollama.tags = {"tiny:1b"};
  ollama.shown["tiny:1b"] = testing::ollama_show({"completion", "tools"}, {{"llama.context_length", 8192}});
  env.point("ollama", ollama.origin());
  TestServer gemini;
  gemini.route("/v1beta/interactions", [](const ScriptedRequest&, Responder& out) {
    out.start(200, {{"Content-Type", "text/event-stream"}, {"X-Stand-In", "gemini"}});
    out.chunk("data: {\"event_type\":\"interaction.start\"}\n\n");
    out.finish();
  });
  env.point("gemini", gemini.url(""));

  const json proxied = {{"message_id", "m-1"},
                        {"method", "POST"},
                        {"url", gemini.url("/v1beta/interactions")},
                        {"headers", json::object()},
                        {"body", {{"input", "hello"}}}};
  TempFolder io("morvane-providers-io");
  // dump() without an indent puts no line breaks in its output, so each request takes exactly one
  // input line. The ids 1 to 4 pair the answers with the requests, and the onEvent text is what
  // the streamed line is later found by.
  const auto lines = run_headless(
      io,
      json{{"id", 1}, {"cmd", "get_models"}, {"args", {{"provider", "ollama"}}}}.dump() + "\n" +
          json{{"id", 2}, {"cmd", "get_interaction_status"}, {"args", {{"interactionId", "i-1"}}}}.dump() + "\n" +
          json{{"id", 3}, {"cmd", "proxy_request"}, {"args", {{"req", proxied}, {"onEvent", "__CHANNEL__:7"}}}}.dump() +
          "\n" + json{{"id", 4}, {"cmd", "abort_request"}, {"args", {{"messageId", "m-9"}}}}.dump() + "\n");

  // Returns the first matching line, or JSON null when none matches, so a caller can test for
  // absence.
  auto find = [&](auto&& match) -> json {
    for (const auto& line : lines)
      if (match(line))
        return line;
    return nullptr;
  };
  // Event lines carry no id. The null default makes them compare unequal to the number instead of
  // throwing.
  auto answer = [&](int id) { return find([id](const json& line) { return line.value("id", json()) == id; }); };

  const json models = answer(1);
  // These two checks must stop the test: indexing a const JSON value by a missing key or past its
  // end is undefined. If no answer came, models is null, contains gives false and the message
  // shows "null".
  ASSERT_TRUE(models.contains("ok")) << models.dump();
  ASSERT_FALSE(models["ok"].empty());
  EXPECT_EQ(models["ok"][0]["id"], "ollama/tiny:1b");
  EXPECT_EQ(models["ok"][0]["max_context_length"], 8192);
  EXPECT_EQ(models["ok"][0]["pricing_source"], "free");

  // Whole objects are compared, so an extra key in an answer fails as well.
  EXPECT_EQ(answer(2), (json{{"id", 2}, {"err", "API Key not found"}}));
  EXPECT_EQ(answer(3), (json{{"id", 3}, {"ok", nullptr}}));
  EXPECT_EQ(answer(4), (json{{"id", 4}, {"ok", nullptr}}));

  const json headers = find([](const json& line) { return line.value("event", "") == "proxy-headers"; });
  ASSERT_FALSE(headers.is_null());
  EXPECT_EQ(headers["payload"]["x-stand-in"], "gemini");
  // The first line for this channel must hold the full event text, with its closing blank line.
  // Without such a line chunk is null and value() throws, which fails the test.
  const json chunk = find([](const json& line) { return line.value("channel", "") == "__CHANNEL__:7"; });
  EXPECT_EQ(chunk.value("payload", ""), "data: {\"event_type\":\"interaction.start\"}\n\n");
  // Nothing was registered under m-9: no "aborted" event.
  EXPECT_TRUE(find([](const json& line) { return line.value("event", "") == "agent-event"; }).is_null());
}

} // namespace
} // namespace morvane::providers
