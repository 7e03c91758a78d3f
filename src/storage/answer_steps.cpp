/*
 * Stores an answer piece by piece while it is being written, then its final text and status, and
 * can repeat that last save. AnswerRecorder collects new records in unsaved_ and offers them to
 * write_step, which puts them into the message's rows; only after a commit does saved() empty the
 * buffer and move the numbering on, so a failed save can be repeated. KeptAnswers holds recorders
 * handed to it and repeats their final save from one background thread, woken by commits or by a
 * time limit. Its mutex guards the lists and flags but is released during the saves.
 */
#include "storage/answer_steps.hpp"

#include <algorithm>
#include <thread>
#include <utility>

#include <sqlite3.h>

#include "storage/database.hpp"
#include "storage/pool.hpp"
#include "storage/run_rows.hpp"

namespace morvane::database {

namespace {

// Whether the last failure on `connection` was another connection's lock, held past the busy time.
bool held_by_another(Connection& connection) {
  // The low byte is the primary code: SQLITE_BUSY_SNAPSHOT, 517, becomes 5, SQLITE_BUSY. The code
  // belongs to the connection's latest call, so ask before using the connection again.
  const int code = sqlite3_extended_errcode(connection.handle()) & 0xff;
  return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}

} // namespace

namespace answer_steps {

Result<bool> write_step(Connection& connection, const Step& step) {
  bool processing = false;
  if (step.text) {
    processing = MORVANE_TRY(run_rows::set_running_text(connection, step.message_id, *step.text));
  } else if (step.only_while_processing) {
    auto row = MORVANE_TRY(
        connection.first_row_cached("SELECT 1 FROM messages WHERE id = ? AND status = 'processing'", step.message_id));
    processing = row.found;
  }
  // Leaves before the part rows are touched when the message is no longer processing; a final step
  // goes on whatever the status says.
  if (step.only_while_processing && !processing)
    return false;
  if (step.first) {
    for (const char* statement :
         {"DELETE FROM message_parts WHERE message_id = ?", "DELETE FROM message_thoughts WHERE message_id = ?",
          "DELETE FROM message_text_boundaries WHERE message_id = ?"})
      MORVANE_TRY(connection.execute(statement, step.message_id));
  }
  if (step.added && !step.added->empty())
    MORVANE_TRY(commands::database::append_sub_tables(connection, step.message_id, *step.added, step.start));
  return true;
}

Result<bool> append_step(Connection& connection, const Step& step) {
  // Immediate: the step waits here for another writer, not half-way through its rows.
  auto transaction = MORVANE_TRY(Transaction::begin(connection, TransactionKind::Immediate));
  if (!MORVANE_TRY(write_step(connection, step)))
    return false;
  MORVANE_TRY(transaction.commit());
  return true;
}

} // namespace answer_steps

AnswerRecorder::AnswerRecorder(std::string message_id, CancellationToken token, Pool* pool)
    : message_id_(std::move(message_id)), token_(std::move(token)), pool_(pool) {}

// The records are added to those still unsaved, but the counts are running totals and replace the
// old ones.
void AnswerRecorder::take(AnswerParts&& parts) {
  unsaved_.append(std::move(parts.added));
  part_count_ = parts.part_count;
  thought_count_ = parts.thought_count;
}

answer_steps::Step AnswerRecorder::next_step(const std::optional<std::string>& text, bool finished) const {
  answer_steps::Step step;
  step.message_id = message_id_;
  if (text)
    step.text = *text;
  // Points into this recorder: the step must be used before unsaved_ changes or the recorder goes.
  step.added = &unsaved_;
  step.start = {static_cast<std::int64_t>(unsaved_parts_from_), static_cast<std::int64_t>(unsaved_thoughts_from_)};
  step.first = !started_;
  step.only_while_processing = !finished;
  return step;
}

Result<PooledConnection> AnswerRecorder::open_connection() const {
  return pool_ ? pool_->get(token_) : get_connection(token_);
}

// Call only after a commit, since it drops the buffered records. With a total of 5 parts saved,
// the next unsaved part is numbered from 5.
void AnswerRecorder::saved() {
  started_ = true;
  unsaved_ = StepRecords{};
  unsaved_parts_from_ = part_count_;
  unsaved_thoughts_from_ = thought_count_;
}

// A refusal or error leaves the records in unsaved_ with their old start, so the next step or
// final save offers them again.
Result<bool> AnswerRecorder::step(std::optional<std::string> text, AnswerParts parts) {
  take(std::move(parts));
  auto connection = MORVANE_TRY(open_connection());
  if (!MORVANE_TRY(answer_steps::append_step(*connection, next_step(text, false))))
    return false;
  if (text)
    text_size_ = text->size();
  saved();
  return true;
}

Result<void> AnswerRecorder::save_last(const std::optional<std::string>& text, AnswerEnd end, std::string_view status,
                                       bool& held_off) {
  auto connection = MORVANE_TRY(open_connection());
  // The write lock is taken at the start and given back at the commit: only these wait for another writer.
  const auto note_holder = [&](auto&& result) {
    if (!result)
      held_off = held_by_another(*connection);
    return std::forward<decltype(result)>(result);
  };
  auto transaction = MORVANE_TRY(note_holder(Transaction::begin(*connection, TransactionKind::Immediate)));
  // The step first: its text is written only while the status column still says "processing". A run that stored
  // nothing and adds nothing leaves an earlier run's parts as they are; its text is stored all the same.
  const bool adds = started_ || !unsaved_.empty();
  if (adds || text) {
    auto step = next_step(text, true);
    step.first = step.first && adds;
    MORVANE_TRY(answer_steps::write_step(*connection, step));
  }
  MORVANE_TRY(run_rows::set_message_status(*connection, message_id_, status));
  for (const auto& [set, mark] : {std::pair{end.refused, "refusal"}, std::pair{end.cut, "cutAtTokenLimit"}}) {
    if (set)
      MORVANE_TRY(run_rows::mark_message(*connection, message_id_, mark));
  }
  MORVANE_TRY(note_holder(transaction.commit()));
  return {};
}

// Repeats the save while another writer holds the lock, doubling the pause up to its longest
// value. Other errors go back to the caller with the records still buffered, so save_again can
// store them.
Result<void> AnswerRecorder::finished(std::optional<std::string> text, AnswerParts parts, AnswerEnd end,
                                      const std::function<void(const Error&)>& on_wait) {
  take(std::move(parts));
  auto wait = kFinishedRetryFirstWait;
  while (true) {
    bool held_off = false;
    auto saved_now = save_last(text, end, "complete", held_off);
    if (saved_now)
      break;
    // Held off by another writer past the busy time, the same save can succeed once it lets go; any other failure
    // would fail again.
    if (!held_off)
      return saved_now;
    if (on_wait)
      on_wait(saved_now.error());
    token_.sleep_for(wait);
    wait = std::min(wait * 2, kFinishedRetryLongestWait);
  }
  saved();
  return {};
}

Result<void> AnswerRecorder::stopped(std::optional<std::string> text, AnswerParts parts) {
  take(std::move(parts));
  // The run's token is cancelled: what it had shown is stored all the same.
  token_ = never_cancelled();
  bool held_off = false;
  MORVANE_TRY(save_last(text, {}, "aborted", held_off));
  saved();
  return {};
}

// Takes no new parts: it writes what an earlier call left in unsaved_, and the text comes from the
// caller because the recorder does not hold it.
Result<void> AnswerRecorder::save_again(const std::optional<std::string>& text, AnswerEnd end,
                                        std::string_view status) {
  token_ = never_cancelled();
  bool held_off = false;
  MORVANE_TRY(save_last(text, end, status, held_off));
  saved();
  return {};
}

KeptAnswers& KeptAnswers::global() {
  // Never destroyed: its thread may still run while the process ends.
  static auto* kept = new KeptAnswers;
  return *kept;
}

// The flag stays set when the loop is busy saving rather than waiting, so a commit in that time
// makes its next wait return at once.
void KeptAnswers::wake() {
  auto& kept = global();
  {
    std::lock_guard lock(kept.mutex_);
    kept.wake_ = true;
  }
  kept.woken_.notify_all();
}

void KeptAnswers::keep(AnswerRecorder recorder, std::optional<std::string> text, AnswerEnd end, std::string status,
                       Saved on_saved) {
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    kept_.push_back(Kept{std::move(recorder), std::move(text), end, std::move(status), std::move(on_saved)});
    // exchange gives the old value, so only the call that finds no running loop starts one; two
    // quick calls share one thread.
    start = !std::exchange(retrying_, true);
  }
  if (!start)
    return;
  set_commit_listener(&KeptAnswers::wake);
  std::thread([this] { retry_loop(); }).detach();
}

void KeptAnswers::retry_loop() {
  while (true) {
    {
      std::unique_lock lock(mutex_);
      woken_.wait_for(lock, kKeptAnswerRetryWait, [&] { return wake_; });
      wake_ = false;
    }
    (void)save_now();
    std::lock_guard lock(mutex_);
    // Checked and cleared under the lock that keep() takes: an answer kept earlier is seen here,
    // while a later one finds retrying_ false, starts a new thread and sets the listener after it
    // is removed here.
    if (kept_.empty() && trying_.empty()) {
      retrying_ = false;
      set_commit_listener(nullptr);
      return;
    }
  }
}

std::vector<std::string> KeptAnswers::save_now() {
  std::vector<Kept> trying;
  std::vector<std::string> tried;
  {
    std::lock_guard lock(mutex_);
    trying.swap(kept_);
    for (const auto& answer : trying)
      tried.push_back(answer.recorder.message_id());
    // The ids enter trying_ under the same lock that empties kept_, so size() and holds() do not
    // miss an answer while it is being saved.
    trying_.insert(trying_.end(), tried.begin(), tried.end());
  }
  // Saved outside the lock: a save's own commit wakes the loop, which takes the lock.
  std::vector<Kept> left;
  for (auto& answer : trying) {
    // Any failure, not just a lock, keeps the answer for another round.
    if (!answer.recorder.save_again(answer.text, answer.end, answer.status)) {
      left.push_back(std::move(answer));
      continue;
    }
    // Runs without the lock, while holds() still answers true for this id.
    if (answer.on_saved)
      answer.on_saved(answer.recorder.message_id());
  }
  std::lock_guard lock(mutex_);
  for (const auto& id : tried)
    if (auto at = std::find(trying_.begin(), trying_.end(), id); at != trying_.end())
      trying_.erase(at);
  for (auto& answer : left)
    kept_.push_back(std::move(answer));
  std::vector<std::string> ids;
  for (const auto& answer : kept_)
    ids.push_back(answer.recorder.message_id());
  return ids;
}

std::size_t KeptAnswers::size() const {
  std::lock_guard lock(mutex_);
  return kept_.size() + trying_.size();
}

bool KeptAnswers::holds(const std::string& message_id) const {
  std::lock_guard lock(mutex_);
  return std::find(trying_.begin(), trying_.end(), message_id) != trying_.end() ||
         std::any_of(kept_.begin(), kept_.end(),
                     [&](const Kept& answer) { return answer.recorder.message_id() == message_id; });
}

} // namespace morvane::database
