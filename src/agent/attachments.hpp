#pragma once

// The attachments of a user message: text files and text data become numbered, line-coded file blocks appended to
// the user's input; images, audio, documents and videos become media parts (inline data, or the URI of a file the
// Gemini Files service holds). Only the text parts reach the model for now.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/cancellation.hpp"
#include "core/error.hpp"
#include "llm/agent_event.hpp"
#include "settings/settings_dir.hpp"

namespace morvane::http {
class Client;
}
namespace morvane::database {
class Connection;
}

namespace morvane::commands::agent::orchestrator {
struct RunServices;
struct RunPlan;
} // namespace morvane::commands::agent::orchestrator

namespace morvane::commands::agent::attachments {

// Waits between two polls of an uploaded file; throws Cancelled when the token is cancelled meanwhile.
using PollWait = std::function<void(std::chrono::milliseconds, const CancellationToken&)>;

struct AttachmentContext {
  // The credential store that holds the Gemini key.
  user_settings::AppData app;
  // Receives the toast and the error event of a video that could not be uploaded.
  response_handler::EventEmitter window;
  http::Client* client = nullptr;
  // The base of relative local paths; empty: the process's working folder.
  std::string workspace_path;
  // The run's assistant message, named by the error event.
  std::string message_id;
  // Local videos go to the Gemini Files service only on a run that talks to Gemini: on any other run the upload
  // would hand the user's file to a provider the user did not choose, for nothing. They are then skipped.
  bool upload_local_videos = false;
  CancellationToken token = never_cancelled();
  // Null: the token's own sleep.
  PollWait wait;
};

// Between two polls of a file the service is still processing, and how many polls at most.
inline constexpr std::chrono::milliseconds kPollInterval{2000};
inline constexpr int kMaxPolls = 30;

// "--- START OF FILE: {name} ---\n", one "{n} | {code} | {line}\n" row per line, "--- END OF FILE ---".
std::string text_block(const std::string& name, const std::string& text);

// The parts of `attachments` in their order, each the JSON form of an input item: {"type": "text", "text": block},
// {"type": kind, "data", "mime_type"} or {"type": kind, "uri"}. Attachments that cannot be used are skipped.
Result<std::vector<nlohmann::json>> process_attachments(std::vector<nlohmann::json> attachments,
                                                        const AttachmentContext& context);

// `initial_input` followed by the text of every text part that differs from it, separated by blank lines.
std::string enhanced_input(const std::string& initial_input, const std::vector<nlohmann::json>& parts);

// The run's side: the user's input with the text of `attachments` (the request's, taken out of its parameters), or
// "Attachment parsing failed: {}".
Result<std::string> input_with_attachments(const orchestrator::RunServices& services, const orchestrator::RunPlan& plan,
                                           const std::string& message_id, const CancellationToken& token,
                                           std::optional<std::vector<nlohmann::json>> attachments);

// Writes `input` into the stored user message of the run when it has one and `input` is neither empty nor the
// initial input; a failure is logged and the run goes on.
void store_enhanced_input(const orchestrator::RunPlan& plan, const CancellationToken& token, const std::string& input);

} // namespace morvane::commands::agent::attachments

namespace morvane::commands::agent::orchestrator {

// Replaces a stored message's text (its text column, and the `text` member of its JSON data when the data has one).
// A missing message is an error; stored data that is not a JSON object leaves the message as it is.
Result<void> update_message_text(::morvane::database::Connection& connection, const std::string& message_id,
                                 const std::string& text);

} // namespace morvane::commands::agent::orchestrator
