/*
 * Rebuilds a run's context window from the chat's stored messages. seed_conversation() reads the
 * conversation path, puts a parent chat's messages in front for a stateless dialect, lets a
 * summary checkpoint stand for the messages it covers, then hands each message to
 * replay_message(). That loads a summary, adds a plain turn, or has PartsReplay turn stored calls
 * and results into assistant and tool turns. The history is read first and replayed afterwards
 * under one hold of the window's lock. A failed connection or a failed read of the chat's own path
 * ends the seeding before anything is added.
 */
#include "agent/seeding.hpp"
#include "agent/log_target.hpp"
#include "agent/tool_calls.hpp"

#include <fmt/format.h>

#include "agent/orchestrator_status.hpp"
#include "agent/window_state.hpp"
#include "core/utf8.hpp"
#include "logging/log.hpp"
#include "storage/database.hpp"
#include "storage/pool.hpp"
#include "storage/run_rows.hpp"
#include "storage/sqlite.hpp"
#include "storage/stored_part.hpp"
#include "tools/repair_json.hpp"
#include "tree/history.hpp"

namespace morvane::commands::agent::orchestrator {

namespace {

constexpr int kCheckpointResolutionAttempts = 20;

using database::Message;

const nlohmann::json* member(const Message& message, const char* key) {
  auto found = message.data.find(key);
  return found == message.data.end() ? nullptr : &found->second;
}

std::string text_of(const nlohmann::json* value) {
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

std::optional<std::string> optional_text(const nlohmann::json& object, const char* key) {
  if (!object.is_object())
    return std::nullopt;
  auto found = object.find(key);
  if (found == object.end() || !found->is_string())
    return std::nullopt;
  return found->get<std::string>();
}

std::uint64_t evicted_count(const Message& message) {
  const auto* count = member(message, "cumulative_evicted_turn_count");
  // The sign is checked first because a stored -3 read as std::uint64_t would become a huge count;
  // negative, missing or non-integer values count as 0.
  if (count && count->is_number_integer() && (count->is_number_unsigned() || count->get<std::int64_t>() >= 0))
    return count->get<std::uint64_t>();
  return 0;
}

// Reasoning pieces of `thoughts` elements [from, to), joined with "\n"; none when they hold no piece.
std::optional<std::string> thought_pieces(const nlohmann::json* thoughts, std::size_t from, std::size_t to) {
  if (!thoughts || !thoughts->is_array())
    return std::nullopt;
  std::optional<std::string> joined;
  // The bound on size() allows a `to` taken from a snapshot longer than the stored array. Elements
  // without a text string are skipped, so "a", none, "b" gives "a\nb".
  for (std::size_t i = from; i < to && i < thoughts->size(); ++i) {
    auto piece = optional_text((*thoughts)[i], "text");
    if (!piece)
      continue;
    joined = joined ? *joined + "\n" + *piece : *piece;
  }
  return joined;
}

// `text` from byte `offset` to its end; empty when the offset is past the end or inside a character.
std::string tail_from(const std::string& text, std::size_t offset) {
  if (offset > text.size())
    return {};
  // Offsets are sizes of earlier snapshots and need not fit this text. In "héllo" the é fills
  // bytes 1 and 2, so offset 2 would start mid-character and give invalid UTF-8; offset 6, the
  // size, gives an empty string through substr().
  if (offset < text.size() && utf8_continuation(text[offset]))
    return {};
  return text.substr(offset);
}

bool is_summarization_card(const Message& message) {
  const auto* event = member(message, "summarizationEvent");
  if (!event)
    event = member(message, "summarization_event");
  if (event && event->is_boolean() && event->get<bool>())
    return true;
  return member(message, "summarizationData") != nullptr;
}

std::string role_of(const Message& message) {
  if (message.role == "system" || message.role == "user" || message.role == "tool")
    return message.role;
  return "assistant";
}

// The arguments text of a stored call.
std::string stored_arguments(const ::morvane::database::FunctionCall& call) {
  const auto stored = call.args();
  if (!stored)
    return {};
  const auto& args = *stored;
  // Arguments stored as a JSON value are written out as text; only those stored as a string need
  // the repair.
  if (!args.is_string())
    return args.dump();
  const auto& text = args.get_ref<const std::string&>();
  if (auto repaired = tool_executor::repair_json(text))
    return *repaired;
  logger::warn(kOrchestratorLogTarget,
               "[SlidingWindow] Re-seed: irreparable JSON args ({} chars), replacing with placeholder", text.size());
  return std::string(kIrreparableArguments);
}

// Replays one message's stored parts as turns. Calls gather in pending_ until a result arrives;
// then one assistant turn carries them all, followed by the tool's turn, so calls A and B with
// results A and B give assistant(A, B), tool A, tool B. Snapshots carried by the calls decide how
// the message's text and thoughts are dealt out over those assistant turns. An instance serves one
// run(), as its state is not reset.
class PartsReplay {
public:
  PartsReplay(RunWindow& window, const Message& message, const ReplayCheckpoint& checkpoint, std::string text,
              std::optional<std::string> reasoning, std::map<std::string, nlohmann::json>* reasoning_details)
      : window_(window), message_(message), checkpoint_(checkpoint), text_(std::move(text)),
        reasoning_(std::move(reasoning)), thoughts_(member(message, "thoughts")),
        reasoning_details_(reasoning_details) {}

  void run(const nlohmann::json& stored, bool interrupted, const std::string& role) {
    std::vector<::morvane::database::StoredPart> parts;
    for (const auto& element : stored)
      if (auto part = ::morvane::database::read_stored_part(element))
        parts.push_back(std::move(*part));
    // A pass of its own, before any turn is built: assistant_turn() splits the text one way with
    // snapshots and another without, and a snapshot on a later call must already count for the
    // first turn.
    for (const auto& part : parts)
      if (const auto* call = std::get_if<::morvane::database::FunctionCall>(&part); call && call->text_snapshot)
        has_snapshots_ = true;
    for (const auto& part : parts)
      std::visit([&](const auto& alternative) { take(alternative); }, part);
    // Leftover calls take their share of the text first, so that final_text() is left with the
    // rest.
    answer_leftover_calls();
    final_text(interrupted, role);
  }

private:
  void take(const ::morvane::database::UserInterjection& interjection) {
    window_.add_turn("user", interjection.text, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  }

  void take(const ::morvane::database::FunctionCall& part) {
    if (part.text_snapshot)
      latest_snapshot_ = part.text_snapshot;
    if (part.thoughts_snapshot && part.thoughts_snapshot->is_array())
      latest_thoughts_ = part.thoughts_snapshot->size();
    std::string id = part.id.value_or("");
    // Recorded under the call's id, so a call without one is left out. This has to come before the
    // id is moved into pending_.
    if (reasoning_details_ && part.call && part.call->reasoning_details && part.call->reasoning_details->is_array() &&
        !part.call->reasoning_details->empty() && !id.empty())
      (*reasoning_details_)[id] = *part.call->reasoning_details;
    pending_.push_back({{"id", std::move(id)},
                        {"type", "function"},
                        {"function", {{"name", part.name().value_or("")}, {"arguments", stored_arguments(part)}}}});
  }

  void take(const ::morvane::database::FunctionResponse& part) {
    // The count starts at 1 and grows by two per result. With 5 evicted turns under this message,
    // the first two results give 3 and 5 and are skipped; the third gives 7 and is replayed.
    turn_count_ += 2;
    if (checkpoint_.parent_id && message_.id == *checkpoint_.parent_id && turn_count_ <= checkpoint_.evicted_turns) {
      // A skipped result drops its pending calls and moves the text and thought marks forward;
      // otherwise the next assistant turn would repeat what the summary already covers.
      pending_ = nlohmann::json::array();
      if (latest_snapshot_)
        text_offset_ = latest_snapshot_->size();
      thoughts_taken_ = latest_thoughts_;
      logger::debug(kOrchestratorLogTarget, "[SlidingWindow] Skipping summarized turn {}/{} (already in checkpoint)",
                    turn_count_, checkpoint_.evicted_turns);
      return;
    }
    // The calls must stand in the window before their results. A second result of the same group
    // finds pending_ empty and adds just its own turn.
    if (!pending_.empty())
      assistant_turn();
    const auto result = part.result();
    // A missing result still answers its call, as the text "null"; a string goes in unquoted and
    // other JSON as its dump.
    std::string text = !result ? "null" : result->is_string() ? result->get<std::string>() : result->dump();
    if (!text.empty())
      text = window_.truncate_tool_output(std::move(text));
    window_.add_turn("tool", std::move(text), std::nullopt, std::nullopt, std::nullopt,
                     ::morvane::database::answered_call_id(part));
  }

  void assistant_turn() {
    std::string text;
    std::optional<std::string> reasoning;
    if (has_snapshots_) {
      // A snapshot holds the text so far, so each turn takes only what is new: "Hi" then "Hi
      // there" gives "Hi" and " there", with text_offset_ going from 0 to 2 to 8. With no newer
      // snapshot the turn's text is empty.
      text = latest_snapshot_ ? tail_from(*latest_snapshot_, text_offset_) : std::string();
      text_used_ = true;
      if (thoughts_taken_ < latest_thoughts_ && thoughts_ && thoughts_->is_array()) {
        reasoning = thought_pieces(thoughts_, thoughts_taken_, latest_thoughts_);
        thoughts_taken_ = latest_thoughts_;
      }
      text_offset_ = latest_snapshot_ ? latest_snapshot_->size() : 0;
    } else if (!text_used_) {
      // Without snapshots the text cannot be divided, so the first assistant turn takes all of it
      // with the reasoning, and later ones carry calls only.
      text = text_;
      reasoning = reasoning_;
      text_used_ = true;
    }
    window_.add_turn("assistant", std::move(text), std::nullopt, std::move(reasoning), pending_, std::nullopt);
    pending_ = nlohmann::json::array();
  }

  // Calls with no result in the stored parts: the assistant turn that asked for them, then one placeholder result
  // each, whatever became of the run that asked.
  void answer_leftover_calls() {
    if (pending_.empty())
      return;
    // A copy, because assistant_turn() empties pending_ and the loop below still needs the ids.
    const nlohmann::json calls = pending_;
    assistant_turn();
    for (const auto& call : calls) {
      const std::string id = call["id"].get<std::string>();
      const std::string name = call["function"]["name"].get<std::string>();
      if (id.empty() && name.empty())
        continue;
      window_.add_turn("tool", std::string(kInterruptedToolResult), std::nullopt, std::nullopt, std::nullopt, id);
    }
  }

  void final_text(bool interrupted, const std::string& role) {
    // The unfinished closing text of a failed or aborted message is left out; turns already added
    // for its calls and results stay.
    if (interrupted) {
      logger::debug(kOrchestratorLogTarget,
                    "[Seeding] Skipping final partial text for aborted message {} (has_snapshots={}, "
                    "text_used={})",
                    message_.id, has_snapshots_, text_used_);
      return;
    }
    if (has_snapshots_) {
      std::string text = tail_from(text_, text_offset_);
      std::optional<std::string> reasoning;
      if (thoughts_ && thoughts_->is_array() && thoughts_->size() > thoughts_taken_)
        reasoning = thought_pieces(thoughts_, thoughts_taken_, thoughts_->size());
      if (!reasoning)
        reasoning = reasoning_;
      if (!text.empty() || reasoning)
        window_.add_turn(role, std::move(text), std::nullopt, std::move(reasoning), std::nullopt, std::nullopt);
    } else if (!text_used_ && (!text_.empty() || reasoning_)) {
      window_.add_turn(role, text_, std::nullopt, reasoning_, std::nullopt, std::nullopt);
    }
  }

  // References and pointers into the caller's objects, so a PartsReplay must not outlive the call
  // that made it.
  RunWindow& window_;
  const Message& message_;
  const ReplayCheckpoint& checkpoint_;
  std::string text_;
  std::optional<std::string> reasoning_;
  const nlohmann::json* thoughts_;
  std::map<std::string, nlohmann::json>* reasoning_details_;
  nlohmann::json pending_ = nlohmann::json::array();
  bool has_snapshots_ = false;
  std::optional<std::string> latest_snapshot_;
  std::size_t latest_thoughts_ = 0;
  std::size_t text_offset_ = 0;
  std::size_t thoughts_taken_ = 0;
  bool text_used_ = false;
  std::uint64_t turn_count_ = 1;
};

// The chat's checkpoints, newest first: id, parent, summary text (in "content") and the stored data.
std::vector<Message> read_checkpoints(::morvane::database::Connection& connection, const std::string& chat_id,
                                      const char* failure_log) {
  std::vector<Message> checkpoints;
  auto statement = ::morvane::database::run_rows::live_checkpoints(connection, chat_id);
  if (!statement) {
    if (failure_log)
      logger::warn(kOrchestratorLogTarget, "[SlidingWindow] Failed to query summary checkpoints: {}",
                   statement.error().message);
    return checkpoints;
  }
  while (true) {
    auto row = statement->step();
    if (!row) {
      logger::warn(kOrchestratorLogTarget, "{}{}",
                   failure_log ? failure_log : "[SubAgent] Error fetching parent checkpoints: ", row.error().message);
      // A failed step gives no checkpoints at all, not the rows read so far.
      return {};
    }
    if (!*row)
      break;
    Message checkpoint;
    // Columns id, parentId, data, content, role.
    checkpoint.id = statement->text(0);
    checkpoint.role = statement->text(4);
    if (!statement->is_null(1))
      checkpoint.parent_id = statement->text(1);
    checkpoint.is_summary = 1;
    // Parsing runs without exceptions: malformed data yields a discarded value, which is no
    // object, so the checkpoint keeps its text but counts 0 evicted turns.
    auto data = nlohmann::json::parse(statement->text(2), nullptr, false);
    if (data.is_object())
      for (auto& [key, value] : data.items())
        checkpoint.data[key] = value;
    // Set after the stored data so that the column wins over a "content" key there;
    // replay_message() takes the summary text from it.
    if (!statement->is_null(3))
      checkpoint.data["content"] = statement->text(3);
    checkpoints.push_back(std::move(checkpoint));
  }
  return checkpoints;
}

// The newest checkpoint hanging under a message of `ids`, else the newest without a parent.
std::optional<Message> choose_checkpoint(const std::vector<Message>& checkpoints, const std::vector<Message>& path) {
  // The outer loop follows the newest-first order, so recency decides and not the place on the
  // path. A checkpoint whose parent lies off the path matches neither loop.
  for (const auto& checkpoint : checkpoints)
    if (checkpoint.parent_id)
      for (const auto& message : path)
        if (message.id == *checkpoint.parent_id)
          return checkpoint;
  for (const auto& checkpoint : checkpoints)
    if (!checkpoint.parent_id)
      return checkpoint;
  return std::nullopt;
}

// `path` from the message `id` (included) to its end; none when `id` is not on it.
std::optional<std::vector<Message>> from_message(const std::vector<Message>& path, const std::string& id) {
  for (std::size_t i = 0; i < path.size(); ++i)
    if (path[i].id == id)
      return std::vector<Message>(path.begin() + static_cast<std::ptrdiff_t>(i), path.end());
  return std::nullopt;
}

} // namespace

bool replay_message(RunWindow& window, const Message& message, const std::optional<std::string>& skip_id,
                    const ReplayCheckpoint& checkpoint, std::map<std::string, nlohmann::json>* reasoning_details) {
  // False tells the caller that the message was passed over; true does not promise a turn, as an
  // interrupted message may add none.
  if ((skip_id && message.id == *skip_id) || is_summarization_card(message))
    return false;
  const bool interrupted = message.status == "error" || message.status == "aborted";
  const bool summary = message.is_summary == 1;
  const std::string role = summary ? "assistant" : role_of(message);
  std::string text = text_of(member(message, summary ? "content" : "text"));
  std::optional<std::string> reasoning;
  if (!summary && role == "assistant") {
    std::string thought_text = text_of(member(message, "thoughtText"));
    if (!thought_text.empty()) {
      reasoning = std::move(thought_text);
    } else {
      const auto* thoughts = member(message, "thoughts");
      reasoning = thought_pieces(thoughts, 0, thoughts && thoughts->is_array() ? thoughts->size() : 0);
    }
  }
  if (summary) {
    window.load_checkpoint_summary(std::move(text), evicted_count(message));
    return true;
  }
  const auto* parts = member(message, "parts");
  // Even an empty parts array goes this way; PartsReplay then adds the text, if any, as the
  // closing turn unless the message was interrupted.
  if (parts && parts->is_array()) {
    PartsReplay(window, message, checkpoint, std::move(text), std::move(reasoning), reasoning_details)
        .run(*parts, interrupted, role);
    return true;
  }
  if (!interrupted && (!text.empty() || reasoning))
    window.add_turn(role, std::move(text), std::nullopt, std::move(reasoning), std::nullopt, std::nullopt);
  return true;
}

void seed_conversation(RunServices& services, const RunPlan& plan, const RunHandles& handles, RunState& run) {
  auto connection = ::morvane::database::get_connection(handles.token);
  if (!connection)
    return;
  // The reads below share one read transaction: each statement alone would open a read of its own, and with other
  // runs writing meanwhile every such opening finds the file changed and throws away the connection's page cache and
  // memory map. A transaction that cannot begin leaves the statements to read alone.
  auto reading = ::morvane::database::Transaction::begin(**connection);
  const auto& params = plan.params;
  std::optional<std::string> start;
  if (plan.dialect.is_stateful && run.previous.interaction)
    start = run.previous.interaction;
  auto own_path =
      history::get_conversation_path(**connection, handles.chat_id, start, history::PathMode::request_window);
  if (!own_path)
    return;

  std::vector<Message> path;
  std::optional<Message> parent_checkpoint;
  // A parent chat's messages come in only for a stateless dialect with both the chat and its leaf
  // given; a failed or empty read just leaves them out.
  if (!plan.dialect.is_stateful && params.parent_chat_id && params.parent_current_leaf_id) {
    auto parent_path = history::get_conversation_path(**connection, *params.parent_chat_id,
                                                      params.parent_current_leaf_id, history::PathMode::request_window);
    if (parent_path && !parent_path->empty()) {
      parent_checkpoint =
          choose_checkpoint(read_checkpoints(**connection, *params.parent_chat_id, nullptr), *parent_path);
      std::vector<Message> parent_seed = *parent_path;
      if (parent_checkpoint && parent_checkpoint->parent_id)
        if (auto tail = from_message(*parent_path, *parent_checkpoint->parent_id)) {
          // The checkpoint stands for the messages before its parent. The parent itself stays,
          // since the summary may cover only some of its turns, which the replay then skips by
          // count.
          parent_seed = {*parent_checkpoint};
          parent_seed.insert(parent_seed.end(), tail->begin(), tail->end());
        }
      emit_status(services.emitter, handles.message_id,
                  fmt::format("Loading parent context ({} messages from parent chat)...", parent_seed.size()));
      path = std::move(parent_seed);
    }
  }
  path.insert(path.end(), own_path->begin(), own_path->end());

  if (plan.dialect.dialect == Dialect::responses && params.parent_chat_id && run.previous.for_request) {
    logger::debug(kOrchestratorLogTarget,
                  "[SubAgent] Clearing previous_response_id for OpenAI Responses sub-agent (fresh start, no "
                  "parent context needed)");
    run.previous.for_request.reset();
  }

  // Matched against the chat's own path, so a parent chat's messages cannot select one.
  auto checkpoint = choose_checkpoint(
      read_checkpoints(**connection, handles.chat_id, "[SlidingWindow] Error fetching latest checkpoint: "), *own_path);
  std::vector<Message> seed = path;
  if (checkpoint) {
    if (!checkpoint->parent_id) {
      seed.insert(seed.begin(), *checkpoint);
    } else {
      std::string id = *checkpoint->parent_id;
      int attempts = 0;
      std::optional<std::vector<Message>> tail;
      while (attempts < kCheckpointResolutionAttempts) {
        ++attempts;
        tail = from_message(path, id);
        if (tail)
          break;
        auto statement = ::morvane::database::run_rows::live_message_parent(**connection, handles.chat_id, id);
        if (!statement)
          break;
        auto row = statement->step();
        if (!row || !*row || statement->is_null(0))
          break;
        id = statement->text(0);
      }
      if (tail) {
        // For a path m1 to m4 and a checkpoint under m3 the seed is checkpoint, m3, m4. A parent
        // chat's messages lie before the cut and drop out as well.
        seed = {*checkpoint};
        seed.insert(seed.end(), tail->begin(), tail->end());
      } else {
        logger::warn(kOrchestratorLogTarget,
                     "[SlidingWindow] Checkpoint parentId={} not found in tree path after {} resolution "
                     "attempts. Skipping orphaned checkpoint, seeding full history ({} messages).",
                     *checkpoint->parent_id, attempts, path.size());
        checkpoint.reset();
      }
    }
  }
  // The seed holds its own copies by now, so the transaction need not span the replay. Only reads
  // ran in it, hence the ignored result.
  if (reading)
    (void)reading->commit();

  const std::size_t total = seed.size();
  emit_status(services.emitter, handles.message_id,
              fmt::format("Loading conversation history (0/{} messages)...", total));
  // The chat's own checkpoint decides which turns are skipped; the parent chat's serves only when
  // there is none.
  const auto& reference = checkpoint ? checkpoint : parent_checkpoint;
  ReplayCheckpoint cut;
  if (reference) {
    cut.parent_id = reference->parent_id;
    cut.evicted_turns = evicted_count(*reference);
  }
  // One hold of the lock covers the whole replay. Code in here must use the window it is given, as
  // a SharedWindow method would lock the same mutex again.
  handles.window->use([&](RunWindow& window) {
    for (std::size_t i = 0; i < total; ++i) {
      if (!replay_message(window, seed[i], params.user_message_id, cut, &run.reasoning_details))
        continue;
      // For 12 messages this reports at 5, 10 and 12; a message passed over above reports nothing.
      if ((i + 1) % 5 == 0 || i + 1 == total)
        emit_status(services.emitter, handles.message_id,
                    fmt::format("Loading conversation history ({}/{} messages)...", i + 1, total));
    }
  });
  // Set only here, so the early returns above leave the flag as it was.
  run.history_seeded = true;
  publish_window(services, handles);
}

} // namespace morvane::commands::agent::orchestrator
