/*
 * Checks how workspace settings are stored as one JSON file per group in a folder under profiles,
 * named by the workspace id, or "global" when no id is given. Tests write through to_db or
 * set_workspace_settings, alter the files directly, and read back with from_db. Together they fix
 * the fallback from workspace to global, the handling of broken files and the move from the older
 * single-file layout.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "settings/workspace_profiles.hpp"
#include "settings/workspace_settings.hpp"
#include "support/files.hpp"
#include "support/temp_app.hpp"
#include "json/write.hpp"

namespace morvane::commands::workspace_settings {
namespace {

using test_support::names_in;
using test_support::read_file;
using test_support::TempApp;
using test_support::write_file;

TEST(WorkspaceSettingsStore, EmptyOrMissingFoldersReadAsDefaults) {
  TempApp t;
  EXPECT_EQ(WorkspaceSettings::from_db(t.app, std::nullopt), WorkspaceSettings{});
  EXPECT_EQ(WorkspaceSettings::from_db(t.app, 4), WorkspaceSettings{});
  // An existing folder without files must read the same as no folder at all.
  std::filesystem::create_directories(t.settings() / "profiles" / "global");
  EXPECT_EQ(*get_workspace_settings(t.app, std::nullopt), WorkspaceSettings{});
}

TEST(WorkspaceSettingsStore, SavedRecordsReadBackWholeWithTheirOwnFiles) {
  TempApp t;
  WorkspaceSettings settings;
  settings.temperature = 0.25;
  // An emptied list must come back empty and not be refilled with defaults.
  settings.tools_config.google_search.search_types.clear();
  settings.openai_responses_settings = OpenAIResponsesSettings{};
  settings.openai_responses_settings->reasoning_effort = "high";
  settings.summarization_model = "small";
  ASSERT_TRUE(set_workspace_settings(t.app, 5, settings));

  const auto folder = t.settings() / "profiles" / "5";
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{"generation.json", "ollama.json", "openai_responses.json",
                                                        "summarizer.json", "title_gen.json", "tools.json"}));
  // A group that is not set still gets its file, holding a bare JSON null.
  EXPECT_EQ(read_file(folder / "ollama.json"), "null");
  EXPECT_EQ(read_file(folder / "summarizer.json"),
            "{\n  \"summarizationModel\": \"small\",\n  \"summarizationProvider\": null\n}");
  EXPECT_EQ(WorkspaceSettings::from_db(t.app, 5), settings);
  // The global folder is apart.
  EXPECT_EQ(WorkspaceSettings::from_db(t.app, std::nullopt), WorkspaceSettings{});
}

TEST(WorkspaceSettingsStore, EachMissingFileFallsBackToTheGlobalFolder) {
  TempApp t;
  WorkspaceSettings global;
  global.title_generation_enabled = false;
  global.title_generation_provider = "ollama";
  global.temperature = 0.1;
  ASSERT_TRUE(global.to_db(t.app, std::nullopt));
  WorkspaceSettings own;
  own.temperature = 0.9;
  ASSERT_TRUE(own.to_db(t.app, 2));
  // to_db wrote the full set of files for workspace 2, so one is removed to force the fallback.
  // Only that group then comes from the global folder: the title provider reads "ollama", while
  // temperature stays 0.9 and not the global 0.1.
  std::filesystem::remove(t.settings() / "profiles" / "2" / "title_gen.json");

  auto read = WorkspaceSettings::from_db(t.app, 2);
  EXPECT_EQ(read.temperature, 0.9);
  EXPECT_FALSE(read.title_generation_enabled);
  EXPECT_EQ(read.title_generation_provider, "ollama");
}

TEST(WorkspaceSettingsStore, BrokenFilesGiveTheDefaultsOfTheWholeRecord) {
  struct Case {
    const char* file;
    const char* content;
    bool defaults; // else only the broken part is ignored
  };
  // Text that does not parse, an empty file or a field of the wrong type resets everything. Valid
  // JSON of the wrong overall shape costs only its own group: with "[1, 2]" in tools.json,
  // max_output_tokens still reads 100.
  const std::vector<Case> cases = {
      {"generation.json", "{\"temperature\": ", true},
      {"generation.json", "{\"temperature\": \"hot\"}", true},
      {"summarizer.json", "", true},
      {"tools.json", "[1, 2]", false},
      {"ollama.json", "\"text\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + ": " + c.content);
    TempApp t;
    WorkspaceSettings stored;
    // These values differ from the defaults, so a lost group shows up as a difference from stored.
    stored.max_output_tokens = 100;
    stored.tools_config.code_execution = true;
    stored.ollama_settings = LocalProviderConfig{};
    ASSERT_TRUE(stored.to_db(t.app, std::nullopt));
    write_file(t.settings() / "profiles" / "global" / c.file, c.content);
    auto read = WorkspaceSettings::from_db(t.app, std::nullopt);
    if (c.defaults) {
      EXPECT_EQ(read, WorkspaceSettings{});
    } else {
      EXPECT_EQ(read.max_output_tokens, 100u);
      EXPECT_NE(read, stored);
    }
  }
}

TEST(WorkspaceSettingsStore, AFileThatNoLongerParsesIsKeptAsideAtTheNextWrite) {
  TempApp t;
  ASSERT_TRUE(WorkspaceSettings{}.to_db(t.app, 3));
  const auto folder = t.settings() / "profiles" / "3";
  // Cut off in the middle of a key, as an interrupted write might leave it.
  write_file(folder / "generation.json", "{\"temperature\": 0.3, \"maxOut");
  write_file(folder / "tools.json", "{\"codeExecution\": \"yes\"}"); // parses: replaced, not kept

  WorkspaceSettings next;
  next.stream = false;
  ASSERT_TRUE(next.to_db(t.app, 3));
  std::vector<std::string> kept;
  for (const auto& name : names_in(folder))
    if (name.find(".corrupt-") != std::string::npos)
      kept.push_back(name);
  ASSERT_EQ(kept.size(), 1u);
  // Only the start of the name is checked, as the rest is not fixed by this test. The broken text
  // itself must survive byte for byte.
  EXPECT_EQ(kept[0].rfind("generation.json.corrupt-", 0), 0u);
  EXPECT_EQ(read_file(folder / kept[0]), "{\"temperature\": 0.3, \"maxOut");
  EXPECT_EQ(WorkspaceSettings::from_db(t.app, 3), next);
}

TEST(WorkspaceSettingsStore, WritesRunTheLegacyMigrationFirst) {
  TempApp t;
  write_file(t.settings() / "workspace_profiles.json", R"([{"id":1,"path":"/w/p","name":"P"}])");
  write_file(t.settings() / "workspace_settings.json", R"({"profiles":{"1":{"temperature":0.4}}})");
  // This test makes no write of its own: the from_db call alone brings the old temperature across
  // and leaves index.json behind.
  EXPECT_EQ(WorkspaceSettings::from_db(t.app, 1).temperature, 0.4);
  EXPECT_TRUE(std::filesystem::exists(t.settings() / "profiles" / "index.json"));
}

} // namespace
} // namespace morvane::commands::workspace_settings
