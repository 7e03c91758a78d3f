// The sub-agent and group-chat tools. The parent of a spawn or listing, the chat asking about itself and the
// sender of a post are always the calling run's chat.

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "llm/agent_event.hpp"
#include "providers/app_client.hpp"
#include "shell/event_text.hpp"
#include "storage/database.hpp"
#include "storage/sub_agent_rows.hpp"
#include "subagents/events.hpp"
#include "subagents/sub_agent.hpp"
#include "subagents/tool_args.hpp"
#include "subagents/tool_formatters.hpp"
#include "subagents/tool_rows.hpp"
#include "tools/tool_results.hpp"
#include "tools/tool_table.hpp"
#include "json/write.hpp"

namespace morvane::subagents {

namespace {

namespace sub_agent = commands::sub_agent;
using commands::response_handler::AgentEvent;
using commands::tool_executor::Acknowledgement;
using commands::tool_executor::tool;
using commands::tool_executor::ToolContext;
using commands::tool_executor::ToolRow;
using commands::tool_executor::ToolValue;
using commands::tool_executor::TypedRow;
namespace agent_event = commands::response_handler::agent_event;
using json = nlohmann::json;

Result<std::string> required(const std::optional<std::string>& value, std::string_view key) {
  if (!value)
    return fail("Missing required field: {}", key);
  return *value;
}

// Whole seconds: a number truncated, negative or NaN as 0, too large as the largest count; absent 60.
std::chrono::seconds wait_limit(std::optional<double> timeout_secs) {
  constexpr std::chrono::seconds kDefault{60};
  if (!timeout_secs)
    return kDefault;
  const double value = *timeout_secs;
  if (std::isnan(value) || value <= 0)
    return std::chrono::seconds(0);
  // Seconds count in a signed 64-bit duration; anything beyond it waits as long as one can.
  constexpr double kLargest = static_cast<double>(std::numeric_limits<std::int64_t>::max() / 1'000'000'000);
  if (value >= kLargest)
    return std::chrono::seconds(static_cast<std::int64_t>(kLargest));
  return std::chrono::seconds(static_cast<std::int64_t>(value));
}

// The spawn's record is read with its own failure wording ("Invalid spawn_sub_agent args: …"), which the command of
// the same name shares, rather than with the executor's reader.
TypedRow<sub_agent::SpawnedSubAgent> spawn_row() {
  return {ToolRow{"sub_agent_spawn",
                  {},
                  sub_agent::SpawnSubAgentArgs::json_name,
                  [](const ToolContext& context, const json& args, const CancellationToken&) -> Result<ToolValue> {
                    auto request = MORVANE_TRY(sub_agent::read_spawn_sub_agent_args(args));
                    return ToolValue(MORVANE_TRY(sub_agent::spawn_sub_agent(context.app, context.chat_id, request)));
                  }}};
}

Result<std::vector<sub_agent::SubAgentStatus>> list_arm(const ToolContext& context, SubAgentListArgs,
                                                        const CancellationToken&) {
  return sub_agent::get_sub_agents(context.app, context.chat_id);
}

Result<sub_agent::SubAgentCheck> check_arm(const ToolContext& context, SubAgentListArgs, const CancellationToken&) {
  return sub_agent::check_sub_agent_status(context.app, context.chat_id);
}

Result<sub_agent::SubAgentResult> result_arm(const ToolContext& context, ChildChatArgs args, const CancellationToken&) {
  auto child = MORVANE_TRY(required(args.child_chat_id, "child_chat_id"));
  return sub_agent::sub_agent_result(context.app, child);
}

Result<sub_agent::SubAgentDeletion> delete_arm(const ToolContext& context, ChildChatArgs args,
                                               const CancellationToken& token) {
  auto child = MORVANE_TRY(required(args.child_chat_id, "child_chat_id"));
  return sub_agent::sub_agent_delete(context.app, child, token);
}

// Marks the child's newest model message aborted, asks the interface to stop its stream, and stops the run of that
// message here.
Result<Acknowledgement> abort_arm(const ToolContext& context, ChildChatArgs args, const CancellationToken& token) {
  auto child = MORVANE_TRY(required(args.child_chat_id, "child_chat_id"));
  std::optional<std::string> message_id;
  {
    auto pooled = MORVANE_TRY(::morvane::database::get_connection(token));
    auto latest = sub_agent::query_latest_model_message_id(*pooled, child);
    if (!latest)
      return tl::unexpected(commands::tool_executor::sub_agent_message_query_failed(latest.error().message));
    message_id = std::move(*latest);
    if (message_id)
      (void)::morvane::database::sub_agent_rows::mark_message_aborted(*pooled, *message_id);
  }
  context.app.emit(AgentEvent{agent_event::AbortRequest{child}});
  if (message_id) {
    std::shared_ptr<EventGate> gate;
    if (auto client = context.app.try_state<providers::AppClient>())
      client->runs->abort(*message_id, &gate);
    const auto send = [&] { context.app.emit(AgentEvent{agent_event::Aborted{*message_id}}); };
    if (gate)
      gate->end_when_finished(EventGate::kWindDown, EventGate::Ending::finished, send);
    else
      send();
  }
  return Acknowledgement{fmt::format("Abort signal sent to sub-agent chat '{}'.", child)};
}

// The interface starts the new run, and no chat runs two at once: while the child's run goes the pages' launches are
// refused, and the instruction was lost while the parent was told it went. A run just stopped (sub_agent_abort before
// the resume) is given its wind-down to end; one still going after that is the parent's to wait for or stop.
Result<Acknowledgement> resume_arm(const ToolContext& context, SubAgentResumeArgs args, const CancellationToken&) {
  auto child = MORVANE_TRY(required(args.child_chat_id, "child_chat_id"));
  auto instruction = MORVANE_TRY(required(args.instruction, "instruction"));
  if (auto client = context.app.try_state<providers::AppClient>();
      client && !client->running_chats->idle_within(child, EventGate::kWindDown))
    return fail(
        "Sub-agent chat '{}' is still running. Wait for it with sub_agent_wait or stop it with sub_agent_abort, "
        "then resume it.",
        child);
  context.app.emit(SubAgentResume{child, instruction});
  return Acknowledgement{fmt::format("Resume signal sent for sub-agent chat '{}'. The workflow will start with the "
                                     "new instruction.",
                                     child)};
}

Result<sub_agent::WaitedSubAgent> wait_arm(const ToolContext& context, SubAgentWaitArgs args,
                                           const CancellationToken& token) {
  auto child = MORVANE_TRY(required(args.child_chat_id, "child_chat_id"));
  return sub_agent::sub_agent_wait(context.app, child, wait_limit(args.timeout_secs), token);
}

Result<sub_agent::GroupPost> post_arm(const ToolContext& context, PostGroupMessageArgs args, const CancellationToken&) {
  auto group = MORVANE_TRY(required(args.group_id, "groupId"));
  auto message = MORVANE_TRY(required(args.message, "message"));
  return sub_agent::post_group_message(context.app, group, context.chat_id, message);
}

Result<std::vector<sub_agent::GroupChatMessage>> messages_arm(const ToolContext& context, GroupMessagesArgs args,
                                                              const CancellationToken&) {
  auto group = MORVANE_TRY(required(args.group_id, "groupId"));
  return sub_agent::get_group_chat_messages(context.app, group);
}

} // namespace

void add_tools(commands::tool_executor::ToolTable& table) {
  namespace tf = commands::tool_formatter;
  using commands::tool_executor::render_acknowledgement;
  using sub_agent::GroupChatMessage;
  using sub_agent::SubAgentStatus;
  table.add(spawn_row().rendered_by(&tf::format_sub_agent_spawn));
  table.add(tool<SubAgentListArgs, std::vector<SubAgentStatus>, &list_arm>("sub_agent_list")
                .rendered_by(&tf::format_sub_agent_list));
  table.add(tool<ChildChatArgs, Acknowledgement, &abort_arm>("sub_agent_abort").rendered_by(&render_acknowledgement));
  // The model reads the deletion's record as it is.
  table.add(tool<ChildChatArgs, sub_agent::SubAgentDeletion, &delete_arm>("sub_agent_delete"));
  table.add(tool<ChildChatArgs, sub_agent::SubAgentResult, &result_arm>("sub_agent_result")
                .rendered_by(&tf::format_sub_agent_result));
  table.add(
      tool<SubAgentResumeArgs, Acknowledgement, &resume_arm>("sub_agent_resume").rendered_by(&render_acknowledgement));
  table.add(tool<PostGroupMessageArgs, sub_agent::GroupPost, &post_arm>("sub_agent_post_message")
                .rendered_by(&tf::format_group_post));
  // The model reads the posts as their records, "(empty)" for none.
  table.add(tool<GroupMessagesArgs, std::vector<GroupChatMessage>, &messages_arm>("sub_agent_get_messages"));
  table.add(tool<SubAgentListArgs, sub_agent::SubAgentCheck, &check_arm>("check_sub_agent_status")
                .rendered_by(&tf::format_sub_agent_status));
  table.add(tool<SubAgentWaitArgs, sub_agent::WaitedSubAgent, &wait_arm>("sub_agent_wait")
                .rendered_by(&tf::format_sub_agent_wait));
}

} // namespace morvane::subagents
