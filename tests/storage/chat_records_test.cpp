// Chats and messages as they cross the command boundary: read from argument trees, written back.

#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storage/chat_records.hpp"
#include "support/records.hpp"
#include "json/read.hpp"
#include "json/write.hpp"

namespace {

using morvane::commands::database::Chat;
using morvane::commands::database::Message;
using morvane::test_support::tree;

// The record written compact, or the failure text of reading it.
template <class T> std::string rewritten(std::string_view text) {
  // Reading and writing share one function per record type, and a read failure comes back as its
  // message. A table row can therefore expect either outcome as plain text.
  auto record = morvane::json::read_value<T>(tree(text));
  return record ? morvane::json::write_compact(*record) : record.error().message;
}

// The function pointer selects the record type, so chats and messages fit in one table.
struct Case {
  const char* name;
  std::string (*rewrite)(std::string_view);
  const char* input;
  const char* outcome; // the record written back, or the failure text
};

// Without this, GoogleTest would print the struct as raw bytes in its output.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class ChatRecords : public ::testing::TestWithParam<Case> {};

TEST_P(ChatRecords, ReadThenWritten) {
  const Case& c = GetParam();
  // rewrite returns a std::string, so this compares text and not pointers. The input is added to
  // the failure message.
  EXPECT_EQ(c.rewrite(c.input), c.outcome) << c.input;
}

// Some absent chat fields are written as null (currentLeafId, activeCacheName), others are left
// out (messageCount, agentMode). An unknown key is dropped from a chat but kept in a message,
// after the known fields. With several fields missing, the error names the first in field order:
// `id`, though title is missing too. Message aliases such as parent_id are read but written back
// as parentId; giving both spellings is a duplicate even when the values agree. A null is accepted
// for optional fields and the timestamp, but not for flags or message lists.
const Case cases[] = {
    {"minimal_chat", rewritten<Chat>, R"({"id":"c","title":"T","updatedAt":5})",
     R"({"id":"c","title":"T","currentLeafId":null,"lastInteractionId":null,"updatedAt":5,"activeCacheName":null,)"
     R"("workspaceProfileId":null,"messages":[],"deletedMessages":[]})"},
    {"chat_null_optionals_and_present_flags", rewritten<Chat>,
     R"({"id":"c","title":"T","updatedAt":-1,"currentLeafId":null,"workspaceProfileId":null,"taskNagEnabled":false,
         "messageCount":0,"agentMode":"plan","parentChatId":"p","selectedProvider":"openai","selectedModel":"m",
         "chat_id":"ignored"})",
     R"({"id":"c","title":"T","currentLeafId":null,"lastInteractionId":null,"updatedAt":-1,"activeCacheName":null,)"
     R"("workspaceProfileId":null,"messageCount":0,"taskNagEnabled":false,"agentMode":"plan","parentChatId":"p",)"
     R"("messages":[],"deletedMessages":[],"selectedProvider":"openai","selectedModel":"m"})"},
    {"chat_profile_as_text", rewritten<Chat>, R"({"id":"c","title":"T","updatedAt":1,"workspaceProfileId":"3"})",
     R"({"id":"c","title":"T","currentLeafId":null,"lastInteractionId":null,"updatedAt":1,"activeCacheName":null,)"
     R"("workspaceProfileId":"3","messages":[],"deletedMessages":[]})"},
    {"chat_messages_null", rewritten<Chat>, R"({"id":"c","title":"T","updatedAt":1,"messages":null})",
     "invalid type: null, expected a sequence"},
    {"chat_missing_keys_in_order", rewritten<Chat>, R"({"updatedAt":1})", "missing field `id`"},
    {"chat_snake_case_key", rewritten<Chat>, R"({"id":"c","title":"T","updated_at":1})", "missing field `updatedAt`"},
    {"chat_updated_at_float", rewritten<Chat>, R"({"id":"c","title":"T","updatedAt":1.0})",
     "invalid type: floating point `1.0`, expected i64"},
    {"chat_bad_message_fails_the_chat", rewritten<Chat>,
     R"({"id":"c","title":"T","updatedAt":1,"deletedMessages":[{"id":"m","role":"user","timestamp":1},{"id":"n"}]})",
     "missing field `role`"},
    {"message_remainder_after_fields", rewritten<Message>,
     R"({"id":"a","role":"user","timestamp":1,"text":"hi","step":1})",
     R"({"id":"a","role":"user","parentId":null,"timestamp":1,"status":null,"model":null,"is_deleted":0,)"
     R"("isSummary":0,"step":1,"text":"hi"})"},
    {"message_aliases_written_under_keys", rewritten<Message>,
     R"({"id":"a","role":"model","parent_id":"p","timestamp":2,"isDeleted":1,"is_summary":1})",
     R"({"id":"a","role":"model","parentId":"p","timestamp":2,"status":null,"model":null,"is_deleted":1,)"
     R"("isSummary":1})"},
    {"message_timestamp_text", rewritten<Message>, R"({"id":"a","role":"user","timestamp":"2024-01-01"})",
     R"({"id":"a","role":"user","parentId":null,"timestamp":"2024-01-01","status":null,"model":null,"is_deleted":0,)"
     R"("isSummary":0})"},
    {"message_timestamp_null", rewritten<Message>, R"({"id":"a","role":"user","timestamp":null,"extra":null})",
     R"({"id":"a","role":"user","parentId":null,"timestamp":null,"status":null,"model":null,"is_deleted":0,)"
     R"("isSummary":0,"extra":null})"},
    {"message_without_timestamp", rewritten<Message>, R"({"id":"a","role":"user"})", "missing field `timestamp`"},
    {"message_deleted_flag_boolean", rewritten<Message>, R"({"id":"a","role":"user","timestamp":1,"isDeleted":true})",
     "invalid type: boolean `true`, expected i32"},
    {"message_flag_null", rewritten<Message>, R"({"id":"a","role":"user","timestamp":1,"isSummary":null})",
     "invalid type: null, expected i32"},
    {"message_summary_key_and_alias", rewritten<Message>,
     R"({"id":"a","role":"user","timestamp":1,"isSummary":0,"is_summary":1})", "duplicate field `isSummary`"},
    {"message_parent_key_and_alias", rewritten<Message>,
     R"({"id":"a","role":"user","timestamp":1,"parentId":"p","parent_id":"p"})", "duplicate field `parentId`"},
    {"message_is_deleted_key_and_alias", rewritten<Message>,
     R"({"id":"a","role":"user","timestamp":1,"is_deleted":0,"isDeleted":0})", "duplicate field `is_deleted`"},
};
// The generator uses the case name as test name. GoogleTest allows only letters, digits and
// underscores there, so a new case must keep to them and be unique.
INSTANTIATE_TEST_SUITE_P(Cases, ChatRecords, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A chat in its written form, with live and deleted messages carrying keys of their own (sorted, as written).
constexpr std::string_view written_chat =
    R"({"id":"c1","title":"Trip","currentLeafId":"m2","lastInteractionId":"int_7","updatedAt":1718000000000,)"
    R"("activeCacheName":null,"workspaceProfileId":4,"messageCount":2,"taskNagEnabled":true,)"
    R"("messages":[{"id":"m1","role":"user","parentId":null,"timestamp":1718000000000,"status":null,"model":null,)"
    R"("is_deleted":0,"isSummary":0,"text":"Plan a trip","uiFiles":[{"name":"a.png","path":"/tmp/a.png"}]},)"
    R"({"id":"m2","role":"model","parentId":"m1","timestamp":1718000000500,"status":"complete","model":"gemini-x",)"
    R"("is_deleted":0,"isSummary":0,"cost":2.0,"parts":[{"text":"Sure"}],"ratio":0.1,"usage":{"input":12,"output":-3}}],)"
    R"("deletedMessages":[{"id":"m0","role":"user","parentId":null,"timestamp":"1717","status":null,"model":null,)"
    R"("is_deleted":1,"isSummary":1,"note":null}],"selectedModel":"gemini-x"})";

// The input is already in written form, with fields in order and extra keys sorted, so any change
// in order, number format or null handling shows up as a text difference.
TEST(Chat, WrittenFormComesBackByteForByteAndReadsBackTheSame) {
  auto chat = morvane::json::read_value<Chat>(tree(written_chat));
  ASSERT_TRUE(chat.has_value()) << chat.error().message;
  // Stops here on a wrong count, because the next lines index into the list.
  ASSERT_EQ(chat->messages.size(), 2u);
  EXPECT_EQ(chat->messages[1].parent_id, "m1");
  // Eight of the twelve keys of m2 are known fields; cost, parts, ratio and usage remain in data.
  EXPECT_EQ(chat->messages[1].data.size(), 4u);
  EXPECT_EQ(chat->deleted_messages[0].is_deleted, 1);
  // A null under an unknown key is kept as a value, unlike a null for an optional field, which
  // reads as absent. at() throws if the key was dropped.
  EXPECT_TRUE(chat->deleted_messages[0].data.at("note").is_null());
  // The profile id keeps its JSON type: the number 4 stays a number, just as the text "3" in the
  // table above stays text.
  EXPECT_EQ(chat->workspace_profile_id, nlohmann::json(4));

  const std::string written = morvane::json::write_compact(*chat);
  EXPECT_EQ(written, written_chat);
  // The tree built by to_json must give the same bytes as the direct writer. That requires it to
  // keep field order: sorted keys would put activeCacheName before id.
  EXPECT_EQ(morvane::json::to_json(*chat).dump(), written_chat);

  auto again = morvane::json::read_value<Chat>(tree(written));
  ASSERT_TRUE(again.has_value()) << again.error().message;
  // Compares the records themselves, which also covers the fields not checked one by one above.
  EXPECT_EQ(*again, *chat);
}

// The written text cannot show this difference, since an absent currentLeafId is written as null
// anyway; only the record tells them apart.
TEST(Chat, NullOptionalsReadAsAbsent) {
  auto chat = morvane::json::read_value<Chat>(
      tree(R"({"id":"c","title":"T","updatedAt":1,"currentLeafId":null,"workspaceProfileId":null})"));
  ASSERT_TRUE(chat.has_value()) << chat.error().message;
  EXPECT_FALSE(chat->current_leaf_id.has_value());
  // This field can hold any JSON value, so a null could have been stored as one; it must leave the
  // optional empty instead.
  EXPECT_FALSE(chat->workspace_profile_id.has_value());
  EXPECT_FALSE(chat->task_nag_enabled.has_value());
  EXPECT_TRUE(chat->messages.empty());
}

} // namespace
