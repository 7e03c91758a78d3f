// Questions waiting on the user: ids that never replace a pending request, answers delivered once, waiters that
// went away.

#include <thread>

#include <gtest/gtest.h>

#include "shell/questions.hpp"

namespace {

using namespace morvane;
using namespace morvane::shell;

// Three requests share one time. The second "mcp" request finds its id taken and gets the next
// number, ending in 0001, while "subagent" keeps 0000 because its prefix already makes the id
// different. A negative time counts as 0.
TEST(PendingQuestions, RequestsOfOneMillisecondKeepTheirOwnAnswers) {
  PendingQuestions state;
  auto first = open_question(state, "mcp", 1700000000000);
  auto second = open_question(state, "mcp", 1700000000000);
  auto other = open_question(state, "subagent", 1700000000000);
  EXPECT_EQ(first.request_id, "mcp-1700000000000");
  EXPECT_EQ(second.request_id, "mcp-1700000000001");
  EXPECT_EQ(other.request_id, "subagent-1700000000000");
  EXPECT_EQ(open_question(state, "mcp", -5).request_id, "mcp-0");

  // Answers the second request before the first, from another thread, so each waiter must receive
  // the answer for its own id whatever the order.
  std::thread answer([&] {
    ASSERT_TRUE(answer_question(state, second.request_id, true, std::nullopt));
    ASSERT_TRUE(answer_question(state, first.request_id, false, "not that one"));
  });
  auto second_answer = wait_answer(state, second, never_cancelled());
  auto first_answer = wait_answer(state, first, never_cancelled());
  answer.join();
  ASSERT_TRUE(first_answer && second_answer);
  EXPECT_TRUE(second_answer->confirmed);
  EXPECT_FALSE(second_answer->comment);
  EXPECT_FALSE(first_answer->confirmed);
  EXPECT_EQ(first_answer->comment, "not that one");

  // Answered once only.
  auto again = answer_question(state, first.request_id, true, std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "Confirmation request 'mcp-1700000000000' not found or already resolved");
}

TEST(PendingQuestions, AnAbandonedWaiterLeavesTheRequestAnswerable) {
  PendingQuestions state;
  CancellationToken abort;
  auto pending = open_question(state, "mcp");
  abort.cancel();
  // The token is cancelled before the wait starts, so the wait throws instead of blocking.
  EXPECT_THROW(wait_answer(state, pending, abort), Cancelled);
  // Drops the waiter's side only; the entry in state.pending remains and can still be answered,
  // which removes it.
  pending = OpenQuestion{};
  // The dialog still open in the interface answers into the void.
  EXPECT_TRUE(answer_question(state, state.pending.begin()->first, true, std::nullopt));
  EXPECT_TRUE(state.pending.empty());
}

TEST(PendingQuestions, ADroppedRequestEndsItsWait) {
  PendingQuestions state;
  auto pending = open_question(state, "mcp");
  // With the entry gone no answer can come, so the wait must end with an error although its token
  // is never cancelled.
  state.pending.clear();
  auto answer = wait_answer(state, pending, never_cancelled());
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "Confirmation request cancelled (channel closed)");
}

} // namespace
