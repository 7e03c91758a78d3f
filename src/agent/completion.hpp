#pragma once

// The start and end of a run that belong to the chat rather than to one request: the Autopilot immune task, the
// queued user messages, the task reminder, and the stored outcome of a finished run.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/run_context.hpp"
#include "storage/group_chats.hpp"

namespace morvane::commands::agent::orchestrator {

// Autopilot makes sure the chat's immune task exists (and puts the chat's root tasks under it); the other agent
// modes remove a left-over one; "regular" leaves it alone.
void prepare_immune_task(RunServices& services, const RunPlan& plan, const std::string& chat_id,
                         const CancellationToken& token);

// Takes the chat's queued user messages into the window as one user turn, stored with the answer's steps before the
// interface hears of it. False when there were none. The count sent afterwards is what is still queued (normally 0).
bool process_pending_queue(RunServices& services, const RunHandles& handles, RunState& run);

// The group chats' news since the chat last heard: the messages other members posted, marked read and added as one
// user turn "[Group Chat Updates]" with a line per message. Nothing happens without a connection or news; a failed
// mark leaves them unread for the next time.
void deliver_group_updates(const RunHandles& handles);

// The text of that turn: "{sender} {[System] or nothing} said: \"{message}\"" per line, trimmed, after the heading.
std::string group_updates_text(const std::vector<sub_agent::GroupChatMessage>& messages);

// What a run ends with when the disk is full and its finished answer could not be stored: the program keeps the
// answer and stores it as soon as a save succeeds (while it runs: an answer still kept when it ends is lost, and its
// log says so).
inline constexpr std::string_view kAnswerNotSavedText =
    "The disk is full, so this answer is not saved yet; Morvane keeps it and saves it as soon as there is space.";
// What every window hears once such an answer is stored.
inline constexpr std::string_view kKeptAnswerSavedText = "The answer the full disk held back is saved now.";
// What a run ends with, before the storage's own words, when its finished answer could not be stored otherwise.
inline constexpr std::string_view kAnswerNotStoredPrefix = "This answer could not be saved: ";
// The run's status while another writer holds its finished save off.
inline constexpr std::string_view kWaitingToSaveText = "Waiting for the database to save the answer...";

// The end of a finished run: stops the ticker, reports the queue, reminds of open tasks, stores the window's
// figures, stores the message "complete" with its marks and last step in one transaction, and sends complete. Messages
// queued after the loop last looked stay queued for the chat's next run. A save held off by another writer is tried
// again until it is stored or the run is stopped; one that cannot be stored ends the run with kAnswerNotSavedText
// (the disk is full) or kAnswerNotStoredPrefix and the storage's words, never with complete.
Result<void> finish_run(RunServices& services, const RunPlan& plan, const RunHandles& handles, RunState& run);

// Stores the answer as it stands while its run goes on, so that a run killed later loses at most the step in
// flight: appends, in one transaction, the parts, thoughts and text boundaries of the turns the window took since the
// last stored step, with the text streamed so far when it grew, and only while the message is still "processing".
// A step costs what it adds, not what the answer holds. A failure is logged and the step goes with the next one; the
// run goes on. True when the step was stored.
bool save_steps(const RunHandles& handles, RunState& run);

// Whether the run's cancellation is the user's Stop (not a newer run of the same message taking its place).
bool stopped_by_user(const RunHandles& handles);

// Stores the answer of a run the user stopped (nothing for a run cancelled otherwise), once: the status "aborted" with
// the turns the window took since the last stored step and the text streamed so far, in one transaction, whatever the
// run's cancelled token says. A failure is logged.
// A stopped answer the full disk refused is kept and stored as soon as a save succeeds.
void save_stopped_answer(RunServices& services, const RunHandles& handles, RunState& run);

// The result a tool call that the user's Stop ended is stored and shown with: how long it had run.
std::string stopped_call_result(std::chrono::steady_clock::duration ran);

} // namespace morvane::commands::agent::orchestrator
