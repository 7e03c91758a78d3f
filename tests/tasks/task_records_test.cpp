// Task entries (written by the task commands, read back by the agent loop) and queued user messages.

#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/records.hpp"
#include "tasks/queue_records.hpp"
#include "tasks/task_record.hpp"
#include "json/read.hpp"
#include "json/write.hpp"

namespace {

using morvane::commands::pending_queue::QueueMessageParams;
using morvane::commands::tasks::Task;
using morvane::test_support::record_failure;
using morvane::test_support::tree;

// One row holds a whole check: `read` points at a `record_failure` instantiation, which hides the
// record type behind one signature, so rows for Task and QueueMessageParams can share a table.
struct Case {
  const char* name;
  std::string (*read)(std::string_view);
  const char* input;
  const char* failure; // "" when the record reads
};

// gtest picks this overload by argument lookup when it describes a failing parameter; without it
// the struct would be shown as raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class TaskRecords : public ::testing::TestWithParam<Case> {};

// Success and failure take one comparison, because a record that reads gives an empty text. The
// failure sentence is compared whole, so a change of wording breaks a row just as a change of
// behaviour does.
TEST_P(TaskRecords, ReadOrFail) {
  const Case& c = GetParam();
  EXPECT_EQ(c.read(c.input), c.failure) << c.input;
}

// Six members without braces and without a trailing comma: a row puts "{" before them and goes on
// with a literal that starts with a comma. It has to be a macro, since adjacent string literals
// are joined at compile time and a constant could not take part in that.
#define TASK_KEYS R"("id":"t1","chatId":"c","title":"T","status":"pending","createdAt":1,"updatedAt":2)"

// The rows fix the limits of the reader. 2147483648 is one more than the largest 32-bit signed
// integer and is refused, while an order of -1 passes. `isImmune` is required even when the
// optional members are there, and the number 1 does not count as true. A status such as "blocked"
// reads, so status is open text and not a closed list. An empty `text` is accepted in a queued
// message, but a missing one is not.
const Case cases[] = {
    {"task_complete", record_failure<Task>, "{" TASK_KEYS R"(,"orderIndex":0,"isImmune":false})", ""},
    {"task_order_index_above_i32", record_failure<Task>, "{" TASK_KEYS R"(,"orderIndex":2147483648,"isImmune":false})",
     "invalid value: integer `2147483648`, expected i32"},
    {"task_without_is_immune", record_failure<Task>,
     "{" TASK_KEYS R"(,"orderIndex":0,"parentId":"p","description":"d","completedAt":3,"skipReason":"s"})",
     "missing field `isImmune`"},
    {"task_empty", record_failure<Task>, R"({})", "missing field `id`"},
    {"task_status_any_text", record_failure<Task>,
     R"({"id":"t","chatId":"c","title":"T","status":"blocked","orderIndex":-1,"createdAt":1,"updatedAt":1,
         "isImmune":true})",
     ""},
    {"task_immune_as_number", record_failure<Task>, "{" TASK_KEYS R"(,"orderIndex":0,"isImmune":1})",
     "invalid type: integer `1`, expected a boolean"},
    {"queue_minimal", record_failure<QueueMessageParams>, R"({"chatId":"c","text":""})", ""},
    {"queue_without_text", record_failure<QueueMessageParams>, R"({"chatId":"c","model":"m"})", "missing field `text`"},
    {"queue_attachments_object", record_failure<QueueMessageParams>, R"({"chatId":"c","text":"x","attachments":{}})",
     "invalid type: map, expected a sequence"},
};
// The row's name becomes part of the test name, so it must be unique in the table and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, TaskRecords, ::testing::ValuesIn(cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The inputs are already in the writer's own form: fixed member order, no blanks, and absent
// optionals spelled as null. The first has its optionals null, the second has them filled.
TEST(Task, WrittenFormComesBackByteForByte) {
  for (const std::string_view written : {
           std::string_view(R"({"id":"t1","chatId":"c","parentId":null,"title":"Write tests","description":null,)"
                            R"("status":"in_progress","orderIndex":0,"createdAt":1718000000000,)"
                            R"("updatedAt":1718000000001,"completedAt":null,"isImmune":false,"skipReason":null})"),
           std::string_view(R"({"id":"t2","chatId":"c","parentId":"t1","title":"Skip me","description":"why",)"
                            R"("status":"skipped","orderIndex":-3,"createdAt":1,"updatedAt":2,"completedAt":2,)"
                            R"("isImmune":true,"skipReason":"not needed"})"),
       }) {
    auto task = morvane::json::read_value<Task>(tree(written));
    ASSERT_TRUE(task.has_value()) << task.error().message;
    EXPECT_EQ(morvane::json::write_compact(*task), written);
    // The second read compares records instead of text, which also exercises Task's equality.
    auto again = morvane::json::read_value<Task>(tree(morvane::json::write_compact(*task)));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *task);
  }
}

// The input leaves out `parentId`, `description` and `skipReason`, gives `completedAt` as null and
// adds an unknown `extra`. Missing and null end up the same: all four are written as null, and
// `extra` is dropped.
TEST(Task, NullCompletionReadsAsAbsentAndIsWrittenAsNull) {
  auto task = morvane::json::read_value<Task>(
      tree("{" TASK_KEYS R"(,"orderIndex":1,"isImmune":false,"completedAt":null,"extra":[1]})"));
  ASSERT_TRUE(task.has_value()) << task.error().message;
  EXPECT_FALSE(task->completed_at.has_value());
  EXPECT_EQ(morvane::json::write_compact(*task),
            R"({"id":"t1","chatId":"c","parentId":null,"title":"T","description":null,"status":"pending",)"
            R"("orderIndex":1,"createdAt":1,"updatedAt":2,"completedAt":null,"isImmune":false,"skipReason":null})");
}

// The list mixes an object with a bare number, so it reads only if elements are kept as plain JSON
// and not forced into a record type.
TEST(QueueMessageParams, AttachmentsStayAsSent) {
  auto queued = morvane::json::read_value<QueueMessageParams>(
      tree(R"({"chatId":"c","text":"t","serviceTier":"flex","attachments":[{"name":"a","is_remote":true},7]})"));
  ASSERT_TRUE(queued.has_value()) << queued.error().message;
  EXPECT_EQ(queued->service_tier, "flex");
  // This has to stop the test on failure, because the lines below dereference the optional.
  ASSERT_TRUE(queued->attachments.has_value());
  // The expected object lists its keys in the other order; JSON objects compare by content, so
  // that makes no difference.
  EXPECT_EQ(queued->attachments->at(0), tree(R"({"is_remote":true,"name":"a"})"));
  EXPECT_EQ(queued->attachments->at(1), nlohmann::json(7));
}

} // namespace
