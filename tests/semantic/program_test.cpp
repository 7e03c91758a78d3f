// The five commands and the tool through the `morvane --headless` program, against the Ollama stand-in.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "providers/standins.hpp"
#include "support/build_paths.hpp"
#include "support/files.hpp"
#include "support/headless_program.hpp"
#include "support/temp_folder.hpp"

namespace morvane::semantic {
namespace {

using nlohmann::json;

// Runs the whole cycle in one process, and the order matters: the profile supplies the id,
// indexing must precede the searches, and clearing comes after both have found the file.
TEST(SemanticProgram, CommandsAndTheToolThroughTheProgram) {
  test_support::TempFolder root{"morvane-semantic-program"};
  const auto folder = root.path() / "work" / "project";
  test_support::write_file(folder / "notes.txt", "orchard apples and pears\n");
  providers::testing::OllamaStandIn ollama;
  ollama.tags = {"nomic-embed-text:latest"};
  test_support::HeadlessProgram program(morvane::test_support::kMorvaneBinary, root.path(),
                                        {{"MORVANE_BASE_URL_OLLAMA", ollama.origin()}});

  const json id =
      program.ok("add_workspace_profile", {{"path", folder.string()}, {"name", "P"}, {"profileType", "local"}});
  ASSERT_TRUE(id.is_number());
  EXPECT_EQ(program.ok("initial_indexing", {{"workspaceId", id}}), nullptr);
  EXPECT_EQ(program.ok("get_active_watchers", json::object()), json::array({folder.string()}));
  const json found = program.ok("semantic_search", {{"query", "orchard apples and pears"}, {"workspaceId", id}});
  // The command's answer is a JSON string that itself contains JSON text, so it has to be parsed a
  // second time.
  ASSERT_TRUE(found.is_string());
  EXPECT_EQ(json::parse(found.get<std::string>())[0]["path"], "notes.txt");
  const json tool = program.ok("call_mcp_tool", {{"name", "semantic_search"},
                                                 {"args", {{"query", "orchard apples and pears"}}},
                                                 {"workspacePath", folder.string()},
                                                 {"workspaceProfileId", id}});
  EXPECT_NE(tool.dump().find("notes.txt"), std::string::npos) << tool;
  EXPECT_EQ(program.ok("clear_workspace_cache", {{"workspaceId", id}}), nullptr);
  // After clearing, a search still succeeds and returns the text of an empty array, neither null
  // nor an error.
  EXPECT_EQ(program.ok("semantic_search", {{"query", "orchard apples and pears"}, {"workspaceId", id}}), "[]");
  EXPECT_EQ(program.ok("nuke_semantic_data", json::object()), nullptr);
  // Uses call instead of ok because an error is expected here and the reply's "err" field is read.
  EXPECT_EQ(program.call("initial_indexing", {{"workspaceId", 77}})["err"], "Workspace profile 77 not found");
  EXPECT_EQ(program.finish(), 0);
}

} // namespace
} // namespace morvane::semantic
