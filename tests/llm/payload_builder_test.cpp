// The Interactions request body: which fields are written, the rules of the builder steps, the items, and the
// reasoning enumerations as the body and the settings read them.

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "llm/payload_builder.hpp"
#include "json/read.hpp"
#include "json/write.hpp"

namespace {

using namespace morvane::commands::payload_builder;
using nlohmann::json;

// The smallest body the tests start from; every optional field is unset, so whatever else appears
// in the output was put there by the test.
InteractionPayload minimal() {
  return InteractionPayload{.model = "gemini-3-flash", .input = "Hi", .stream = true};
}

TEST(InteractionPayload, AbsentFieldsAreLeftOut) {
  // An unset field disappears altogether instead of being written as null.
  EXPECT_EQ(morvane::json::write_compact(minimal()), R"({"model":"gemini-3-flash","input":"Hi","stream":true})");

  auto full = minimal();
  full.generation_config = GenerationConfig{.temperature = 0.7,
                                            .thinking_level = ThinkingLevel::High,
                                            .thinking_summaries = ThinkingSummaries::None,
                                            .max_output_tokens = 8192};
  // The builder steps are called on an rvalue and hand the payload on, so an existing payload is
  // moved in and the result assigned back.
  full = std::move(full)
             .with_system_instruction("Be brief.")
             .with_tools(json::array({{{"type", "function"}, {"name", "ls"}}}))
             .with_previous_interaction_id("int-1")
             .with_service_tier("flex");
  // The writer follows its own field order, but the tools are a JSON value whose keys are sorted:
  // "name" comes before "type" although it was set second.
  EXPECT_EQ(morvane::json::write_compact(full),
            R"({"model":"gemini-3-flash","input":"Hi","system_instruction":"Be brief.",)"
            R"("generation_config":{"temperature":0.7,"thinking_level":"high","thinking_summaries":"none",)"
            R"("max_output_tokens":8192},"tools":[{"name":"ls","type":"function"}],)"
            R"("previous_interaction_id":"int-1","stream":true,"service_tier":"flex"})");
  // On the wire the body is a value tree, its keys in ascending order.
  EXPECT_EQ(to_value(full).dump(),
            R"({"generation_config":{"max_output_tokens":8192,"temperature":0.7,"thinking_level":"high",)"
            R"("thinking_summaries":"none"},"input":"Hi","model":"gemini-3-flash","previous_interaction_id":"int-1",)"
            R"("service_tier":"flex","stream":true,"system_instruction":"Be brief.",)"
            R"("tools":[{"name":"ls","type":"function"}]})");

  // JSON has no NaN. The field counts as set, so it is written as null and not left out.
  const GenerationConfig nan_temperature{.temperature = std::numeric_limits<double>::quiet_NaN()};
  EXPECT_EQ(morvane::json::write_compact(nan_temperature), R"({"temperature":null})");
  EXPECT_EQ(morvane::json::write_compact(GenerationConfig{}), "{}");
}

TEST(InteractionPayload, TextStepsDropBlankValuesAndKeepOthersUntrimmed) {
  // One value goes through all three text steps. The instruction column also holds the expected
  // previous interaction id, since both follow the same rule; the tier has one of its own.
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> instruction;
    std::optional<std::string> tier;
  };
  // Blank includes the ideographic space U+3000, not just ASCII whitespace. For the tier, exactly
  // "default" counts as unset too: "Default" and " default" differ in case or spacing and are
  // kept.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"   ", std::nullopt, std::nullopt},
      {"\t\n\u3000", std::nullopt, std::nullopt},
      {"  x ", "  x ", "  x "},
      {"default", "default", std::nullopt},
      {"Default", "Default", "Default"},
      {" default", " default", " default"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(absent)"));
    auto payload = minimal();
    // The fields are filled beforehand to show that a blank or absent value clears an earlier one;
    // on empty fields, a step that did nothing would pass as well.
    payload.system_instruction = "earlier";
    payload.previous_interaction_id = "earlier";
    payload.service_tier = "earlier";
    payload =
        std::move(payload).with_system_instruction(c.value).with_previous_interaction_id(c.value).with_service_tier(
            c.value);
    EXPECT_EQ(payload.system_instruction, c.instruction);
    EXPECT_EQ(payload.previous_interaction_id, c.instruction);
    EXPECT_EQ(payload.service_tier, c.tier);
  }
}

TEST(InteractionPayload, ToolsStepKeepsTheListForNullOrEmpty) {
  const json list = json::array({{{"name", "ls"}}});
  // Neither null nor an empty array replaces the list set before them.
  auto payload = minimal().with_tools(list).with_tools(nullptr).with_tools(json::array());
  EXPECT_EQ(payload.tools, list);
  // Only the empty array is special: an empty object is taken as given and does replace the list.
  payload = std::move(payload).with_tools(json::object());
  EXPECT_EQ(payload.tools, json::object());
  // With no earlier list, an empty array leaves the field unset, so no "tools" key would be
  // written.
  EXPECT_FALSE(minimal().with_tools(json::array()).tools);
}

TEST(InputContent, ItemsWriteTheirTypeFirst) {
  using namespace input_content;
  // Absent optional fields are left out, so a bare video is just its type. The function result
  // differs: its empty name and its null result are both written.
  const std::vector<std::pair<InputContent, const char*>> cases = {
      {Text{"hello"}, R"({"type":"text","text":"hello"})"},
      {Image{.uri = "files/abc", .mime_type = "image/png"},
       R"({"type":"image","uri":"files/abc","mime_type":"image/png"})"},
      {Document{.data = "JVBERi0=", .mime_type = "application/pdf"},
       R"({"type":"document","data":"JVBERi0=","mime_type":"application/pdf"})"},
      {Video{}, R"({"type":"video"})"},
      {Audio{.data = "UklGRg==", .uri = "u", .mime_type = "audio/wav"},
       R"({"type":"audio","data":"UklGRg==","uri":"u","mime_type":"audio/wav"})"},
      {FunctionResult{"call_1", "", json{{"ok", true}}},
       R"({"type":"function_result","call_id":"call_1","name":"","result":{"ok":true}})"},
      {FunctionResult{"call_2", "ls", nullptr},
       R"({"type":"function_result","call_id":"call_2","name":"ls","result":null})"},
  };
  for (const auto& [item, text] : cases)
    EXPECT_EQ(morvane::json::write_compact(item), text);
  // Type comes first only in the written text. As a value tree the keys are sorted, which puts
  // "mime_type" ahead of it.
  EXPECT_EQ(to_value(cases[1].first).dump(), R"({"mime_type":"image/png","type":"image","uri":"files/abc"})");
}

// The enumerations are the shared lenient ones: any text reads, a non-text does not.
TEST(ThinkingValues, LenientReadingAndRoundTrip) {
  // Case does not matter, and an unknown word such as "extreme" reads as Default instead of
  // failing.
  const std::vector<std::pair<const char*, ThinkingLevel>> levels = {
      {R"("HIGH")", ThinkingLevel::High},       {R"("Default")", ThinkingLevel::Default},
      {R"("extreme")", ThinkingLevel::Default}, {R"("Minimal")", ThinkingLevel::Minimal},
      {R"("max")", ThinkingLevel::Max},
  };
  for (const auto& [text, level] : levels)
    EXPECT_EQ(morvane::json::read_text<ThinkingLevel>(text), level) << text;
  EXPECT_FALSE(morvane::json::read_text<ThinkingLevel>("3"));

  // "off" is not another word for None: like any unknown text here, it falls back to Auto.
  const std::vector<std::pair<const char*, ThinkingSummaries>> summaries = {{R"("NONE")", ThinkingSummaries::None},
                                                                            {R"("off")", ThinkingSummaries::Auto},
                                                                            {R"("auto")", ThinkingSummaries::Auto}};
  for (const auto& [text, value] : summaries)
    EXPECT_EQ(morvane::json::read_text<ThinkingSummaries>(text), value) << text;
  // Leniency ends at the JSON type: a boolean is an error, not the fallback value.
  EXPECT_FALSE(morvane::json::read_value<ThinkingSummaries>(json(false)));

  // Written into the body and read back, every value stays itself.
  for (auto level : {ThinkingLevel::Minimal, ThinkingLevel::Low, ThinkingLevel::Medium, ThinkingLevel::High,
                     ThinkingLevel::Max, ThinkingLevel::Default}) {
    // All twelve pairs of the six levels and two summary settings are tried, so neither field can
    // disturb the other.
    for (auto summary : {ThinkingSummaries::Auto, ThinkingSummaries::None}) {
      const GenerationConfig config{.thinking_level = level, .thinking_summaries = summary};
      auto back = morvane::json::read_text<GenerationConfig>(morvane::json::write_compact(config));
      ASSERT_TRUE(back) << back.error().message;
      // A level written under a name the reader does not know would come back as Default, so a
      // mismatch between writer and reader shows here for the other five levels.
      EXPECT_EQ(back->thinking_level, level);
      EXPECT_EQ(back->thinking_summaries, summary);
    }
  }
}

} // namespace
