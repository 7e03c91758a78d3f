#include "agent/completion.hpp"
#include "agent/log_target.hpp"

#include <fmt/format.h>

#include "agent/orchestrator_status.hpp"
#include "agent/window_state.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "logging/log.hpp"
#include "storage/answer_steps.hpp"
#include "storage/message_form.hpp"
#include "storage/run_rows.hpp"
#include "tasks/pending_queue.hpp"
#include "tasks/task_operations.hpp"
#include "tasks/task_record.hpp"
#include "tasks/task_table.hpp"
#include "tree/run_messages.hpp"
#include "json/write.hpp"

namespace morvane::commands::agent::orchestrator {

namespace {

constexpr const char* kImmuneTitle = "Long Horizon Task";
constexpr const char* kImmuneDescription =
    "Autopilot mode active. Continuously improve the application without human supervision. Create child tasks for "
    "each improvement area. This task is immune \xE2\x80\x94 it cannot be completed or deleted by the AI. Only the "
    "user can end Autopilot mode by switching to another mode.";

namespace run_rows = ::morvane::database::run_rows;

void send_task_nag(RunServices& services, const RunHandles& handles, const RunState& run) {
  auto rows = run_rows::task_nag_rows(handles.chat_id, tasks::immune_task_id(handles.chat_id), handles.token);
  if (!rows)
    return;
  std::vector<std::string> lines;
  for (const auto& task : rows->open_tasks)
    lines.push_back(fmt::format("  - [{}] {} (id: {})", task.status, task.title, task.id));
  if (!lines.empty()) {
    std::string nag = fmt::format(
        "You have {} incomplete task(s) that MUST be resolved. For each task, you must either:\n"
        "1. call update_task_status to mark it 'completed' (if done), or\n"
        "2. call update_task_status to mark it 'skipped' (MANDATORY: provide skip_reason explaining why), or\n"
        "3. call delete_task to remove it (if no longer relevant).\n\nIncomplete tasks:\n{}\n\n"
        "Resolve these tasks now using tool calls.",
        lines.size(), fmt::join(lines, "\n"));
    services.emitter.emit(response_handler::agent_event::TaskNag{handles.message_id, handles.chat_id, std::move(nag),
                                                                 static_cast<std::uint32_t>(lines.size()),
                                                                 run.previous.interaction});
    return;
  }
  if (!rows->immune_in_progress)
    return;
  services.emitter.emit(response_handler::agent_event::TaskNag{
      handles.message_id, handles.chat_id,
      "The Long Horizon Task is still active. You are in Autopilot mode \xE2\x80\x94 continuously improve the "
      "application without human supervision.\n\nReview the current state of the application and identify new "
      "improvement areas. Create child tasks for each area using create_task, then work through them "
      "systematically.\n\nDo NOT respond with just text \xE2\x80\x94 you MUST make tool calls to create and work on "
      "new tasks.",
      1, run.previous.interaction});
}

// The recorder of the run's answer, made at its first save.
::morvane::database::AnswerRecorder& recorder_of(const RunHandles& handles, RunState& run) {
  if (!run.stored.recorder)
    run.stored.recorder.emplace(handles.message_id, handles.token);
  return *run.stored.recorder;
}

// Writes the reasoning details an answer came with into its first tool call's stored `functionCall`, where seeding
// finds them again: a later run sends that turn back and the provider wants the reasoning the calls came from.
void keep_reasoning_details(::morvane::database::StepRecords& added,
                            const std::map<std::string, nlohmann::json>& details) {
  if (details.empty())
    return;
  for (auto& part : added.parts) {
    auto* call = std::get_if<::morvane::database::FunctionCall>(&part);
    if (!call || !call->id || !call->call)
      continue;
    if (auto found = details.find(*call->id); found != details.end())
      call->call->reasoning_details = found->second;
  }
}

// The turns the window took since the last save, with the reasoning details their calls came with.
::morvane::database::AnswerParts parts_since_last_save(const RunHandles& handles, RunState& run) {
  StoredAnswer& stored = run.stored;
  ::morvane::database::AnswerParts parts;
  parts.added = handles.window->extract_parts_since(stored.cursor);
  keep_reasoning_details(parts.added, run.reasoning_details);
  parts.part_count = stored.cursor.part_count;
  parts.thought_count = stored.cursor.thought_count;
  return parts;
}

// What the answer added since the last save: the turns the window took since, and the text when it changed.
std::pair<std::optional<std::string>, ::morvane::database::AnswerParts>
answer_since_last_save(const RunHandles& handles, RunState& run) {
  auto& recorder = recorder_of(handles, run);
  std::optional<std::string> text;
  {
    std::lock_guard lock(handles.live->mutex);
    if (recorder.wants_text(handles.live->prior_text.size()))
      text = handles.live->prior_text;
  }
  return {std::move(text), parts_since_last_save(handles, run)};
}

// The whole text the answer showed: the earlier turns' and what the current one had streamed.
std::string shown_text(const RunHandles& handles) {
  std::lock_guard lock(handles.live->mutex);
  return handles.live->text.size() >= handles.live->prior_text.size() ? handles.live->text : handles.live->prior_text;
}

// An answer whose last save the full disk refused: the program keeps it, with every step not stored yet, and saves it
// as soon as a save succeeds; every page then reads the chat's tree again and hears that it is saved.
void keep_unsaved(RunServices& services, const RunHandles& handles, RunState& run, std::string text,
                  ::morvane::database::AnswerEnd end, std::string status) {
  if (!run.stored.recorder)
    return;
  ::morvane::database::KeptAnswers::global().keep(
      std::move(*run.stored.recorder), std::move(text), end, std::move(status),
      [app = services.app, emitter = services.app_emitter, chat_id = handles.chat_id](const std::string& message_id) {
        logger::info(kOrchestratorLogTarget, "[BackendParts] Message {} is saved now that there is space", message_id);
        (void)commands::message_tree::publish_chat_tree(app, chat_id);
        emitter.toast(std::string(kKeptAnswerSavedText), "success");
      });
  run.stored.recorder.reset();
  run.stored.kept = true;
}

} // namespace

bool save_steps(const RunHandles& handles, RunState& run) {
  if (run.stored.kept)
    return false;
  auto [text, parts] = answer_since_last_save(handles, run);
  auto saved = recorder_of(handles, run).step(std::move(text), std::move(parts));
  if (!saved)
    logger::warn(kOrchestratorLogTarget, "[BackendParts] Failed to persist the steps so far of message {}: {}",
                 handles.message_id, saved.error().message);
  return saved.has_value();
}

bool stopped_by_user(const RunHandles& handles) {
  return handles.abort_flag && handles.abort_flag->load();
}

void save_stopped_answer(RunServices& services, const RunHandles& handles, RunState& run) {
  if (run.stored.stopped || run.stored.kept || !stopped_by_user(handles))
    return;
  run.stored.stopped = true;
  auto& recorder = recorder_of(handles, run);
  // The text as the user saw it: the earlier answers' and what the stopped one had streamed.
  std::string text = shown_text(handles);
  if (auto stored = recorder.stopped(text, parts_since_last_save(handles, run)); !stored) {
    logger::warn(kOrchestratorLogTarget, "[BackendParts] Failed to persist the stopped message {}: {}",
                 handles.message_id, stored.error().message);
    if (stored.error().is(ErrorKind::disk_full))
      keep_unsaved(services, handles, run, std::move(text), {}, "aborted");
  }
}

std::string stopped_call_result(std::chrono::steady_clock::duration ran) {
  return fmt::format("Stopped with the answer after {:.1f} s",
                     std::chrono::duration_cast<std::chrono::duration<double>>(ran).count());
}

void prepare_immune_task(RunServices& services, const RunPlan& plan, const std::string& chat_id,
                         const CancellationToken& token) {
  if (plan.mode == RunMode::regular)
    return;
  if (plan.mode != RunMode::autopilot) {
    (void)tasks::cleanup_immune_task(services.app_emitter, chat_id);
    return;
  }
  const std::string immune_id = tasks::immune_task_id(chat_id);
  const std::int64_t now = time::unix_millis();
  auto created = run_rows::create_immune_task(immune_id, chat_id, kImmuneTitle, kImmuneDescription, now, token);
  if (!created) {
    logger::warn(kOrchestratorLogTarget, "[Autopilot] Failed to create the immune task of chat {}: {}", chat_id,
                 created.error().message);
    return;
  }
  if (!*created)
    return;
  const std::int64_t moved_count = **created;
  tasks::Task task{immune_id,     chat_id,     std::nullopt, kImmuneTitle, std::string(kImmuneDescription),
                   "in_progress", 0,           now,          now,          std::nullopt,
                   true,          std::nullopt};
  services.app_emitter.emit(
      response_handler::agent_event::TaskUpdate{chat_id, "created", ::morvane::json::to_json(task)});
  if (moved_count > 0)
    tasks::emit_list_changed(services.app_emitter, chat_id, "reparented");
}

bool process_pending_queue(RunServices& services, const RunHandles& handles, RunState& run) {
  if (!services.pending)
    return false;
  auto taken = services.pending->take(handles.chat_id);
  if (taken.empty())
    return false;
  std::string joined;
  for (const auto& message : taken) {
    if (!joined.empty())
      joined += "\n\n";
    joined += message.text;
  }
  pending_queue::emit_queue_state(services.app_emitter, *services.pending, handles.chat_id);
  handles.window->add_turn("user", joined);
  // The message is out of the queue: once the answer holds it, its queued row goes (kept when the save failed, so
  // that a crash hands it back rather than losing it).
  if (save_steps(handles, run))
    services.pending->forget(taken);
  services.emitter.emit(
      response_handler::agent_event::UserInterjection{handles.message_id, handles.chat_id, joined, run.iteration});
  emit_status(services.emitter, handles.message_id, "Processing queued user message...");
  return true;
}

std::string group_updates_text(const std::vector<sub_agent::GroupChatMessage>& messages) {
  std::string lines;
  for (const auto& message : messages)
    lines += fmt::format("{} {} said: \"{}\"\n", message.sender_name.value_or(message.sender_chat_id),
                         message.is_system ? "[System]" : "", message.message);
  return fmt::format("[Group Chat Updates]\n{}", trim_unicode_space(lines));
}

void deliver_group_updates(const RunHandles& handles) {
  auto unread = sub_agent::take_unread_group_messages(handles.chat_id, handles.token);
  if (!unread || unread->empty())
    return;
  handles.window->add_turn("user", group_updates_text(*unread));
}

Result<void> finish_run(RunServices& services, const RunPlan& plan, const RunHandles& handles, RunState& run) {
  handles.stop_flag->store(true);
  if (plan.mode != RunMode::regular)
    send_task_nag(services, handles, run);
  // The figures as the run leaves them: what the chat's header shows once the answer is in.
  handles.window->store_figures(handles.chat_id);
  // The status, how the answer ended (the interface shows both marks from the stored message as well) and its last
  // step, in one transaction, so that they are stored together or not at all.
  auto [text, parts] = answer_since_last_save(handles, run);
  // Held off by another writer, the save is tried again while the run can still be stopped; complete is sent only
  // over a stored answer.
  bool told = false;
  auto stored =
      recorder_of(handles, run).finished(std::move(text), std::move(parts), run.answer_end, [&](const Error& error) {
        if (told)
          return;
        told = true;
        logger::warn(kOrchestratorLogTarget, "[BackendParts] Waiting to store message {}: {}", handles.message_id,
                     error.message);
        emit_status(services.emitter, handles.message_id, std::string(kWaitingToSaveText));
      });
  if (!stored) {
    logger::warn(kOrchestratorLogTarget, "[BackendParts] Failed to persist parts for message {}: {}",
                 handles.message_id, stored.error().message);
    if (stored.error().is(ErrorKind::disk_full)) {
      keep_unsaved(services, handles, run, shown_text(handles), run.answer_end, "complete");
      return fail_text(std::string(kAnswerNotSavedText), ErrorKind::disk_full);
    }
    return fail_text(fmt::format("{}{}", kAnswerNotStoredPrefix, stored.error().message));
  }
  response_handler::agent_event::Complete complete;
  complete.message_id = handles.message_id;
  complete.interaction_id = run.previous.interaction;
  complete.total_loops = run.iteration;
  const auto& totals = run.totals;
  if (totals.cost_usd > 0)
    complete.request_cost_usd = totals.cost_usd;
  if (totals.cache_savings_usd > 0)
    complete.cache_savings_usd = totals.cache_savings_usd;
  const auto nonzero = [](std::uint32_t value) { return value ? std::optional<std::uint32_t>(value) : std::nullopt; };
  complete.total_prompt_tokens = nonzero(totals.input_tokens);
  complete.total_candidates_tokens = nonzero(totals.output_tokens);
  complete.total_tokens = nonzero(totals.total_tokens);
  complete.total_thought_tokens = nonzero(totals.thought_tokens);
  complete.total_cached_tokens = nonzero(totals.cached_tokens);
  if (run.answer_end.refused)
    complete.refusal = true;
  if (run.answer_end.cut)
    complete.cut_at_token_limit = true;
  services.emitter.emit(complete);
  return {};
}

} // namespace morvane::commands::agent::orchestrator
