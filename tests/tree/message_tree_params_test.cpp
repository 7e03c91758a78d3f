// The arguments of `send_message` and `edit_message`.

#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/records.hpp"
#include "tree/message_tree_params.hpp"
#include "json/read.hpp"

namespace {

using morvane::commands::message_tree::EditMessageParams;
using morvane::commands::message_tree::SendMessageParams;
using morvane::test_support::record_failure;
using morvane::test_support::tree;

// One row of the table. `read` takes the JSON in `input` as one parameter type and returns the
// error text, which the test compares with `failure`. As a plain function pointer it lets rows for
// both parameter types share one table.
struct Case {
  const char* name;
  std::string (*read)(std::string_view);
  const char* input;
  const char* failure; // "" when the record reads
};

// GoogleTest finds this overload through the argument's namespace. Without it a failing case would
// be shown as the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class MessageTreeParams : public ::testing::TestWithParam<Case> {};

TEST_P(MessageTreeParams, ReadOrFail) {
  const Case& c = GetParam();
  // The left side is a `std::string`, so the two are compared by content and not as pointers. The
  // input is added because the error text alone does not show which JSON was read.
  EXPECT_EQ(c.read(c.input), c.failure) << c.input;
}

// Several rows fix one rule each. `chat_id` does not stand in for `chatId`, and beside it is
// ignored even as a number. An empty `text` counts as present. A null `mode` is a type error, not
// a missing field.
const Case cases[] = {
    {"send_minimal", record_failure<SendMessageParams>, R"({"chatId":"c","text":""})", ""},
    {"send_without_text", record_failure<SendMessageParams>, R"({"chatId":"c"})", "missing field `text`"},
    {"send_snake_case_chat", record_failure<SendMessageParams>, R"({"chat_id":"c","text":"x"})",
     "missing field `chatId`"},
    {"send_task_nag_text", record_failure<SendMessageParams>, R"({"chatId":"c","text":"x","isTaskNag":"true"})",
     "invalid type: string \"true\", expected a boolean"},
    {"send_edit_mode_alone", record_failure<SendMessageParams>, R"({"chatId":"c","text":"x","editMode":"overwrite"})",
     ""},
    {"send_attachments_text", record_failure<SendMessageParams>, R"({"chatId":"c","text":"x","attachments":"a.png"})",
     "invalid type: string \"a.png\", expected a sequence"},
    {"send_extra_keys", record_failure<SendMessageParams>, R"({"chatId":"c","chat_id":1,"text":"x","options":{}})", ""},
    {"edit_without_mode", record_failure<EditMessageParams>,
     R"({"chatId":"c","messageId":"m","text":"x","model":"m","serviceTier":"flex","previousInteractionId":"i"})",
     "missing field `mode`"},
    {"edit_mode_null", record_failure<EditMessageParams>, R"({"chatId":"c","messageId":"m","text":"x","mode":null})",
     "invalid type: null, expected a string"},
    {"edit_complete", record_failure<EditMessageParams>, R"({"chatId":"c","messageId":"m","text":"x","mode":"branch"})",
     ""},
};
// The case names go to GoogleTest unchanged, so a new one may hold just letters, digits and
// underscores and must be unique.
INSTANTIATE_TEST_SUITE_P(Cases, MessageTreeParams, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SendMessageParams, NullOptionalsReadAsAbsent) {
  auto params = morvane::json::read_value<SendMessageParams>(
      tree(R"({"chatId":"c","text":"hi","isTaskNag":null,"editMessageId":null,"previousInteractionId":"int_1",
               "attachments":[{"path":"/a","data":"AA=="}]})"));
  // The lines below dereference `params`, so a failed read has to end the test here.
  ASSERT_TRUE(params.has_value()) << params.error().message;
  // Null in an optional field leaves it empty, unlike null in the required `mode`, which fails the
  // read.
  EXPECT_FALSE(params->is_task_nag.has_value());
  EXPECT_FALSE(params->edit_message_id.has_value());
  EXPECT_EQ(params->previous_interaction_id, "int_1");
  ASSERT_TRUE(params->attachments.has_value());
  // The entries are looked up by key as plain JSON, so `data` is still the encoded text that was
  // sent.
  EXPECT_EQ(params->attachments->at(0).at("data"), "AA==");
}

} // namespace
