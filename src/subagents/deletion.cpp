// Deleting a sub-agent after the user agreed. The question travels as "sub-agent-delete-confirmation"; the answer
// comes back through `confirm_mcp_removal` and the shared table of pending questions.

#include <fmt/format.h>

#include "providers/app_client.hpp"
#include "settings/workspace_profiles.hpp"
#include "shell/event_text.hpp"
#include "shell/questions.hpp"
#include "storage/chat_deletion.hpp"
#include "storage/sub_agent_rows.hpp"
#include "subagents/events.hpp"
#include "subagents/sub_agent.hpp"
#include "subagents/support.hpp"
#include "tools/tool_results.hpp"
#include "json/write.hpp"

namespace morvane::commands::sub_agent {

namespace {

namespace rows = ::morvane::database::sub_agent_rows;
using json = nlohmann::json;

// A deletion whose wait is cancelled (its run stopped) takes its question back, so a late answer finds nothing
// pending and is told so. Once answered the entry is gone already; ids never repeat a pending one, so the entry
// under this id is this request's.
struct TakeBackOnExit {
  shell::PendingQuestions& state;
  const std::string& id;
  ~TakeBackOnExit() {
    std::lock_guard lock(state.mutex);
    state.pending.erase(id);
  }
};

// Stops every run that could still write into the chat or its sub-agents' chats and worktrees: a run left going
// would send further requests and re-create a removed worktree as a folder nothing cleans up.
void stop_chat_runs(const shell::AppHandle& app, const std::string& chat_id) {
  auto client = app.try_state<providers::AppClient>();
  if (!client)
    return;
  std::vector<std::string> chats{chat_id};
  if (auto pooled = detail::connection()) {
    if (auto children = rows::child_chats(**pooled, chat_id)) {
      for (const auto& child : *children)
        chats.push_back(child.id);
    }
  }
  for (const auto& id : chats) {
    client->runs->abort_chat(id);
    client->requests->abort_chat(id);
  }
}

} // namespace

Result<void> delete_chat(const shell::AppHandle& app, const std::string& chat_id) {
  stop_chat_runs(app, chat_id);
  const user_settings::AppData data{app.data_folder()};
  return commands::database::delete_chat(
      app, [data](std::int32_t id) { return user_settings::workspace_profiles::profile_folder(data, id); }, chat_id);
}

Result<SubAgentDeletion> sub_agent_delete(const shell::AppHandle& app, const std::string& child_chat_id,
                                          const CancellationToken& token) {
  if (detail::is_blank(child_chat_id))
    return fail_text("child_chat_id must not be empty");
  rows::ChildFacts child;
  {
    auto pooled = MORVANE_TRY(detail::connection());
    auto facts = rows::child_facts(*pooled, child_chat_id);
    if (!facts)
      return fail("Failed to query sub-agent chat: {}", facts.error().message);
    if (!*facts)
      return fail("Chat '{}' not found.", child_chat_id);
    child = std::move(**facts);
  }
  if (!child.parent_chat_id)
    return fail_text("Chat is not a sub-agent (no parentChatId). Cannot delete via sub_agent_delete.");

  auto state = app.try_state<shell::PendingQuestions>();
  if (!state)
    return tl::unexpected(tool_executor::confirmation_lock_error("McpConfirmationState is not registered"));
  auto pending = shell::open_question(*state, "subagent");
  TakeBackOnExit take_back{*state, pending.request_id};
  const subagents::SubAgentDeleteQuestion question{pending.request_id, child_chat_id, child.title,
                                                   *child.parent_chat_id, child.message_count};
  app.emit(question);

  auto answer = MORVANE_TRY(shell::wait_answer(*state, pending, token));
  if (!answer.confirmed) {
    return SubAgentDeletion{.success = false,
                            .cancelled = true,
                            .child_chat_id = child_chat_id,
                            .comment = answer.comment,
                            .message = fmt::format("User rejected deletion of sub-agent '{}'{}", child.title,
                                                   tool_executor::comment_suffix(answer.comment).value_or(""))};
  }

  auto deleted = delete_chat(app, child_chat_id);
  if (!deleted)
    return fail("Failed to delete sub-agent chat: {}", deleted.error().message);
  app.emit(subagents::SubAgentDeleted{child_chat_id, *child.parent_chat_id});
  return SubAgentDeletion{.success = true,
                          .child_chat_id = child_chat_id,
                          .comment = answer.comment,
                          .message = fmt::format("Sub-agent '{}' deleted successfully.{}", child.title,
                                                 answer.comment ? " User comment: " + *answer.comment : std::string())};
}

} // namespace morvane::commands::sub_agent
