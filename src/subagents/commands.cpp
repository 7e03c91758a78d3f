#include "rows/command_dsl.hpp"
#include "subagents/command_rows.hpp"

// Sub-agents and group chats are not built yet: their rows read their arguments and answer that they are not
// available.
namespace morvane::subagents {

using namespace rows;

void add_commands(std::vector<CommandEntry>& table) {
  table.push_back(pending("check_sub_agent_status", Mode::async, AppParam{}, Arg<std::string>{"chatId"}));
  table.push_back(pending("get_group_chat_for_chat", Mode::async, AppParam{}, Arg<std::string>{"chatId"}));
  table.push_back(pending("get_group_chat_messages", Mode::async, AppParam{}, Arg<std::string>{"groupId"}));
  table.push_back(pending("get_sub_agents", Mode::async, AppParam{}, Arg<std::string>{"parentChatId"}));
  table.push_back(pending("post_group_message", Mode::async, AppParam{}, Arg<std::string>{"groupId"},
                          Arg<std::string>{"senderChatId"}, Arg<std::string>{"message"}));
  table.push_back(pending("spawn_sub_agent", Mode::async, AppParam{}, Arg<std::string>{"parentChatId"},
                          Arg<nlohmann::json>{"args"}));
  table.push_back(pending("sub_agent_delete", Mode::async, AppParam{}, Arg<std::string>{"childChatId"}));
  table.push_back(pending("sub_agent_result", Mode::async, AppParam{}, Arg<std::string>{"childChatId"}));
}

} // namespace morvane::subagents
