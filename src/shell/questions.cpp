/*
 * Pairs a waiting caller with an answer that arrives on another path, through a one-shot channel
 * filed under a request id. open_question stores the sender and hands out the receiver,
 * wait_answer blocks on that receiver, and answer_question takes the sender out and sends. The
 * mutex guards the map alone and is not held while waiting or sending.
 */
#include "shell/questions.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/time.hpp"

namespace morvane::shell {

OpenQuestion open_question(PendingQuestions& questions, std::string_view prefix,
                           std::optional<std::int64_t> now_millis) {
  auto [sender, receiver] = make_oneshot<Confirmation>();
  std::int64_t number = std::max<std::int64_t>(0, now_millis.value_or(time::unix_millis()));
  std::lock_guard lock(questions.mutex);
  std::string id = fmt::format("{}-{}", prefix, number);
  // With "ask-1000" and "ask-1001" pending, a question opened at 1000 becomes "ask-1002".
  while (questions.pending.contains(id))
    id = fmt::format("{}-{}", prefix, ++number);
  questions.pending.emplace(id, std::move(sender));
  return OpenQuestion{std::move(id), std::move(receiver)};
}

Result<Confirmation> wait_answer(PendingQuestions& questions, OpenQuestion& question, const CancellationToken& token) {
  if (auto answer = question.answer.wait(token))
    return std::move(*answer);
  {
    std::lock_guard lock(questions.mutex);
    auto entry = questions.pending.find(question.request_id);
    // Only a spent sender under our id is ours to clear.
    if (entry != questions.pending.end() && entry->second.sent_or_dropped())
      questions.pending.erase(entry);
  }
  return fail("Confirmation request cancelled (channel closed)");
}

Result<void> answer_question(PendingQuestions& questions, const std::string& request_id, bool confirmed,
                             std::optional<std::string> comment) {
  OneShotSender<Confirmation> sender;
  {
    std::lock_guard lock(questions.mutex);
    auto entry = questions.pending.find(request_id);
    if (entry == questions.pending.end())
      return fail("Confirmation request '{}' not found or already resolved", request_id);
    // Taking the entry out under the lock lets one answer win: a second one for the same id finds
    // nothing and fails.
    sender = std::move(entry->second);
    questions.pending.erase(entry);
  }
  // A waiter that is gone simply does not hear it.
  sender.send(Confirmation{confirmed, std::move(comment)});
  return {};
}

} // namespace morvane::shell
