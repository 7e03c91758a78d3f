/*
 * Fixes the JSON form of the settings records: what the reader accepts, what it refuses and with
 * which message, and the exact text the writer produces. Accepted input is read and written again,
 * then compared with a default text in which only the expected difference is replaced; refused
 * input goes through expect_refused, which looks for part of the error. The workspace settings are
 * also read from a parsed value tree, which must give the same record as reading the text. Two
 * sample files are read and written back to check the indented form.
 */
#include <gtest/gtest.h>

#include "settings/credentials.hpp"
#include "settings/workspace_profiles.hpp"
#include "settings/workspace_settings.hpp"
#include "support/build_paths.hpp"
#include "support/files.hpp"
#include "json/read.hpp"
#include "json/write.hpp"

namespace morvane {
namespace {

using commands::semantic::WorkspaceProfile;
using commands::workspace_settings::WorkspaceSettings;
using user_settings::Credentials;
using user_settings::workspace_profiles::ProfileIndexEntry;

// The default record as every writer writes it.
const std::string kDefaultSettings =
    R"({"thinkingLevel":"default","thinkingSummaries":"auto","temperature":0.8,"maxOutputTokens":8192,)"
    R"("serviceTier":"flex","stream":true,"toolsConfig":{"codeExecution":false,"urlContext":false,)"
    R"("googleSearch":{"searchTypes":["web_search"]},"googleMaps":{"enabled":false,"useOverride":false,)"
    R"("latitude":0.0,"longitude":0.0}},"ollamaSettings":null,"openaiResponsesSettings":null,)"
    R"("titleGenerationProvider":null,"titleGenerationModel":null,"titleGenerationEnabled":true,)"
    R"("summarizationProvider":null,"summarizationModel":null})";

// kDefaultSettings with one substring replaced.
std::string default_with(const std::string& from, const std::string& to) {
  // Works on a copy, so the shared default text stays intact for the other cases.
  std::string text = kDefaultSettings;
  // Only the first occurrence is replaced, so the text searched for must be long enough to hit the
  // right field. "enabled":false, for one, is searched for together with its "googleMaps" key.
  auto at = text.find(from);
  // Names the text that was not found; the replace that follows would throw std::out_of_range with
  // nothing to identify the case.
  EXPECT_NE(at, std::string::npos) << from;
  return text.replace(at, from.size(), to);
}

struct Accepted {
  std::string input;
  std::string written;
};

TEST(WorkspaceSettingsRecord, ReadsDefaultsNullsAndPositionalForms) {
  // An absent key takes its default, but a given value is kept even when empty: an empty
  // searchTypes list does not turn back into web_search. Likewise "ollamaSettings":{} is a record
  // of nulls and differs from null. Whole numbers are accepted for floating-point fields and
  // written as 1.0, and 4294967295 is the largest value maxOutputTokens can hold. An array fills
  // the fields in declaration order, so three elements set the first three and the rest stay
  // default.
  const std::vector<Accepted> cases = {
      {"{}", kDefaultSettings},
      {R"({"toolsConfig":{}})", kDefaultSettings},
      {R"({"toolsConfig":{"googleMaps":{"enabled":true}}})",
       default_with(R"("googleMaps":{"enabled":false)", R"("googleMaps":{"enabled":true)")},
      {R"({"toolsConfig":{"googleSearch":{"searchTypes":[]}}})",
       default_with(R"("searchTypes":["web_search"])", R"("searchTypes":[])")},
      {R"({"temperature":1})", default_with(R"("temperature":0.8)", R"("temperature":1.0)")},
      {R"({"maxOutputTokens":4294967295})", default_with("8192", "4294967295")},
      {R"({"ollamaSettings":null,"summarizationModel":null})", kDefaultSettings},
      {R"({"ollamaSettings":{}})",
       default_with(R"("ollamaSettings":null)",
                    R"("ollamaSettings":{"baseUrl":null,"numCtx":null,"topK":null,"topP":null,)"
                    R"("numPredict":null,"numGpu":null,"keepAlive":null})")},
      {R"({"ollamaSettings":{"topP":1}})",
       default_with(R"("ollamaSettings":null)",
                    R"("ollamaSettings":{"baseUrl":null,"numCtx":null,"topK":null,"topP":1.0,)"
                    R"("numPredict":null,"numGpu":null,"keepAlive":null})")},
      {R"({"openaiResponsesSettings":{"webSearch":{"allowedDomains":[]}}})",
       default_with(R"("openaiResponsesSettings":null)",
                    R"("openaiResponsesSettings":{"reasoningEffort":null,"reasoningMode":null,)"
                    R"("reasoningSummary":null,"textVerbosity":null,"webSearch":{"enabled":false,)"
                    R"("searchContextSize":null,"country":null,"region":null,"city":null,"allowedDomains":[]}})")},
      {R"({"thinkingLevel":"HIGH"})", default_with(R"("default")", R"("HIGH")")},
      // Keys in other spellings are not ours: their fields keep the defaults.
      {R"({"max_output_tokens":5,"thinking_level":"low","THINKINGLEVEL":"x","maxoutputtokens":1})", kDefaultSettings},
      {R"(["low","none",0.2])", default_with(R"("default","thinkingSummaries":"auto","temperature":0.8)",
                                             R"("low","thinkingSummaries":"none","temperature":0.2)")},
  };
  for (const auto& c : cases) {
    // Adds the input to every failure message in this pass, since all cases share the same
    // assertions.
    SCOPED_TRACE(c.input);
    auto record = json::read_text<WorkspaceSettings>(c.input);
    ASSERT_TRUE(record) << record.error().message;
    EXPECT_EQ(json::write_compact(*record), c.written);
    // The value-tree reader agrees with the text reader.
    auto from_tree = json::read_value<WorkspaceSettings>(nlohmann::json::parse(c.input));
    ASSERT_TRUE(from_tree) << from_tree.error().message;
    // Compares the records rather than their text, so a difference that writing would hide is
    // found too.
    EXPECT_EQ(*from_tree, *record);
  }
  // The defaults of the type itself must match those the reader fills in for "{}".
  EXPECT_EQ(json::write_compact(WorkspaceSettings{}), kDefaultSettings);
}

struct Refused {
  std::string input;
  std::string error_part;
};

// The record type cannot be deduced from the cases, so each caller names it.
template <class T> void expect_refused(const std::vector<Refused>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto record = json::read_text<T>(c.input);
    // In this helper a failed assertion returns to the caller: the remaining cases of this call
    // are skipped, but the test goes on with its next statement.
    ASSERT_FALSE(record);
    EXPECT_NE(record.error().message.find(c.error_part), std::string::npos) << record.error().message;
  }
}

TEST(WorkspaceSettingsRecord, RefusesWrongKindsAsAWhole) {
  // Null is refused where a field has a default that is not null; to get the default the key must
  // be left out. Integer fields take neither 4096.0, although it is whole, nor 4294967296, one
  // more than 32 bits can hold. One wrong value deep inside toolsConfig refuses the entire record,
  // so a caller never gets half of it.
  expect_refused<WorkspaceSettings>({
      {R"({"temperature":null})", "invalid type: null, expected f64"},
      {R"({"maxOutputTokens":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"maxOutputTokens":4096.0})", "invalid type: floating point `4096.0`, expected u32"},
      {R"({"maxOutputTokens":4294967296})", "expected u32"},
      {R"({"stream":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"ollamaSettings":{"numPredict":-1}})", "invalid value: integer `-1`, expected u32"},
      {R"({"toolsConfig":null})", "invalid type: null, expected struct ToolsConfig"},
      {R"({"toolsConfig":"on"})", "expected struct ToolsConfig"},
      {R"({"openaiResponsesSettings":{"webSearch":null}})", "invalid type: null, expected struct WebSearchConfig"},
      {R"({"toolsConfig":{"googleSearch":{"searchTypes":["a",1]}}})", "invalid type: integer `1`, expected a string"},
      {R"({"thinkingLevel":3})", "invalid type: integer `3`, expected a string"},
      {R"({"stream":true,"stream":false})", "duplicate field `stream`"},
      {R"("text")", "expected struct WorkspaceSettings"},
  });
  // From a value tree (the stored object, a command argument) a long array names its length.
  auto long_array = json::read_value<WorkspaceSettings>(
      nlohmann::json::parse(R"(["a","b",0.1,1,"",true,{},null,null,null,null,true,null,null,null])"));
  // The record has 14 fields and the array 15 elements. The first 14 fit their fields, so the
  // length is the only thing left to refuse.
  ASSERT_FALSE(long_array);
  EXPECT_EQ(long_array.error().message, "invalid length 15, expected fewer elements in array");
}

TEST(ProfileAndCredentialRecords, EdgeCases) {
  // An unknown key is ignored, an absent type becomes "local", and the other absent fields are
  // written as null instead of being left out.
  auto minimal = json::read_text<WorkspaceProfile>(R"({"id":3,"path":"/w/p","name":"n","extra":1})");
  ASSERT_TRUE(minimal) << minimal.error().message;
  EXPECT_EQ(json::write_compact(*minimal),
            R"({"id":3,"path":"/w/p","systemPrompt":null,"name":"n","type":"local","remoteHost":null,)"
            R"("remotePort":null,"remoteUser":null,"remoteAuthMethod":null,"remoteIdentityFile":null,)"
            R"("remoteKeyFingerprint":null,"remoteWorkingDir":null,"remoteOs":null,"remoteMaxChannels":null,)"
            R"("connectionStatus":null})");
  // The reader checks kinds and number ranges only. A negative id and an empty path or name pass,
  // so code that needs more must check it after reading.
  auto negative = json::read_text<WorkspaceProfile>(R"({"id":-5,"path":"","name":"","remotePort":null})");
  ASSERT_TRUE(negative);
  EXPECT_EQ(negative->id, -5);
  EXPECT_EQ(negative->remote_port, std::nullopt);

  // The port is an unsigned 16-bit number, so it ends at 65535, and 2147483648 is one above the
  // largest signed 32-bit id. A null type is refused although an absent one is accepted.
  expect_refused<WorkspaceProfile>({
      {R"({"id":1,"path":"/p","name":"n","type":null})", "invalid type: null, expected a string"},
      {R"({"id":1,"path":"/p","name":"n","remotePort":70000})", "invalid value: integer `70000`, expected u16"},
      {R"({"id":1,"path":"/p","name":"n","remotePort":-1})", "invalid value: integer `-1`, expected u16"},
      {R"({"id":2147483648,"path":"/p","name":"n"})", "expected i32"},
      {R"({"id":1,"name":"n"})", "missing field `path`"},
  });
  // Unlike the profile record, an index entry has no default for its type.
  expect_refused<ProfileIndexEntry>({{R"({"id":1,"name":"n","path":"/p"})", "missing field `type`"}});
  // The first entry is valid, but one bad entry refuses the whole list.
  expect_refused<std::vector<ProfileIndexEntry>>(
      {{R"([{"id":1,"name":"n","type":"local","path":"/p"},{"id":"2"}])", "invalid type"}});

  // Every field has a default, so an empty object and an empty positional array both give the
  // empty record.
  for (const char* empty : {"{}", "[]"}) {
    auto credentials = json::read_text<Credentials>(empty);
    ASSERT_TRUE(credentials) << empty;
    EXPECT_EQ(*credentials, Credentials{});
  }
  // These keys are written with underscores, unlike those of the profile and settings records.
  EXPECT_EQ(json::write_compact(Credentials{}),
            R"({"provider_api_keys":{},"weather_api_key":null,"user_email":null,"workspace_credentials":{}})");
  // An absent key map reads as empty, but null is not accepted in its place.
  expect_refused<Credentials>({{R"({"provider_api_keys":null})", "invalid type: null"}});
}

TEST(SettingsFileForms, SamplesComeBackByteForByte) {
  auto profile_text =
      test_support::read_file(std::string(morvane::test_support::kTestFixtures) + "/settings/profile.json");
  auto profile = json::read_text<WorkspaceProfile>(profile_text);
  ASSERT_TRUE(profile) << profile.error().message;
  // Comparing bytes covers what comparing records cannot: key order, indentation and number
  // format. Changing any of them in the writer means changing the sample files too.
  EXPECT_EQ(json::write_pretty(*profile), profile_text);

  auto settings_text =
      test_support::read_file(std::string(morvane::test_support::kTestFixtures) + "/settings/workspace_settings.json");
  auto settings = json::read_text<WorkspaceSettings>(settings_text);
  ASSERT_TRUE(settings) << settings.error().message;
  EXPECT_EQ(json::write_pretty(*settings), settings_text);
}

} // namespace
} // namespace morvane
