// The choices a run makes before its first request: whose key it carries, whether it may start at all, and which
// settings fill what the interface left out.

#include <fstream>

#include <gtest/gtest.h>

#include "agent/setup.hpp"
#include "agent/system_prompt_tools.hpp"
#include "loop_fixture.hpp"
#include "settings/credentials.hpp"
#include "settings/system_prompt.hpp"
#include "settings/workspace_profiles.hpp"
#include "settings/workspace_settings.hpp"
#include "support/temp_folder.hpp"

namespace {

using namespace morvane;
using commands::agent::AgentWorkflowParams;
using commands::agent::OpenAISettings;
namespace orchestrator = commands::agent::orchestrator;

// Fills in the few fields a run needs here. With provider left as nullopt, the model's prefix is
// what remains to tell the provider, as in "openrouter/some-model".
AgentWorkflowParams params_for(std::string model, std::optional<std::string> provider, bool openai_settings = false) {
  AgentWorkflowParams params;
  params.chat_id = "chat";
  params.message_id = "ai";
  params.model = std::move(model);
  params.provider = std::move(provider);
  params.mode = "single";
  if (openai_settings)
    params.openai_settings = OpenAISettings{std::string("explicit-key"), std::string("http://127.0.0.1:9/v1")};
  return params;
}

// Gives each test a fresh credential store with three keys. Every key is named after its provider,
// so a wrong result shows at once whose key was picked. No key is stored for openai-responses,
// which one of the cases below depends on.
class RunKeys : public ::testing::Test {
protected:
  // A failed ASSERT in SetUp makes GoogleTest skip the test body, so no test runs against a
  // half-filled store.
  void SetUp() override {
    for (const auto& [provider, key] : std::vector<std::pair<std::string, std::string>>{
             {"gemini", "key-gemini"}, {"openrouter", "key-openrouter"}, {"xai", "key-xai"}})
      ASSERT_TRUE(user_settings::credentials::set_provider_key(app, provider, key));
  }
  // Declared before app because app's path is built from it.
  test_support::TempFolder root{"morvane-run-keys"};
  user_settings::AppData app{root.path() / "data"};
};

struct KeyCase {
  const char* name;
  AgentWorkflowParams params;
  // The run's own key and the provider it belongs to.
  std::string run_provider;
  std::string run_key;
  // The key its requests carry, and whether the run stops before its first request.
  std::string request_key;
  // False in every row of the table below; the run that is stopped is tested separately, with an
  // empty store.
  bool missing;
};

// Follows a run's own order: resolve_api_key picks the provider and key, resolve_request_key takes
// that result and gives the key the requests carry, and api_key_missing then judges that last key.
TEST_F(RunKeys, EachChoiceOfProviderAndModelGivesItsOwnProvidersKey) {
  // An empty key alone does not stop a run. The ollama row ends with neither provider nor key, the
  // openai-responses row keeps its provider but has no key, and both may start. The provider
  // "nowhere" ends up with key-gemini even though the model "m" says nothing of Gemini.
  const std::vector<KeyCase> cases = {
      {"model prefix names the provider", params_for("openrouter/some-model", std::nullopt), "openrouter",
       "key-openrouter", "key-openrouter", false},
      {"explicit provider", params_for("grok-4", "xai"), "xai", "key-xai", "key-xai", false},
      {"gemini model", params_for("gemini/gemini-2.5-pro", std::nullopt), "gemini", "key-gemini", "key-gemini", false},
      {"unknown provider falls back to the Gemini key", params_for("m", "nowhere"), "gemini", "key-gemini",
       "key-gemini", false},
      {"local server carries no key and is never stopped", params_for("ollama/llama3", "ollama"), "", "", "", false},
      {"keyed Responses provider without a stored key still goes out", params_for("gpt-5", "openai-responses"),
       "openai-responses", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run_key = orchestrator::resolve_api_key(app, c.params);
    EXPECT_EQ(run_key.provider_id, c.run_provider);
    EXPECT_EQ(run_key.key, c.run_key);
    // Resolving the request key can fail, so the result is asserted before it is dereferenced; the
    // error's message is printed if it does.
    auto request_key = orchestrator::resolve_request_key(app, c.params, run_key);
    ASSERT_TRUE(request_key) << request_key.error().message;
    EXPECT_EQ(request_key->key, c.request_key);
    EXPECT_EQ(orchestrator::api_key_missing(c.params, *request_key), c.missing);
  }
}

// Uses a folder of its own instead of the RunKeys fixture, because the first half needs a store
// without any key.
TEST(RunKeysWithoutStore, AGeminiRunWithoutAKeyIsStoppedAndAnUnreadableStoreStopsAnExplicitKeyedProvider) {
  test_support::TempFolder root{"morvane-run-keys-empty"};
  user_settings::AppData app{root.path() / "data"};
  auto gemini = params_for("gemini/gemini-2.5-pro", std::nullopt);
  EXPECT_TRUE(orchestrator::api_key_missing(gemini, orchestrator::resolve_api_key(app, gemini)));

  // A credential file that cannot be decrypted: the run's own key is silently empty, the explicit provider's
  // request key is an error that ends the run before any request.
  ASSERT_TRUE(user_settings::credentials::set_provider_key(app, "xai", "k"));
  const auto file = root.path() / "data" / "user_settings" / user_settings::credentials::kFileName;
  // Makes sure the next line overwrites the file the store really uses; with a wrong path it would
  // create a new file and leave the credentials readable.
  ASSERT_TRUE(std::filesystem::exists(file));
  // The temporary stream is destroyed at the end of this statement, so the text is flushed and the
  // file closed before the store is read again.
  std::ofstream(file, std::ios::trunc) << "not a credential file";
  auto xai = params_for("grok-4", "xai");
  const auto run_key = orchestrator::resolve_api_key(app, xai);
  EXPECT_EQ(run_key.key, "");
  // The same damaged file gives an empty key in the call above and an error here, so a caller that
  // looked at the first result alone would not learn why the key is empty.
  auto request_key = orchestrator::resolve_request_key(app, xai, run_key);
  ASSERT_FALSE(request_key);
  // rfind with position 0 can match at the very start only, which makes this a prefix test; the
  // rest of the message is left open.
  EXPECT_EQ(request_key.error().message.rfind("Failed to get API key: ", 0), 0u) << request_key.error().message;
}

// The run's provider is "xai" in each call, so the differences come from the summariser's choice
// alone.
TEST_F(RunKeys, TheSummariserCarriesOnlyTheKeyOfTheProviderItTalksTo) {
  // Chosen summariser: its own key, never the run's.
  EXPECT_EQ(orchestrator::summarizer_key(app, std::string("openrouter"), "xai"), "key-openrouter");
  // None chosen: the run's provider's own key.
  EXPECT_EQ(orchestrator::summarizer_key(app, std::nullopt, "xai"), "key-xai");
  // A keyless or unknown summariser gets nothing.
  EXPECT_EQ(orchestrator::summarizer_key(app, std::string("ollama"), "xai"), "");
  // Here the unknown provider gets an empty key, unlike a run's own key, where "nowhere" falls
  // back to the Gemini key.
  EXPECT_EQ(orchestrator::summarizer_key(app, std::string("nowhere"), "xai"), "");
}

// A run reads the store once: every key it carries is from that reading, and a key stored afterwards is the next
// run's.
TEST_F(RunKeys, AKeyStoredDuringARunIsTheNextRunsAndTheRunsKeysAgree) {
  const auto xai = params_for("grok-4", "xai");
  // Stands for one run. The calls below go through this object instead of app, so they share its
  // reading of the store.
  orchestrator::RunCredentials running(app);
  const auto run_key = orchestrator::resolve_api_key(running, xai);
  EXPECT_EQ(run_key.key, "key-xai");
  // Stored after the run has resolved its first key, so a second reading of the store would show
  // up below as key-xai-new.
  ASSERT_TRUE(user_settings::credentials::set_provider_key(app, "xai", "key-xai-new"));

  auto request_key = orchestrator::resolve_request_key(running, xai, run_key);
  ASSERT_TRUE(request_key) << request_key.error().message;
  EXPECT_EQ(request_key->key, "key-xai");
  EXPECT_EQ(orchestrator::summarizer_key(running, std::nullopt, "xai"), "key-xai");

  // A new RunCredentials reads the store afresh and sees the replaced key, for the run and the
  // summariser alike.
  orchestrator::RunCredentials next(app);
  EXPECT_EQ(orchestrator::resolve_api_key(next, xai).key, "key-xai-new");
  EXPECT_EQ(orchestrator::summarizer_key(next, std::nullopt, "xai"), "key-xai-new");
}

// The settings hold the thinking values as text and the parameters hold them as enums, so filling
// also converts: "None" becomes ThinkingSummaries::None. A value already present wins, so
// temperature stays 1.5 and not 0.3, while the absent output limit becomes 1234. A stream setting
// of false is copied as a real value, not taken for a missing one.
TEST(RunSettings, OnlyWhatTheInterfaceLeftOutIsFilledFromTheWorkspace) {
  commands::workspace_settings::WorkspaceSettings settings;
  settings.thinking_level = "HIGH";
  settings.thinking_summaries = "None";
  settings.temperature = 0.3;
  settings.max_output_tokens = 1234;
  settings.stream = false;
  settings.service_tier = "";

  auto given = params_for("m", std::nullopt);
  given.temperature = 1.5;
  given.thinking_level = json::ThinkingLevel::Low;
  orchestrator::fill_from_settings(given, settings);
  EXPECT_EQ(given.temperature, 1.5);
  EXPECT_EQ(given.thinking_level, json::ThinkingLevel::Low);
  EXPECT_EQ(given.thinking_summaries, json::ThinkingSummaries::None);
  EXPECT_EQ(given.max_output_tokens, 1234u);
  EXPECT_EQ(given.stream, false);
  EXPECT_FALSE(given.service_tier) << "an empty tier in the settings leaves the tier unset";

  // A level that names no known one becomes Default instead of failing the run.
  settings.thinking_level = "extreme";
  settings.service_tier = "flex";
  // Fresh parameters are needed, because the first set is filled by now and would keep its values.
  auto empty = params_for("m", std::nullopt);
  orchestrator::fill_from_settings(empty, settings);
  EXPECT_EQ(empty.thinking_level, json::ThinkingLevel::Default);
  EXPECT_EQ(empty.service_tier, "flex");
}

// The first argument is the stored JSON, the second the ratio to use when that holds no number. A
// whole number such as 3 counts as a ratio too and comes back as 3.0.
TEST(RunSettings, TheStoredCalibrationRatioWinsAndOnlySaneRatiosAreApplied) {
  const auto stored = [](nlohmann::json ratio) {
    return std::optional<nlohmann::json>(nlohmann::json{{"calibrationRatio", ratio}});
  };
  EXPECT_EQ(orchestrator::starting_calibration_ratio(stored(1.25), 2.0), 1.25);
  EXPECT_EQ(orchestrator::starting_calibration_ratio(stored(3), std::nullopt), 3.0);
  // A stored number out of range gives no ratio at all: with 150 stored and 2.0 offered the result
  // is nullopt, not 2.0. The same goes for 0.0.
  EXPECT_EQ(orchestrator::starting_calibration_ratio(stored(150), 2.0), std::nullopt);
  EXPECT_EQ(orchestrator::starting_calibration_ratio(stored(0.0), 2.0), std::nullopt);
  // Text is no number, so it counts as nothing stored and the second argument, 2.0, is used.
  EXPECT_EQ(orchestrator::starting_calibration_ratio(stored("x"), 2.0), 2.0);
  EXPECT_EQ(orchestrator::starting_calibration_ratio(std::nullopt, std::nullopt), std::nullopt);
}

// The run reads its profile once; a profile it cannot have, for whatever reason, makes it a run without one.
TEST(RunProfile, AMissingOrUnreadableProfileCountsAsNone) {
  test_support::TempFolder root{"morvane-run-profile"};
  user_settings::AppData app{root.path() / "data"};
  commands::semantic::WorkspaceProfile stored;
  stored.path = "/srv/site";
  stored.name = "Site";
  stored.type = "remote";
  stored.remote_user = "deploy";
  const auto id = *user_settings::workspace_profiles::insert_profile(app, stored);
  // The id is known only after the insert; it is set here so that the profile read back can be
  // compared as a whole.
  stored.id = id;

  EXPECT_EQ(orchestrator::run_profile(app, id), stored);
  EXPECT_EQ(orchestrator::run_profile(app, std::nullopt), std::nullopt);
  // The store is new and holds a single profile, so id + 1 belongs to none.
  EXPECT_EQ(orchestrator::run_profile(app, id + 1), std::nullopt);
  // Cuts the stored profile down to an unfinished JSON object. The stream closes at the end of the
  // statement, so the next read sees the damaged file.
  std::ofstream(*user_settings::workspace_profiles::profile_dir(app, id) / "profile.json", std::ios::trunc) << "{";
  EXPECT_EQ(orchestrator::run_profile(app, id), std::nullopt);
}

// The remote block is in a run's prompt exactly when its profile is remote, and never twice: the built prompt
// carries it already, the interface's prompt gets it appended unless it names it itself.
TEST(RunSystemPrompt, TheRemoteBlockFollowsTheProfileTheRunRead) {
  commands::semantic::WorkspaceProfile remote;
  remote.path = "/srv/site";
  remote.type = "remote";
  remote.remote_os = "linux";
  remote.remote_working_dir = "/srv/site";
  remote.remote_user = "deploy";
  commands::semantic::WorkspaceProfile local;
  local.path = "/srv/site";
  local.system_prompt = "Local rules.";
  // Built by the same function that makes the remote prompt, so the expected text follows any
  // change in its wording.
  const std::string block = commands::workspace_settings::build_remote_workspace_prompt("linux", "/srv/site", "deploy");
  // Contains the marker but not the block, which shows that the marker alone is enough to keep the
  // block from being appended.
  const std::string named = "Mind the " + std::string(orchestrator::kRemoteMarker) + " notes.";
  namespace ws = commands::workspace_settings;
  struct Case {
    const char* name;
    const char* mode;
    std::optional<std::string> given;
    std::optional<commands::semantic::WorkspaceProfile> profile;
    std::string expected;
  };
  // An appended block is set off by one blank line. For a built prompt, the second argument of
  // build_system_prompt_with_workspace is true for mode "single" and false for "regular", so the
  // rows also check that the mode reaches the builder.
  const std::vector<Case> cases = {
      {"interface prompt, remote profile", "regular", "Be brief.", remote, "Be brief.\n\n" + block},
      {"interface prompt naming the block", "regular", named, remote, named},
      {"interface prompt, local profile", "regular", "Be brief.", local, "Be brief."},
      {"interface prompt, no profile", "regular", "Be brief.", std::nullopt, "Be brief."},
      {"built prompt, remote profile", "regular", std::nullopt, remote,
       ws::build_system_prompt_with_workspace(remote, false, nullptr)},
      {"built agent prompt, remote profile", "single", std::nullopt, remote,
       ws::build_system_prompt_with_workspace(remote, true, nullptr)},
      {"built prompt, local profile", "regular", std::nullopt, local,
       ws::build_system_prompt_with_workspace(local, false, nullptr)},
  };
  orchestrator::RunServices services;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto params = params_for("m", std::nullopt);
    params.mode = c.mode;
    params.system_prompt = c.given;
    // The id names no stored profile: the prompt takes the profile handed to it and reads none itself.
    params.workspace_profile_id = c.profile ? std::optional<std::int32_t>(7) : std::nullopt;
    orchestrator::apply_system_prompt(services, params, c.profile);
    ASSERT_TRUE(params.system_prompt);
    EXPECT_EQ(*params.system_prompt, c.expected);
    // The second search starts one character after the first hit, so it would find a repeated
    // marker anywhere later in the prompt.
    const auto first = params.system_prompt->find(orchestrator::kRemoteMarker);
    // Without a profile the right side is false, so the marker must be absent. The row whose own
    // prompt names the marker passes as well, since its profile is remote.
    EXPECT_EQ(first != std::string::npos, c.profile && c.profile->type == "remote");
    if (first != std::string::npos) {
      EXPECT_EQ(params.system_prompt->find(orchestrator::kRemoteMarker, first + 1), std::string::npos);
    }
  }
}

} // namespace
