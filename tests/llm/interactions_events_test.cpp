// Interactions API events and interaction records, read from the value trees of streamed data lines.

#include <sstream>
#include <string>
#include <string_view>
#include <variant>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "llm/interactions_events.hpp"
#include "support/records.hpp"
#include "json/read.hpp"

namespace {

using namespace morvane::commands::response_handler;
using morvane::test_support::read_record;
using morvane::test_support::record_failure;
using morvane::test_support::tree;

// Inherits from each lambda and exposes all their call operators, so std::visit picks a handler by
// the type of the held alternative. A generic const auto& lambda loses to an exact match, so it
// only gets alternatives without a lambda of their own. The brace initialization below relies on
// C++20 template argument deduction for aggregates, so no deduction guide is needed.
template <class... F> struct overloaded : F... { using F::operator()...; };

// The describe overloads turn a parsed record into one short line that tests can compare as text,
// with "-" for an absent field. Every lambda has to return std::string because std::visit needs a
// single result type. The overloads for nested records must stay above the ones that call them,
// since the lambdas look the name up where they are written. Media parts other than images all
// print as "content".
std::string describe(const ContentDef& part) {
  return std::visit(overloaded{
                        [](const content_def::Text& t) { return "text:" + t.text.value_or("-"); },
                        [](const content_def::Image& i) { return "image:" + i.uri.value_or("-"); },
                        [](const auto&) { return std::string("content"); },
                    },
                    static_cast<const ContentDef::variant&>(part));
}

// There is no catch-all here, so a new step alternative fails to compile until it gets a lambda.
// "output without content" means the list was absent; an empty list prints plain "output".
std::string describe(const StepDef& step) {
  return std::visit(
      overloaded{
          [](const step_def::FunctionCall& c) {
            // The arguments are dumped as JSON, which keeps an object apart from text holding
            // JSON: the first prints {"a":1}, the second "{\"a\":1}" with its quotes and escapes.
            // Absent arguments print "-".
            return "call " + c.name.value_or("-") + " " + (c.arguments ? c.arguments->dump() : "-");
          },
          [](const step_def::ModelOutput& o) { return std::string("output") + (o.content ? "" : " without content"); },
          [](const step_def::Thought&) { return std::string("thought"); },
          [](const step_def::Other&) { return std::string("other step"); },
      },
      static_cast<const StepDef::variant&>(step));
}

// The generic lambda gives "delta" for every alternative without its own lambda, so this text
// alone does not tell such kinds apart.
std::string describe(const DeltaDef& delta) {
  return std::visit(overloaded{
                        [](const delta_def::Text& t) { return "text " + t.text.value_or("-"); },
                        [](const delta_def::ThoughtSummary& t) {
                          return "summary " + (t.content ? describe(*t.content) : std::string("-"));
                        },
                        [](const delta_def::ArgumentsDelta& a) { return "arguments " + a.arguments.value_or("-"); },
                        [](const auto&) { return std::string("delta"); },
                    },
                    static_cast<const DeltaDef::variant&>(delta));
}

// Step and delta events nest the description of their payload after the index, so one string
// checks both levels: "start 0 thought". Without a catch-all lambda, a new event alternative must
// be handled here before the tests compile.
std::string describe(const SseEvent& event) {
  return std::visit(
      overloaded{
          [](const sse_event::InteractionCreated& e) { return "created " + e.interaction.id.value_or("-"); },
          [](const sse_event::InteractionStatusUpdate& e) { return "status " + e.interaction_id + " " + e.status; },
          [](const sse_event::StepStart& e) { return "start " + std::to_string(e.index) + " " + describe(e.step); },
          [](const sse_event::StepDelta& e) { return "delta " + std::to_string(e.index) + " " + describe(e.delta); },
          [](const sse_event::StepStop& e) { return "stop " + std::to_string(e.index); },
          [](const sse_event::InteractionCompleted& e) {
            // Built piece by piece because usage and steps are both optional and leave no trace
            // when absent.
            std::ostringstream out;
            out << "completed " << e.interaction.id.value_or("-");
            // Usage without a total prints "tokens 0", the same as a real total of zero; only
            // missing usage drops the part.
            if (e.interaction.usage)
              out << " tokens " << e.interaction.usage->total_tokens.value_or(0);
            // value_or returns a copy by value, which the range loop keeps alive until it ends. A
            // missing list and an empty one both print no brackets.
            for (const auto& step : e.interaction.steps.value_or(std::vector<StepDef>{}))
              out << " [" << describe(step) << "]";
            return out.str();
          },
          [](const sse_event::Error& e) { return "error " + e.error.code + " " + e.event_id.value_or("-"); },
          [](const sse_event::Other&) { return std::string("other"); },
      },
      static_cast<const SseEvent::variant&>(event));
}

// Runs one whole answer through the reader: a thought, a text output, a function call, then the
// final record. Each line is parsed on its own with no state carried over, so the two argument
// fragments of step 2 come out as separate pieces, neither being valid JSON alone.
TEST(SseEvent, ReadsAStreamedAnswerLineByLine) {
  // The text starts right after the opening parenthesis and ends with a single newline, so getline
  // yields no blank line; a blank one would fail the prefix check below. The keepalive line
  // carries a delta of the wrong type to show that an unknown event type leaves its other keys
  // unchecked.
  const std::string_view stream =
      R"(data: {"event_type":"interaction.created","interaction":{"id":"int_1","status":"in_progress"}}
data: {"event_type":"step.start","index":0,"step":{"type":"thought"}}
data: {"event_type":"step.delta","index":0,"delta":{"type":"thought_summary","content":{"type":"text","text":"Planning"}}}
data: {"event_type":"step.stop","index":0}
data: {"event_type":"step.start","index":1,"step":{"type":"model_output"}}
data: {"event_type":"step.delta","index":1,"delta":{"type":"text","text":"Hello"}}
data: {"event_type":"step.stop","index":1}
data: {"event_type":"step.start","index":2,"step":{"type":"function_call","id":"c1","name":"read_file","arguments":{}}}
data: {"event_type":"step.delta","index":2,"delta":{"type":"arguments_delta","arguments":"{\"path\":"}}
data: {"event_type":"step.delta","index":2,"delta":{"type":"arguments_delta","arguments":"\"a.txt\"}"}}
data: {"event_type":"step.stop","index":2}
data: {"event_type":"interaction.status_update","interaction_id":"int_1","status":"requires_action"}
data: {"event_type":"keepalive","delta":"not an object"}
data: {"event_type":"interaction.completed","interaction":{"id":"int_1","status":"requires_action","usage":{"total_input_tokens":12,"total_output_tokens":30,"total_tokens":42},"steps":[{"type":"thought","signature":"s"},{"type":"model_output","content":[{"type":"text","text":"Hello"}]},{"type":"function_call","id":"c1","name":"read_file","arguments":{"path":"a.txt"}},{"type":"google_search_result"}]}}
)";
  // One entry per data line, in the same order. The google_search_result step of the last line has
  // no alternative of its own and becomes "other step".
  const std::vector<std::string> expected = {
      "created int_1",
      "start 0 thought",
      "delta 0 summary text:Planning",
      "stop 0",
      "start 1 output without content",
      "delta 1 text Hello",
      "stop 1",
      "start 2 call read_file {}",
      R"(delta 2 arguments {"path":)",
      R"(delta 2 arguments "a.txt"})",
      "stop 2",
      "status int_1 requires_action",
      "other",
      R"(completed int_1 tokens 42 [thought] [output] [call read_file {"path":"a.txt"}] [other step])",
  };
  std::vector<std::string> events;
  std::istringstream lines{std::string(stream)};
  for (std::string line; std::getline(lines, line);) {
    // rfind with position 0 can only match at the start, so this is a prefix test. It has to be an
    // ASSERT because the next line cuts six characters, the length of "data: ", without looking.
    ASSERT_EQ(line.rfind("data: ", 0), 0u);
    events.push_back(describe(read_record<SseEvent>(line.substr(6))));
  }
  // Comparing whole lists checks order and count as well as each text.
  EXPECT_EQ(events, expected);
}

// Success and failure share the outcome column, so a case that parses when it should fail shows up
// as a text mismatch.
struct Case {
  const char* name;
  const char* event;
  const char* outcome; // the event described, or the failure text
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Case.
// Without it, parameters would be printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class SseEventCases : public ::testing::TestWithParam<Case> {};

// Calls read_value directly, because here a failure is an ordinary result whose message is
// compared.
TEST_P(SseEventCases, ReadOrFail) {
  const Case& c = GetParam();
  auto event = morvane::json::read_value<SseEvent>(tree(c.event));
  // Both branches give a std::string, so the comparison with the const char* outcome is by
  // content, not by pointer.
  EXPECT_EQ(event ? describe(*event) : event.error().message, c.outcome) << c.event;
}

// Failure texts are matched exactly. With both index and step missing, index is the one reported.
// A null tag or index is a type failure, while null call arguments read as absent. Whole-number
// fields reject 1.0 as well as 1.5, and 5000000000 fails because a u32 ends at 4294967295. A text
// delta still has its content checked, so an empty content object fails for lack of a type.
const Case cases[] = {
    {"unknown_type_skips_other_keys", R"({"event_type":"content.delta","index":-4,"delta":5})", "other"},
    {"without_tag", R"({"index":0,"step":{"type":"thought"}})", "missing field `event_type`"},
    {"tag_not_text", R"({"event_type":5})", "invalid type: integer `5`, expected variant identifier"},
    {"tag_null", R"({"event_type":null})", "invalid type: null, expected variant identifier"},
    {"not_an_object", R"("step.stop")", "invalid type: string \"step.stop\", expected internally tagged enum SseEvent"},
    {"array", R"([1])", "invalid type: sequence, expected internally tagged enum SseEvent"},
    {"start_without_step", R"({"event_type":"step.start","index":0})", "missing field `step`"},
    {"start_without_index", R"({"event_type":"step.start","step":{"type":"thought"}})", "missing field `index`"},
    {"start_without_both", R"({"event_type":"step.start"})", "missing field `index`"},
    {"stop_negative_index", R"({"event_type":"step.stop","index":-1})", "invalid value: integer `-1`, expected u64"},
    {"stop_fractional_index", R"({"event_type":"step.stop","index":1.5})",
     "invalid type: floating point `1.5`, expected u64"},
    {"stop_null_index", R"({"event_type":"step.stop","index":null})", "invalid type: null, expected u64"},
    {"step_unknown_type", R"({"event_type":"step.start","index":3,"step":{"type":"code_execution","content":7}})",
     "start 3 other step"},
    {"step_without_type", R"({"event_type":"step.start","index":0,"step":{"content":[]}})", "missing field `type`"},
    {"step_tag_null", R"({"event_type":"step.start","index":0,"step":{"type":null}})",
     "invalid type: null, expected variant identifier"},
    {"step_tag_boolean", R"({"event_type":"step.start","index":0,"step":{"type":true}})",
     "invalid type: boolean `true`, expected variant identifier"},
    {"step_tag_list", R"({"event_type":"step.start","index":0,"step":{"type":["thought"]}})",
     "invalid type: sequence, expected variant identifier"},
    {"step_tag_object", R"({"event_type":"step.start","index":0,"step":{"type":{}}})",
     "invalid type: map, expected variant identifier"},
    {"call_arguments_text",
     R"({"event_type":"step.start","index":0,"step":{"type":"function_call","name":"f","arguments":"{\"a\":1}"}})",
     R"(start 0 call f "{\"a\":1}")"},
    {"call_arguments_null",
     R"({"event_type":"step.start","index":0,"step":{"type":"function_call","name":"f","arguments":null}})",
     "start 0 call f -"},
    {"delta_content_part", R"({"event_type":"step.delta","index":0,"delta":{"type":"thought_summary",
        "content":{"type":"image","uri":"gs://x"}}})",
     "delta 0 summary image:gs://x"},
    {"delta_content_without_type", R"({"event_type":"step.delta","index":0,"delta":{"type":"text","content":{}}})",
     "missing field `type`"},
    {"delta_unknown_type", R"({"event_type":"step.delta","index":0,"delta":{"type":"signature","signature":1}})",
     "delta 0 delta"},
    {"delta_text_not_text", R"({"event_type":"step.delta","index":0,"delta":{"type":"text","text":1}})",
     "invalid type: integer `1`, expected a string"},
    {"error_with_text_code", R"({"event_type":"error","error":{"code":"overloaded","message":"busy"}})",
     "error overloaded -"},
    {"error_with_event_id", R"({"event_type":"error","error":{"code":"x","message":"m"},"event_id":"e9"})",
     "error x e9"},
    {"error_with_numeric_code", R"({"event_type":"error","error":{"code":503,"message":"busy"}})",
     "invalid type: integer `503`, expected a string"},
    {"error_without_message", R"({"event_type":"error","error":{"code":"x"}})", "missing field `message`"},
    {"status_any_text", R"({"event_type":"interaction.status_update","interaction_id":"i","status":"queued"})",
     "status i queued"},
    {"status_without_id", R"({"event_type":"interaction.status_update","status":"queued"})",
     "missing field `interaction_id`"},
    {"created_without_interaction", R"({"event_type":"interaction.created"})", "missing field `interaction`"},
    {"token_count_above_u32",
     R"({"event_type":"interaction.completed","interaction":{"usage":{"total_tokens":5000000000}}})",
     "invalid value: integer `5000000000`, expected u32"},
    {"token_count_fraction", R"({"event_type":"interaction.created","interaction":{"usage":{"total_tokens":1.0}}})",
     "invalid type: floating point `1.0`, expected u32"},
    {"token_count_negative", R"({"event_type":"interaction.created","interaction":{"usage":{"total_tokens":-1}}})",
     "invalid value: integer `-1`, expected u32"},
};
// The name column becomes the test name suffix, so names must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Events, SseEventCases, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SseEvent, ContentPartsKeepTheirFieldsAndUnknownMediaTypesAreOther) {
  auto event = read_record<SseEvent>(R"({"event_type":"step.start","index":0,"step":{"type":"model_output","content":[
      {"type":"image","uri":"gs://a"},
      {"type":"image","data":"AAAA","mime_type":"IMAGE/PNG"},
      {"type":"video","mime_type":"video/3gpp"},
      {"type":"audio","mime_type":"audio/x-aac"},
      {"type":"document","mime_type":"application/pdf","uri":null},
      {"type":"hologram","mime_type":7}]}})");
  // std::get throws if the reader chose another alternative, which fails the test without a
  // separate check. The references below point into event, so it must stay a named local.
  const auto& start = std::get<sse_event::StepStart>(event);
  const auto& output = std::get<step_def::ModelOutput>(start.step);
  ASSERT_TRUE(output.content.has_value());
  const auto& parts = *output.content;
  // Must stop the test on a mismatch, since the parts are indexed up to 5 below.
  ASSERT_EQ(parts.size(), 6u);

  const auto& uri_only = std::get<content_def::Image>(parts[0]);
  EXPECT_EQ(uri_only.uri, "gs://a");
  EXPECT_FALSE(uri_only.data.has_value());
  EXPECT_FALSE(uri_only.mime_type.has_value());
  // Matching is case-sensitive: "IMAGE/PNG" is kept as Other instead of failing. Comparing the
  // optional with a value also proves it is present, as an empty optional equals no value.
  EXPECT_EQ(std::get<content_def::Image>(parts[1]).mime_type, MimeType::Other);
  EXPECT_EQ(std::get<content_def::Video>(parts[2]).mime_type, MimeType::Video3gpp);
  EXPECT_EQ(std::get<content_def::Audio>(parts[3]).mime_type, MimeType::AudioXAac);
  const auto& document = std::get<content_def::Document>(parts[4]);
  EXPECT_EQ(document.mime_type, MimeType::ApplicationPdf);
  // An explicit null reads the same as a missing key.
  EXPECT_FALSE(document.uri.has_value());
  // The numeric mime_type does no harm here because fields of an unknown part type are not read;
  // in a known image part the same 7 is an error, as the next test shows.
  EXPECT_TRUE(std::holds_alternative<content_def::Other>(parts[5]));
}

TEST(SseEvent, MediaTypeOfAnotherKindFails) {
  for (const char* mime : {"7", "true", "[\"image/png\"]"}) {
    // Each entry is spliced in as raw JSON, giving a number, a boolean and a list. The three
    // closing braces end the content, the delta and the event.
    const std::string event = std::string(R"({"event_type":"step.delta","index":0,"delta":{"type":"text",)") +
                              R"("content":{"type":"image","mime_type":)" + mime + "}}}";
    // Only the start of the message is compared, because the rest depends on the kind of value
    // given.
    EXPECT_EQ(record_failure<SseEvent>(event).rfind("invalid type: ", 0), 0u) << event;
  }
}

// A missing list leaves the optional empty, while [] gives a present list with no elements; code
// that tests has_value sees the difference.
TEST(SseEvent, EmptyAndPresentContentListsDiffer) {
  auto without = read_record<SseEvent>(R"({"event_type":"step.start","index":0,"step":{"type":"thought"}})");
  EXPECT_FALSE(std::get<step_def::Thought>(std::get<sse_event::StepStart>(without).step).content.has_value());
  auto empty = read_record<SseEvent>(R"({"event_type":"step.start","index":0,"step":{"type":"thought","content":[]}})");
  const auto& content = std::get<step_def::Thought>(std::get<sse_event::StepStart>(empty).step).content;
  ASSERT_TRUE(content.has_value());
  EXPECT_TRUE(content->empty());
}

TEST(InteractionDef, ReadsANonStreamedAnswer) {
  // Null steps count as absent, and the unknown key outputs is ignored whatever it holds.
  auto empty = read_record<InteractionDef>(R"({"steps":null,"outputs":[1]})");
  EXPECT_FALSE(empty.id.has_value());
  EXPECT_FALSE(empty.usage.has_value());
  EXPECT_FALSE(empty.steps.has_value());

  auto answer = read_record<InteractionDef>(R"({"id":"int_9","usage":{"total_thought_tokens":4,"total_cached_tokens":0},
      "steps":[{"type":"model_output","content":[{"type":"text","text":"Hi"}]},{"type":"url_context"}]})");
  EXPECT_EQ(answer.id, "int_9");
  ASSERT_TRUE(answer.usage.has_value());
  EXPECT_EQ(answer.usage->total_thought_tokens, 4u);
  // A reported zero stays present, unlike total_tokens, which was not sent and remains empty.
  EXPECT_EQ(answer.usage->total_cached_tokens, 0u);
  EXPECT_FALSE(answer.usage->total_tokens.has_value());
  ASSERT_TRUE(answer.steps.has_value());
  ASSERT_EQ(answer.steps->size(), 2u);
  EXPECT_EQ(describe((*answer.steps)[0]), "output");
  EXPECT_EQ(describe((*answer.steps)[1]), "other step");

  // One bad step fails the whole record, and the message is that of the inner step, without its
  // position in the list.
  EXPECT_EQ(record_failure<InteractionDef>(R"({"steps":[{"type":1}]})"),
            "invalid type: integer `1`, expected variant identifier");
  EXPECT_EQ(record_failure<InteractionDef>(R"({"steps":[{"content":[]}]})"), "missing field `type`");
}

// A step's tag given as a number fails like any tag that is not text, nested in an event or not. Disabled until
// the record engine stops taking a number as the variant index of a tagged record nested in another one.
TEST(SseEvent, NumericNestedTagFails) {
  EXPECT_EQ(record_failure<SseEvent>(R"({"event_type":"step.start","index":0,"step":{"type":1}})"),
            "invalid type: integer `1`, expected variant identifier");
  EXPECT_EQ(record_failure<SseEvent>(R"({"event_type":"step.delta","index":0,"delta":{"type":0,"text":"x"}})"),
            "invalid type: integer `0`, expected variant identifier");
}

} // namespace
