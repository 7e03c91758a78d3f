// The records that start an agent run (`run_agent_workflow`, `launch_workflow`).

#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/run_params.hpp"
#include "support/records.hpp"

namespace {

using morvane::commands::agent::AgentWorkflowParams;
using morvane::commands::agent::workflow_launcher::LaunchWorkflowParams;
using morvane::json::ThinkingLevel;
using morvane::json::ThinkingSummaries;
using morvane::test_support::read_record;
using morvane::test_support::record_failure;
using morvane::test_support::tree;

// The six keys a run cannot do without, with tools_schema null.
std::string run(std::string_view more = "") {
  // `more` is pasted in just before the closing brace, so it must be empty or begin with a comma:
  // with `,"max_output_tokens":-1` the text ends in `"tools_schema":null,"max_output_tokens":-1}`.
  return std::string(R"({"chat_id":"c","message_id":"m","initial_input":"go","model":"gemini-x","mode":"regular",)"
                     R"("tools_schema":null)") +
         std::string(more) + "}";
}

std::string launch(std::string_view more = "") {
  // A launch carries no message_id and sends its tool list as an empty array instead of null,
  // which the defaults test below relies on. `more` follows the same comma rule as in run().
  return std::string(R"({"chat_id":"c","initial_input":"go","model":"ollama/qwen","mode":"single","tools_schema":[])") +
         std::string(more) + "}";
}

// One row of the table. The reader is a plain function pointer, so rows for both record types
// share one table and one test body, each row naming its own instantiation of record_failure.
struct Case {
  const char* name;
  std::string (*read)(std::string_view);
  std::string input;
  const char* failure; // "" when the record reads
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of Case. Without it a failing row would be printed as the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class RunParams : public ::testing::TestWithParam<Case> {};

TEST_P(RunParams, ReadOrFail) {
  const Case& c = GetParam();
  // Success and failure go through one comparison: a record that reads gives "", and any other
  // text must match whole. The left side is a std::string, so characters are compared and not
  // pointers.
  EXPECT_EQ(c.read(c.input), c.failure) << c.input;
}

// The wording separates two refusals: -1 is an integer outside u32 and gives `invalid value`,
// while 4096.5 is of the wrong kind and gives `invalid type`. With chat_id and model both absent,
// the one error names chat_id. An empty array for openai_settings is refused for its length, a
// text there for its type.
const Case cases[] = {
    {"minimal", record_failure<AgentWorkflowParams>, run(), ""},
    {"keys_the_record_does_not_declare", record_failure<AgentWorkflowParams>,
     run(R"(,"is_retry":true,"continue_phase":1)"), ""},
    {"missing_chat_and_model", record_failure<AgentWorkflowParams>,
     R"({"message_id":"m","initial_input":"go","mode":"regular","tools_schema":{}})", "missing field `chat_id`"},
    {"camel_case_chat", record_failure<AgentWorkflowParams>,
     R"({"chatId":"c","message_id":"m","initial_input":"go","model":"x","mode":"regular","tools_schema":{}})",
     "missing field `chat_id`"},
    {"missing_tools_schema", record_failure<AgentWorkflowParams>,
     R"({"chat_id":"c","message_id":"m","initial_input":"go","model":"x","mode":"regular"})",
     "missing field `tools_schema`"},
    {"profile_id_text", record_failure<AgentWorkflowParams>, run(R"(,"workspace_profile_id":"3")"),
     "invalid type: string \"3\", expected i32"},
    {"max_output_tokens_negative", record_failure<AgentWorkflowParams>, run(R"(,"max_output_tokens":-1)"),
     "invalid value: integer `-1`, expected u32"},
    {"max_output_tokens_fraction", record_failure<AgentWorkflowParams>, run(R"(,"max_output_tokens":4096.5)"),
     "invalid type: floating point `4096.5`, expected u32"},
    {"thinking_level_number", record_failure<AgentWorkflowParams>, run(R"(,"thinking_level":3)"),
     "invalid type: integer `3`, expected a string"},
    {"max_context_tokens_negative", record_failure<AgentWorkflowParams>, run(R"(,"max_context_tokens":-5)"),
     "invalid value: integer `-5`, expected u64"},
    {"attachments_object", record_failure<AgentWorkflowParams>, run(R"(,"attachments":{"path":"a"})"),
     "invalid type: map, expected a sequence"},
    {"local_settings_num_ctx_text", record_failure<AgentWorkflowParams>, run(R"(,"ollama_settings":{"num_ctx":"8k"})"),
     "invalid type: string \"8k\", expected u32"},
    {"openai_settings_short_array", record_failure<AgentWorkflowParams>, run(R"(,"openai_settings":[])"),
     "invalid length 0, expected struct OpenAISettings with 2 elements"},
    {"openai_settings_text", record_failure<AgentWorkflowParams>, run(R"(,"openai_settings":"sk")"),
     "invalid type: string \"sk\", expected struct OpenAISettings"},
    {"launch_minimal", record_failure<LaunchWorkflowParams>, launch(), ""},
    {"launch_skip_user_message_null", record_failure<LaunchWorkflowParams>, launch(R"(,"skip_user_message":null)"),
     "invalid type: null, expected a boolean"},
    {"launch_is_task_nag_text", record_failure<LaunchWorkflowParams>, launch(R"(,"is_task_nag":"yes")"),
     "invalid type: string \"yes\", expected a boolean"},
    {"launch_without_initial_input", record_failure<LaunchWorkflowParams>,
     R"({"chat_id":"c","text":"hi","model":"m","mode":"single","tools_schema":null})", "missing field `initial_input`"},
};
// The row name ends the test name, as in Cases/RunParams.ReadOrFail/minimal. GoogleTest takes only
// letters, digits and underscores there and wants each name once, so a new row needs a unique name
// without spaces or dashes.
INSTANTIATE_TEST_SUITE_P(Cases, RunParams, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AgentWorkflowParams, MinimalRunLeavesEverythingElseAbsent) {
  auto params = read_record<AgentWorkflowParams>(run());
  EXPECT_EQ(params.chat_id, "c");
  // A null tools_schema is kept as a value and satisfies the required key; leaving the key out is
  // the failure shown by the missing_tools_schema row.
  EXPECT_TRUE(params.tools_schema.is_null());
  // This tests presence, not value: an optional holding 0 or false would still count as set. One
  // set member fails the whole expression, and the failure does not say which.
  EXPECT_FALSE(params.user_message_id || params.provider || params.workspace_path || params.workspace_profile_id ||
               params.system_prompt || params.thinking_level || params.thinking_summaries || params.max_output_tokens ||
               params.temperature || params.stream || params.previous_interaction_id || params.service_tier ||
               params.attachments || params.phase || params.active_path || params.ollama_settings ||
               params.openai_settings || params.max_context_tokens || params.calibration_ratio ||
               params.parent_chat_id || params.parent_current_leaf_id);
}

TEST(AgentWorkflowParams, ValuesAreReadByTheirKinds) {
  // The input varies the spelling on purpose: an integer for temperature, upper case for the level
  // and a capital in the summaries. The line breaks in the raw string fall between members, where
  // JSON allows white space.
  auto params =
      read_record<AgentWorkflowParams>(run(R"(,"workspace_profile_id":3,"temperature":1,"thinking_level":"HIGH",
      "thinking_summaries":"None","max_output_tokens":4096,"max_context_tokens":1048576,"calibration_ratio":0.9,
      "ollama_settings":{},"openai_settings":{"api_key":"sk-test"},"active_path":["m1",2],"phase":"discovery",
      "attachments":[{"is_remote":false,"mime_type":"image/png","path":"/a.png","name":"a.png","data":"AA=="}])"));
  // Comparing an optional with a plain value is false when the optional is empty, so these lines
  // check presence and value together.
  EXPECT_EQ(params.workspace_profile_id, 3);
  ASSERT_TRUE(params.temperature.has_value());
  EXPECT_EQ(*params.temperature, 1.0);
  EXPECT_EQ(params.thinking_level, ThinkingLevel::High);
  EXPECT_EQ(params.thinking_summaries, ThinkingSummaries::None);
  EXPECT_EQ(params.max_output_tokens, 4096u);
  EXPECT_EQ(params.max_context_tokens, 1048576u);
  EXPECT_EQ(params.calibration_ratio, 0.9);
  // An empty settings object still makes the settings present, with each of its members absent.
  // The assertion has to stop the test here, since reaching into an empty optional is undefined.
  ASSERT_TRUE(params.ollama_settings.has_value());
  EXPECT_FALSE(params.ollama_settings->base_url || params.ollama_settings->num_ctx || params.ollama_settings->top_k ||
               params.ollama_settings->top_p || params.ollama_settings->num_predict ||
               params.ollama_settings->num_gpu || params.ollama_settings->keep_alive);
  ASSERT_TRUE(params.openai_settings.has_value());
  EXPECT_EQ(params.openai_settings->api_key, "sk-test");
  EXPECT_FALSE(params.openai_settings->base_url.has_value());
  // The path keeps elements of different kinds as they came: a text followed by a number.
  EXPECT_EQ(params.active_path, (std::vector<nlohmann::json>{"m1", 2}));
  ASSERT_TRUE(params.attachments.has_value());
  EXPECT_EQ(params.attachments->at(0).at("mime_type"), "image/png");
}

TEST(AgentWorkflowParams, ThinkingEnumerationsNeverRefuseAString) {
  struct Case {
    const char* level;
    ThinkingLevel expected;
  };
  // Each level carries its own JSON quotes because it is pasted in raw. Unknown and empty texts
  // fall back to Default, and "Minimal" matches despite its capital. A number is still refused, as
  // the thinking_level_number row shows.
  for (const Case& c : {Case{"\"off\"", ThinkingLevel::Default}, Case{"\"\"", ThinkingLevel::Default},
                        Case{"\"Minimal\"", ThinkingLevel::Minimal}, Case{"\"max\"", ThinkingLevel::Max}})
    EXPECT_EQ(read_record<AgentWorkflowParams>(run(std::string(R"(,"thinking_level":)") + c.level)).thinking_level,
              c.expected)
        << c.level;
  // An unknown summaries text falls back to Auto.
  EXPECT_EQ(read_record<AgentWorkflowParams>(run(R"(,"thinking_summaries":"detailed")")).thinking_summaries,
            ThinkingSummaries::Auto);
  // Null reads as absent settings, unlike the empty object above, which reads as present settings
  // with nothing in them.
  EXPECT_FALSE(read_record<AgentWorkflowParams>(run(R"(,"ollama_settings":null)")).ollama_settings.has_value());
}

TEST(LaunchWorkflowParams, FlagsDefaultToFalseAndLocalSettingsKeepTheirValues) {
  auto defaults = read_record<LaunchWorkflowParams>(launch());
  // The flags are plain booleans, so a key left out gives false, while an explicit null is refused
  // by the launch_skip_user_message_null row.
  EXPECT_FALSE(defaults.skip_user_message);
  EXPECT_FALSE(defaults.is_task_nag);
  EXPECT_EQ(defaults.tools_schema, nlohmann::json::array());

  auto launched = read_record<LaunchWorkflowParams>(launch(R"(,"skip_user_message":true,"is_task_nag":true,
      "old_ai_message_id":"m0","old_interaction_id":"int_0","ollama_settings":{"base_url":"http://127.0.0.1:11434",
      "num_ctx":8192,"top_k":40,"top_p":0.95,"num_predict":512,"num_gpu":0,"keep_alive":"5m"})"));
  EXPECT_TRUE(launched.skip_user_message);
  EXPECT_TRUE(launched.is_task_nag);
  EXPECT_EQ(launched.old_interaction_id, "int_0");
  ASSERT_TRUE(launched.ollama_settings.has_value());
  const auto& local = *launched.ollama_settings;
  EXPECT_EQ(local.base_url, "http://127.0.0.1:11434");
  EXPECT_EQ(local.num_ctx, 8192u);
  EXPECT_EQ(local.top_k, 40u);
  // Exact comparison works for this fraction because the literal and the JSON text both round to
  // the same nearest double.
  EXPECT_EQ(local.top_p, 0.95);
  EXPECT_EQ(local.num_predict, 512u);
  // A sent zero must arrive as a present zero. An empty optional would not equal 0u, so this line
  // would catch a reader that took 0 for absent.
  EXPECT_EQ(local.num_gpu, 0u);
  EXPECT_EQ(local.keep_alive, "5m");
}

} // namespace
