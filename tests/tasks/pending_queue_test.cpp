// The pending message queue: positions, chats kept apart, the loop's take between the command's two holds, and
// the "pending-queue-update" payloads.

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
    return pq::queue_user_message(queue_, events(), params);
  }

  morvane::commands::response_handler::EventEmitter events() const {
    return morvane::commands::response_handler::EventEmitter(harness.handle());
  }

  // The "pending-queue-update" payloads as written.
  std::vector<std::string> counts() {
    harness.handle().emit("queue-test-marker", nullptr);
    std::vector<std::string> received;
    EXPECT_TRUE(morvane::shell::testing::eventually([&] {
      for (auto& delivery : harness.shell->take_deliveries()) {
        if (delivery.window != "main")
          continue;
        if (delivery.event == "queue-test-marker")
          return true;
        if (delivery.event == "pending-queue-update")
          received.push_back(delivery.payload);
      }
      return false;
    }));
    return received;
  }

  morvane::shell::testing::Harness harness;
  pq::PendingMessageQueue queue_;
};

TEST_F(PendingQueue, PositionsCountTheChatsOwnListOnly) {
  EXPECT_EQ(queue("c1", "first").queue_position, 1u);
  EXPECT_EQ(queue("c2", "elsewhere").queue_position, 1u);
  EXPECT_EQ(queue("c1", "").queue_position, 2u);
  const auto third = queue("c1", "third");
  EXPECT_EQ(third.queue_position, 3u);
  EXPECT_TRUE(third.user_msg_id.starts_with("pending-")) << third.user_msg_id;
  EXPECT_EQ(counts(), (std::vector<std::string>{R"({"chat_id":"c1","count":1})", R"({"chat_id":"c2","count":1})",
                                                R"({"chat_id":"c1","count":2})", R"({"chat_id":"c1","count":3})"}));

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
  queue("chat", "waiting");
  counts();
  std::vector<pq::QueuedUserMessage> taken;
  pq::QueueMessageParams params;
  params.chat_id = "chat";
  params.text = "late";
  const auto answer = pq::detail::queue_user_message(queue_, events(), params, [&] { taken = queue_.take("chat"); });
  EXPECT_EQ(answer.queue_position, 0u);
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[1].text, "late");
  EXPECT_EQ(counts(), std::vector<std::string>{R"({"chat_id":"chat","count":0})"});
}

} // namespace
