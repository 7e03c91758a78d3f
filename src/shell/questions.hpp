#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/cancellation.hpp"
#include "core/channel.hpp"
#include "core/error.hpp"

// Questions the core puts to the user and waits on: MCP server installs and removals, sub-agent deletions. The
// asking side opens a question, announces its id with an event of its own, and waits; the interface answers
// through the "confirm_mcp_removal" command.
namespace morvane::shell {

// The user's answer to a question.
struct Confirmation {
  bool confirmed = false;
  std::optional<std::string> comment;
};

// The questions waiting for an answer, by request id: the asking side waits on the receiver, the answering command
// sends. Application-wide state object, empty at start.
struct PendingQuestions {
  std::mutex mutex;
  std::map<std::string, OneShotSender<Confirmation>> pending;
};

struct OpenQuestion {
  std::string request_id;
  OneShotReceiver<Confirmation> answer;
};

// Registers a question under "{prefix}-{Unix milliseconds}". The number is counted on past every id pending at the
// time, so two questions in one millisecond never replace one another.
OpenQuestion open_question(PendingQuestions& questions, std::string_view prefix,
                           std::optional<std::int64_t> now_millis = std::nullopt);

// Waits, without a time limit, for the answer. When the question is dropped unanswered its entry is removed and the
// wait fails with "Confirmation request cancelled (channel closed)". Cancellation throws and leaves the entry for
// the interface to answer into the void.
Result<Confirmation> wait_answer(PendingQuestions& questions, OpenQuestion& question, const CancellationToken& token);

// Takes the question out and delivers the answer (also when its waiter is gone); an unknown id fails with
// "Confirmation request '{}' not found or already resolved".
Result<void> answer_question(PendingQuestions& questions, const std::string& request_id, bool confirmed,
                             std::optional<std::string> comment);

} // namespace morvane::shell
