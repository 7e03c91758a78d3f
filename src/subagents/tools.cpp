// The sub-agent and group-chat tools. The parent of a spawn or listing, the chat asking about itself and the
// sender of a post are always the calling run's chat. A key is looked up under its first name, and under its
// second only when the first is absent; the value found must be a text.

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "providers/app_client.hpp"
#include "storage/database.hpp"
#include "storage/sub_agent_rows.hpp"
#include "subagents/sub_agent.hpp"
#include "subagents/tool_rows.hpp"
#include "tools/tool_results.hpp"
#include "tools/tool_table.hpp"

namespace morvane::subagents {

namespace {

namespace sub_agent = commands::sub_agent;
using commands::tool_executor::raw_tool;
using commands::tool_executor::to_result;
using commands::tool_executor::ToolContext;
using json = nlohmann::json;

// The text under `first`, else under `second`; none when the key found holds no text or neither is there.
std::optional<std::string> text_arg(const json& args, const char* first, const char* second) {
  if (!args.is_object())
    return std::nullopt;
  auto found = args.find(first);
  if (found == args.end() && second)
    found = args.find(second);
  if (found == args.end() || !found->is_string())
    return std::nullopt;
  return found->get<std::string>();
}

Result<std::string> child_id(const json& args) {
  auto id = text_arg(args, "child_chat_id", "childChatId");
  if (!id)
    return fail_text("Missing required field: child_chat_id");
  return *id;
}

Result<std::string> group_id(const json& args) {
  auto id = text_arg(args, "groupId", "group_id");
  if (!id)
    return fail_text("Missing required field: groupId");
  return *id;
}

// `timeout_secs` (else `timeoutSecs`) as whole seconds: a number truncated, negative or NaN as 0, too large as the
// largest count; anything else 60.
std::chrono::seconds wait_limit(const json& args) {
  constexpr std::chrono::seconds kDefault{60};
  if (!args.is_object())
    return kDefault;
  auto found = args.find("timeout_secs");
  if (found == args.end())
    found = args.find("timeoutSecs");
  if (found == args.end() || !found->is_number())
    return kDefault;
  const double value = found->get<double>();
  if (std::isnan(value) || value <= 0)
    return std::chrono::seconds(0);
  // Seconds count in a signed 64-bit duration; anything beyond it waits as long as one can.
  constexpr double kLargest = static_cast<double>(std::numeric_limits<std::int64_t>::max() / 1'000'000'000);
  if (value >= kLargest)
    return std::chrono::seconds(static_cast<std::int64_t>(kLargest));
  return std::chrono::seconds(static_cast<std::int64_t>(value));
}

Result<json> spawn_arm(const ToolContext& context, const json& args, const CancellationToken&) {
  return sub_agent::spawn_sub_agent(context.app, context.chat_id, args);
}

Result<json> list_arm(const ToolContext& context, const json&, const CancellationToken&) {
  return sub_agent::get_sub_agents(context.app, context.chat_id);
}

Result<json> check_arm(const ToolContext& context, const json&, const CancellationToken&) {
  return sub_agent::check_sub_agent_status(context.app, context.chat_id);
}

Result<json> result_arm(const ToolContext& context, const json& args, const CancellationToken&) {
  auto child = MORVANE_TRY(child_id(args));
  return sub_agent::sub_agent_result(context.app, child);
}

Result<json> delete_arm(const ToolContext& context, const json& args, const CancellationToken& token) {
  auto child = MORVANE_TRY(child_id(args));
  return sub_agent::sub_agent_delete(context.app, child, token);
}

// Marks the child's newest model message aborted, asks the interface to stop its stream, and stops the run of that
// message here.
Result<json> abort_arm(const ToolContext& context, const json& args, const CancellationToken& token) {
  auto child = MORVANE_TRY(child_id(args));
  std::optional<std::string> message_id;
  {
    auto pooled = ::morvane::database::get_connection(token);
    if (!pooled)
      return tl::unexpected(pooled.error());
    auto latest = sub_agent::query_latest_model_message_id(**pooled, child);
    if (!latest)
      return tl::unexpected(commands::tool_executor::sub_agent_message_query_failed(latest.error().message));
    message_id = std::move(*latest);
    if (message_id)
      (void)::morvane::database::sub_agent_rows::mark_message_aborted(**pooled, *message_id);
  }
  context.app.emit("agent-event", json{{"type", "abort_request"}, {"payload", {{"chat_id", child}}}});
  if (message_id) {
    if (auto client = context.app.try_state<providers::AppClient>())
      client->runs->abort(*message_id);
    context.app.emit("agent-event", json{{"type", "aborted"}, {"payload", {{"message_id", *message_id}}}});
  }
  return json{{"success", true}, {"message", fmt::format("Abort signal sent to sub-agent chat '{}'.", child)}};
}

Result<json> resume_arm(const ToolContext& context, const json& args, const CancellationToken&) {
  auto child = MORVANE_TRY(child_id(args));
  auto instruction = text_arg(args, "instruction", nullptr);
  if (!instruction)
    return fail_text("Missing required field: instruction");
  context.app.emit("sub-agent-resume", json{{"childChatId", child}, {"instruction", *instruction}});
  return json{{"success", true},
              {"message", fmt::format("Resume signal sent for sub-agent chat '{}'. The workflow will start with the "
                                      "new instruction.",
                                      child)}};
}

Result<json> wait_arm(const ToolContext& context, const json& args, const CancellationToken& token) {
  auto child = MORVANE_TRY(child_id(args));
  return sub_agent::sub_agent_wait(context.app, child, wait_limit(args), token);
}

Result<json> post_arm(const ToolContext& context, const json& args, const CancellationToken&) {
  auto group = MORVANE_TRY(group_id(args));
  auto message = text_arg(args, "message", nullptr);
  if (!message)
    return fail_text("Missing required field: message");
  return sub_agent::post_group_message(context.app, group, context.chat_id, *message);
}

Result<json> messages_arm(const ToolContext& context, const json& args, const CancellationToken&) {
  auto group = MORVANE_TRY(group_id(args));
  return to_result(sub_agent::get_group_chat_messages(context.app, group));
}

} // namespace

void add_tools(commands::tool_executor::ToolTable& table) {
  table.add(raw_tool<&spawn_arm>("sub_agent_spawn"));
  table.add(raw_tool<&list_arm>("sub_agent_list"));
  table.add(raw_tool<&abort_arm>("sub_agent_abort"));
  table.add(raw_tool<&delete_arm>("sub_agent_delete"));
  table.add(raw_tool<&result_arm>("sub_agent_result"));
  table.add(raw_tool<&resume_arm>("sub_agent_resume"));
  table.add(raw_tool<&post_arm>("sub_agent_post_message"));
  table.add(raw_tool<&messages_arm>("sub_agent_get_messages"));
  table.add(raw_tool<&check_arm>("check_sub_agent_status"));
  table.add(raw_tool<&wait_arm>("sub_agent_wait"));
}

} // namespace morvane::subagents
