// The two discovery commands: the local Ollama server's models with their context lengths, and the runtimes that
// start on a PATH of fixture programs.

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "http/client.hpp"
#include "mcp/admin.hpp"
#include "providers/standins.hpp"
#include "support/temp_folder.hpp"
#include "json/write.hpp"

namespace {

using namespace morvane;
using namespace morvane::commands::mcp_client;
using morvane::providers::testing::ollama_show;
using morvane::providers::testing::OllamaStandIn;
using morvane::providers::testing::ProviderEnvironment;
using nlohmann::json;

TEST(McpDiscovery, LocalModelsWithTheirContextLengths) {
  ProviderEnvironment environment;
  // Nothing listening: no models and no error.
  EXPECT_EQ(morvane::json::write_compact(get_local_models()), "[]");

  OllamaStandIn ollama;
  environment.point("ollama", ollama.origin());
  // Names containing "embed" in lower case are left out of the result. "EMBEDDER" stays, so the
  // match depends on case. The others keep the order of this list.
  ollama.tags = {"llama3.2:3b", "nomic-embed-text", "my-embedding-model", "EMBEDDER", "qwen:7b", "fractional", "gone"};
  ollama.shown["llama3.2:3b"] =
      ollama_show({"completion"}, {{"general.architecture", "llama"}, {"llama.context_length", 131072}});
  // Of two matching keys the one that sorts first counts; "details" only when model_info has none.
  ollama.shown["EMBEDDER"] = ollama_show({"completion"}, {{"b.context_length", 2048}, {"a.context_length", 1024}});
  // The length in model_info is a string and does not count as a number, so the 8192 from
  // "details" is used.
  ollama.shown["qwen:7b"] = ollama_show({"completion"}, {{"qwen.context_length", "32768"}}, {{"context_length", 8192}});
  // Neither source is usable: 4096.0 is a floating-point value and "8192" a string, so the model
  // is listed with null.
  ollama.shown["fractional"] =
      ollama_show({"completion"}, {{"x.context_length", 4096.0}}, {{"context_length", "8192"}});
  // The server answers 404 for this model. The list still shows it, with null for its length.
  ollama.unknown = {"gone"};
  EXPECT_EQ(morvane::json::write_compact(get_local_models()),
            R"x([{"name":"llama3.2:3b","max_context":131072},{"name":"EMBEDDER","max_context":1024},)x"
            R"x({"name":"qwen:7b","max_context":8192},{"name":"fractional","max_context":null},)x"
            R"x({"name":"gone","max_context":null}])x");

  // Asked for one model directly, the lookup returns the reason that the list above reduces to
  // null: a refused request in the first case, a reply without a usable length in the second.
  http::Client client;
  auto missing = get_local_context_length(client, ollama.origin(), "gone");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Ollama /api/show error: 404 Not Found");
  auto none = get_local_context_length(client, ollama.origin(), "fractional");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "context_length not found");
}

TEST(McpDiscovery, RuntimesThatStartAlongThePath) {
  test_support::TempFolder bin;
  // The stream is a temporary and closes at the end of its statement, so the script is complete on
  // disk before its mode is set and it can be run.
  auto program = [&](const std::string& name, const std::string& body, mode_t mode) {
    auto path = bin.path() / name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), mode);
  };
  program("npx", "echo 10.9.0", 0755);
  program("node", "exit 3", 0755);           // started: available whatever its status
  program("python3", "echo Python 3", 0644); // not executable: missing
  // Prints nothing for a second and must still be listed: slow output is not taken for a missing
  // program.
  program("uv", "sleep 1; echo uv 0.5", 0755);
  // Only fixture folders are on this path, so runtimes installed on the machine cannot slip in.
  // The second folder does not exist and must be passed over without an error.
  const std::string path = bin.path().string() + ":" + (bin.path() / "nowhere").string();
  EXPECT_EQ(morvane::json::write_compact(detect_available_commands(path)),
            R"x([{"name":"npx","label":"npx (Node.js / npm)"},{"name":"node","label":"node (Node.js)"},)x"
            R"x({"name":"uv","label":"uv (Python)"}])x");
}

} // namespace
