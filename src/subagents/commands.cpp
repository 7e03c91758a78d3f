/*
 * Offers the sub-agent and group-chat operations to the interface as named commands. Each wrapper
 * receives the app handle and its arguments, calls the sub_agent function that does the work and
 * passes a failure on as it came. Records mostly leave as JSON through shown, while the group-chat
 * lookups and chat deletion return their typed results. add_commands ties the wrappers to their
 * command names and argument keys.
 */
#include "rows/command_dsl.hpp"
#include "subagents/command_rows.hpp"
#include "subagents/sub_agent.hpp"
#include "json/write.hpp"

// The interface's commands of sub-agents and group chats, on the same bodies as the tools, and chat deletion.
namespace morvane::subagents {

namespace {

using namespace rows;
namespace sub_agent = commands::sub_agent;
using json = nlohmann::json;

// The operation's record as the interface has always read it: a value tree, keys in ascending order.
template <class T> Result<json> shown(Result<T> record) {
  // A failed record returns here before any conversion. The outer json gives the key order, as
  // nlohmann::json keeps an object's keys sorted.
  return json(morvane::json::to_json(MORVANE_TRY(std::move(record))));
}

Result<json> check_sub_agent_status(shell::AppHandle app, std::string chat_id) {
  return shown(sub_agent::check_sub_agent_status(app, chat_id));
}
Result<std::optional<sub_agent::GroupChat>> get_group_chat_for_chat(shell::AppHandle app, std::string chat_id) {
  return sub_agent::get_group_chat_for_chat(app, chat_id);
}
Result<std::vector<sub_agent::GroupChatMessage>> get_group_chat_messages(shell::AppHandle app, std::string group_id) {
  return sub_agent::get_group_chat_messages(app, group_id);
}
// Deletes without asking the user, unlike sub_agent_delete below.
Result<void> delete_chat(shell::AppHandle app, std::string id) {
  return sub_agent::delete_chat(app, id);
}
Result<json> get_sub_agents(shell::AppHandle app, std::string parent_chat_id) {
  return shown(sub_agent::get_sub_agents(app, parent_chat_id));
}
Result<json> post_group_message(shell::AppHandle app, std::string group_id, std::string sender_chat_id,
                                std::string message) {
  return shown(sub_agent::post_group_message(app, group_id, sender_chat_id, message));
}
Result<json> spawn_sub_agent(shell::AppHandle app, std::string parent_chat_id, json args) {
  // The arguments arrive as raw JSON and are read first, so malformed ones return an error before
  // anything is spawned.
  auto request = MORVANE_TRY(sub_agent::read_spawn_sub_agent_args(args));
  return shown(sub_agent::spawn_sub_agent(app, parent_chat_id, request));
}
// Waits for the user's answer before deleting. A refusal is not an error: it comes back as a
// record with cancelled set.
Result<json> sub_agent_delete(shell::AppHandle app, std::string child_chat_id) {
  return shown(sub_agent::sub_agent_delete(app, child_chat_id));
}
Result<json> sub_agent_result(shell::AppHandle app, std::string child_chat_id) {
  return shown(sub_agent::sub_agent_result(app, child_chat_id));
}

} // namespace

// Appends to the table and leaves the rows already in it alone.
void add_commands(std::vector<CommandEntry>& table) {
  // Chat deletion lives here: it stops the runs of the chat and of its sub-agents before their rows go.
  table.push_back(command<&delete_chat>("delete_chat", AppParam{}, Arg<std::string>{"id"}));
  table.push_back(command<&check_sub_agent_status>("check_sub_agent_status", AppParam{}, Arg<std::string>{"chatId"}));
  table.push_back(command<&get_group_chat_for_chat>("get_group_chat_for_chat", AppParam{}, Arg<std::string>{"chatId"}));
  table.push_back(
      command<&get_group_chat_messages>("get_group_chat_messages", AppParam{}, Arg<std::string>{"groupId"}));
  table.push_back(command<&get_sub_agents>("get_sub_agents", AppParam{}, Arg<std::string>{"parentChatId"}));
  // The keys stand in the order of the wrapper's parameters. All three are strings, so a swapped
  // pair would not show up as a type error.
  table.push_back(command<&post_group_message>("post_group_message", AppParam{}, Arg<std::string>{"groupId"},
                                               Arg<std::string>{"senderChatId"}, Arg<std::string>{"message"}));
  table.push_back(
      command<&spawn_sub_agent>("spawn_sub_agent", AppParam{}, Arg<std::string>{"parentChatId"}, Arg<json>{"args"}));
  table.push_back(command<&sub_agent_delete>("sub_agent_delete", AppParam{}, Arg<std::string>{"childChatId"}));
  table.push_back(command<&sub_agent_result>("sub_agent_result", AppParam{}, Arg<std::string>{"childChatId"}));
}

} // namespace morvane::subagents
