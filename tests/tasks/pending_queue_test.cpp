// The pending message queue: positions, chats kept apart, the loop's take between the command's two holds, the
// person's edits and removals, a message held while it is edited, the run's end handing the rest back, the queue as
// a page reads it, and the "pending-queue-update" payloads.

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "llm/agent_event.hpp"
#include "shell/harness.hpp"
#include "tasks/pending_queue.hpp"
#include "tasks/queue_records.hpp"

namespace {

namespace pq = morvane::commands::pending_queue;

class PendingQueue : public ::testing::Test {
protected:
  void SetUp() override { harness.start(morvane::shell::Builder()); }

  pq::QueueMessageResult queue(const std::string& chat, const std::string& text) {
    pq::QueueMessageParams params;
    params.chat_id = chat;
    params.text = text;
    params.model = "m";
    params.attachments = std::vector<nlohmann::json>{{{"name", "a.png"}}};
    auto answer = pq::queue_user_message(queue_, events(), params);
    EXPECT_TRUE(answer) << answer.error().message;
    return answer.value_or(pq::QueueMessageResult{});
  }

  morvane::commands::response_handler::EventEmitter events() const {
    return morvane::commands::response_handler::EventEmitter(harness.handle());
  }

  // The "pending-queue-update" payloads as written.
  std::vector<nlohmann::json> updates() {
    harness.handle().emit("queue-test-marker", nullptr);
    std::vector<nlohmann::json> received;
    EXPECT_TRUE(morvane::shell::testing::eventually([&] {
      for (auto& delivery : harness.shell->take_deliveries()) {
        if (delivery.window != "main")
          continue;
        if (delivery.event == "queue-test-marker")
          return true;
        if (delivery.event == "pending-queue-update")
          received.push_back(nlohmann::json::parse(delivery.payload));
      }
      return false;
    }));
    return received;
  }

  static std::vector<std::string> texts(const nlohmann::json& list) {
    std::vector<std::string> out;
    for (const auto& message : list)
      out.push_back(message["text"]);
    return out;
  }

  morvane::shell::testing::Harness harness;
  pq::PendingMessageQueue queue_;
};

TEST_F(PendingQueue, PositionsCountTheChatsOwnListOnly) {
  queue_.open("c1");
  queue_.open("c2");
  EXPECT_EQ(queue("c1", "first").queue_position, 1u);
  EXPECT_EQ(queue("c2", "elsewhere").queue_position, 1u);
  EXPECT_EQ(queue("c1", "").queue_position, 2u);
  const auto third = queue("c1", "third");
  EXPECT_EQ(third.queue_position, 3u);
  EXPECT_TRUE(third.user_msg_id.starts_with("pending-")) << third.user_msg_id;
  const auto sent = updates();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].dump(), R"({"chat_id":"c1","count":1,"messages":[{"id":")" +
                                sent[0]["messages"][0]["id"].get<std::string>() +
                                R"(","text":"first"}],"returned":[]})");
  EXPECT_EQ(sent[1]["chat_id"], "c2");
  EXPECT_EQ(texts(sent[3]["messages"]), (std::vector<std::string>{"first", "", "third"}));

  // Only the texts are kept, in arrival order; the entry goes with the take.
  const auto taken = queue_.take("c1");
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(taken[0].text, "first");
  EXPECT_EQ(taken[1].text, "");
  EXPECT_EQ(taken[2].id, third.user_msg_id);
  EXPECT_TRUE(queue_.take("c1").empty());
  EXPECT_EQ(queue_.length("c2"), 1u);
  // The key is the chat id exactly as sent.
  EXPECT_EQ(queue_.length(" c2"), 0u);
}

TEST_F(PendingQueue, ALoopTakingTheListBetweenTheTwoHoldsLeavesPositionZero) {
  queue_.open("chat");
  queue("chat", "waiting");
  updates();
  std::vector<pq::QueuedUserMessage> taken;
  pq::QueueMessageParams params;
  params.chat_id = "chat";
  params.text = "late";
  const auto answer = pq::detail::queue_user_message(queue_, events(), params, [&] { taken = queue_.take("chat"); });
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->queue_position, 0u);
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[1].text, "late");
  EXPECT_EQ(updates(), std::vector<nlohmann::json>{
                           nlohmann::json::parse(R"({"chat_id":"chat","count":0,"messages":[],"returned":[]})")});
}

// Messages queued in one millisecond still name one message each, so that editing or removing one touches it alone;
// a message the loop took (or the run's end handed back) can no longer be changed.
TEST_F(PendingQueue, EachWaitingMessageIsEditedOrRemovedByItsOwnId) {
  queue_.open("chat");
  std::set<std::string> ids;
  std::vector<std::string> order;
  for (const char* text : {"one", "two", "three", "four"}) {
    order.push_back(queue("chat", text).user_msg_id);
    ids.insert(order.back());
  }
  EXPECT_EQ(ids.size(), 4u);
  updates();

  ASSERT_TRUE(pq::update_queued_message(queue_, events(), "chat", order[1], "two, reworded"));
  ASSERT_TRUE(pq::remove_queued_message(queue_, events(), "chat", order[2]));
  const auto sent = updates();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(texts(sent[0]["messages"]), (std::vector<std::string>{"one", "two, reworded", "three", "four"}));
  EXPECT_EQ(texts(sent[1]["messages"]), (std::vector<std::string>{"one", "two, reworded", "four"}));
  EXPECT_EQ(sent[1]["count"], 3);

  EXPECT_FALSE(pq::remove_queued_message(queue_, events(), "chat", order[2]));
  EXPECT_FALSE(pq::update_queued_message(queue_, events(), "other", order[0], "x"));
  (void)queue_.take("chat");
  const auto late = pq::update_queued_message(queue_, events(), "chat", order[0], "too late");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, pq::kNotWaitingText);
  EXPECT_TRUE(updates().empty());
}

// A chat takes messages only while a run of it is open; the end of its last run hands back what is left.
TEST_F(PendingQueue, TheLastRunsEndHandsTheRestBackAndRefusesMore) {
  pq::QueueMessageParams params;
  params.chat_id = "chat";
  params.text = "before any run";
  const auto early = pq::queue_user_message(queue_, events(), params);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message, pq::kNoRunText);

  queue_.open("chat");
  queue_.open("chat");
  queue("chat", "first");
  queue("chat", "second");
  EXPECT_TRUE(queue_.close("chat").empty()) << "another run of the chat still goes on";
  EXPECT_EQ(queue_.length("chat"), 2u);
  const auto left = queue_.close("chat");
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].text, "first");
  EXPECT_EQ(queue_.length("chat"), 0u);
  ASSERT_FALSE(pq::queue_user_message(queue_, events(), params));

  updates();
  pq::emit_queue_state(events(), queue_, "chat", left);
  const auto sent = updates();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["count"], 0);
  EXPECT_EQ(texts(sent[0]["returned"]), (std::vector<std::string>{"first", "second"}));
}

// A message being edited waits out the run: neither its takes nor its end touch it. The edit's end (Save with a new
// text, Cancel with the old) lets it wait again while the run goes, and hands it back once the run has ended.
TEST_F(PendingQueue, AMessageHeldForItsEditIsNeverTakenFromUnderIt) {
  struct Case {
    const char* name;
    bool run_ends_during_edit;
  };
  for (const Case& c : {Case{"the run goes on", false}, Case{"the run ends", true}}) {
    SCOPED_TRACE(c.name);
    const std::string chat = std::string("chat-") + c.name;
    queue_.open(chat);
    queue(chat, "keep going");
    const auto edited = queue(chat, "delete the old tests").user_msg_id;
    ASSERT_TRUE(pq::hold_queued_message(queue_, events(), chat, edited));
    const auto read = pq::get_queued_messages(queue_, events(), chat);
    ASSERT_EQ(read.messages.size(), 2u);
    EXPECT_EQ(read.messages[1].editing, true);
    EXPECT_TRUE(read.returned.empty());

    const auto taken = queue_.take(chat);
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].text, "keep going");
    if (c.run_ends_during_edit)
      EXPECT_TRUE(queue_.close(chat).empty()) << "the message being edited stays for its edit";
    EXPECT_EQ(queue_.length(chat), 1u);
    updates();

    ASSERT_TRUE(pq::update_queued_message(queue_, events(), chat, edited, "-- NO WAIT, KEEP THEM"));
    const auto sent = updates();
    ASSERT_EQ(sent.size(), 1u);
    if (c.run_ends_during_edit) {
      EXPECT_EQ(sent[0]["messages"], nlohmann::json::array());
      EXPECT_EQ(texts(sent[0]["returned"]), std::vector<std::string>{"-- NO WAIT, KEEP THEM"});
      EXPECT_EQ(queue_.length(chat), 0u);
    } else {
      EXPECT_EQ(sent[0]["messages"],
                nlohmann::json::parse(R"([{"id":")" + edited + R"(","text":"-- NO WAIT, KEEP THEM"}])"));
      const auto next = queue_.take(chat);
      ASSERT_EQ(next.size(), 1u);
      EXPECT_EQ(next[0].text, "-- NO WAIT, KEEP THEM");
      queue_.close(chat);
    }
  }
  const auto late = pq::hold_queued_message(queue_, events(), "chat-the run ends", "pending-1");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, pq::kNotWaitingText);
}

} // namespace
