#pragma once

// The steps of an answer still being written: what a run stores after each tool call so that a program killed later
// loses at most the step in flight. A step is appended: its cost is that of what it adds, whatever the answer holds
// already. `AnswerRecorder` is the run's side of it: it knows what is stored and saves at the run's two moments, a
// step and the finished answer, each in one transaction.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cancellation.hpp"
#include "core/error.hpp"
#include "storage/message_form.hpp"
#include "storage/sqlite.hpp"
#include "storage/stored_part.hpp"

namespace morvane::database {

class Pool;
class PooledConnection;

namespace answer_steps {

struct Step {
  std::string_view message_id;
  // The answer's text so far when it changed since the step before; none leaves the stored text as it is.
  std::optional<std::string_view> text;
  // What the step adds, as the window extracts it.
  const StepRecords* added = nullptr;
  // The order indexes the added parts and thoughts start at.
  commands::database::SubTableStart start;
  // The run's first step: the parts, thoughts and text boundaries an earlier run of the same message left go first.
  bool first = false;
  // A step of a running answer is stored only while the message is still being written; the finished answer's
  // last step is stored whatever the status (its text only while the message is processing).
  bool only_while_processing = true;
};

// Stores `step` in one transaction. False, with nothing written, when the step is only for a message still being
// written and the message's status column is not "processing" (it was finished, aborted or removed meanwhile).
Result<bool> append_step(Connection& connection, const Step& step);

// The same inside the caller's transaction.
Result<bool> write_step(Connection& connection, const Step& step);

} // namespace answer_steps

// What the window handed out since the recorder's last save: the parts, thoughts and text boundaries of the turns it
// took, and how many parts and thoughts it has handed out in all once they are counted.
struct AnswerParts {
  StepRecords added;
  std::uint64_t part_count = 0;
  std::uint64_t thought_count = 0;
};

// How a finished answer ended, kept with it: the model refused, or the provider cut it at its output token limit.
struct AnswerEnd {
  bool refused = false;
  bool cut = false;
};

// The waits between tries of a finished save that another writer holds off: the first, doubled up to the longest.
inline constexpr std::chrono::milliseconds kFinishedRetryFirstWait{250};
inline constexpr std::chrono::milliseconds kFinishedRetryLongestWait{2000};

// The stored side of one run's answer. Not for use from two threads at once.
class AnswerRecorder {
public:
  // Connections come from `pool`, or from the process-wide pool when none, waited on under `token`.
  AnswerRecorder(std::string message_id, CancellationToken token, Pool* pool = nullptr);

  // Whether the answer's text, at `length`, must go with the next save (the first does, then each that changed it).
  bool wants_text(std::size_t length) const { return !started_ || length != text_size_; }

  // A step of the running answer: appends `parts` (with `text` when given), only while the message's status is
  // "processing"; the run's first step replaces what an earlier run of the message left. False when the message no
  // longer processes. Parts a failed or refused step did not store go with the next save.
  Result<bool> step(std::optional<std::string> text, AnswerParts parts);

  // The finished answer: the message's status "complete" (its column and `$.status`), the marks of `end`, and its
  // last step stored whatever the status (the text only while the message processes), in one transaction. A run
  // that stored nothing and adds nothing leaves the stored parts as they are (its text is stored). A save that another
  // writer's lock holds off past the busy time is tried again, after a wait under the recorder's token that grows to
  // kFinishedRetryLongestWait, until it is stored, fails otherwise or the token is cancelled (Cancelled is thrown);
  // `on_wait` hears of each wait. Any other failure (no connection from the pool included) is answered as it came,
  // with nothing stored.
  Result<void> finished(std::optional<std::string> text, AnswerParts parts, AnswerEnd end,
                        const std::function<void(const Error&)>& on_wait = {});

  // The answer of a run the user stopped: the status "aborted" and its last step (the text so far while the message
  // processes), in one transaction, on a connection waited for under no token, since the run's own is cancelled.
  // Tried once. Later saves of the recorder wait under no token either.
  Result<void> stopped(std::optional<std::string> text, AnswerParts parts);

  // The answer whose last save failed, saved again with `status`: every step not stored yet and the text (while the
  // message processes), in one transaction, under no token. Tried once.
  Result<void> save_again(const std::optional<std::string>& text, AnswerEnd end, std::string_view status);

  const std::string& message_id() const { return message_id_; }

private:
  // The last step with the message's status `status` and the marks of `end`, in one transaction. `held_off` tells
  // whether a failure was another writer's lock.
  Result<void> save_last(const std::optional<std::string>& text, AnswerEnd end, std::string_view status,
                         bool& held_off);
  answer_steps::Step next_step(const std::optional<std::string>& text, bool finished) const;
  void take(AnswerParts&& parts);
  // A connection from the recorder's pool, or the process-wide one.
  Result<PooledConnection> open_connection() const;
  // What was handed out is stored: the next save starts after it.
  void saved();

  std::string message_id_;
  CancellationToken token_;
  Pool* pool_ = nullptr;
  // Parts handed out but not stored yet, with the indexes they start at.
  StepRecords unsaved_;
  std::uint64_t unsaved_parts_from_ = 0;
  std::uint64_t unsaved_thoughts_from_ = 0;
  std::uint64_t part_count_ = 0;
  std::uint64_t thought_count_ = 0;
  // The length of the text stored with the last step.
  std::size_t text_size_ = 0;
  // Whether a step of the run was stored yet (its first replaces what an earlier run of the message left).
  bool started_ = false;
};

// How often the kept answers are tried again while the disk stays full (a write that succeeds meanwhile tries them at
// once).
inline constexpr std::chrono::seconds kKeptAnswerRetryWait{5};

// The answers whose last save the disk refused (it was full): the program keeps each with every step it had not
// stored and saves it as soon as a save succeeds: tried again every kKeptAnswerRetryWait and after any transaction
// that commits, by a thread of its own while any is kept. Process-wide.
class KeptAnswers {
public:
  // Told on the saving thread once a kept answer is stored, with its message id.
  using Saved = std::function<void(const std::string& message_id)>;

  static KeptAnswers& global();

  // Keeps the answer `recorder` holds, to be stored with `text` (the whole text the answer showed), `end` and
  // `status`; `on_saved` is told once it is.
  void keep(AnswerRecorder recorder, std::optional<std::string> text, AnswerEnd end, std::string status,
            Saved on_saved);
  // Tries every kept answer once, here; the message ids still kept.
  std::vector<std::string> save_now();
  std::size_t size() const;
  // Whether the answer `message_id` is kept.
  bool holds(const std::string& message_id) const;

private:
  struct Kept {
    AnswerRecorder recorder;
    std::optional<std::string> text;
    AnswerEnd end;
    std::string status;
    Saved on_saved;
  };
  void retry_loop();
  static void wake();

  mutable std::mutex mutex_;
  std::condition_variable woken_;
  std::vector<Kept> kept_;
  // The answers being tried by `save_now`, out of `kept_`.
  std::vector<std::string> trying_;
  bool retrying_ = false;
  bool wake_ = false;
};

} // namespace morvane::database
