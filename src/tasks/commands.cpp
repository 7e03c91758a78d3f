#include "rows/command_dsl.hpp"
#include "tasks/command_rows.hpp"
#include "tasks/queue_records.hpp"

namespace morvane::tasks {

using namespace rows;
using QueueMessageParams = commands::pending_queue::QueueMessageParams;

void add_commands(std::vector<CommandEntry>& table) {
  table.push_back(pending("cleanup_immune_task", Mode::async, AppParam{}, Arg<std::string>{"chatId"}));
  table.push_back(pending("clear_tasks", Mode::async, AppParam{}, Arg<std::string>{"chatId"}));
  table.push_back(pending("clear_tasks_by_status", Mode::async, AppParam{}, Arg<std::string>{"chatId"},
                          Arg<std::string>{"status"}));
  table.push_back(pending("create_task", Mode::async, AppParam{}, Arg<std::string>{"chatId"}, Arg<std::string>{"title"},
                          Opt<std::string>{"description"}, Opt<std::string>{"parentId"}));
  table.push_back(pending("delete_task", Mode::async, AppParam{}, Arg<std::string>{"taskId"}));
  table.push_back(pending("export_tasks_to_markdown", Mode::async, AppParam{}, Arg<std::string>{"chatId"},
                          Opt<std::string>{"workspacePath"}, Opt<bool>{"clearCompleted"}));
  table.push_back(pending("get_tasks", Mode::async, AppParam{}, Arg<std::string>{"chatId"}));
  table.push_back(pending("queue_user_message", Mode::async, AppParam{}, Arg<QueueMessageParams>{"params"}));
  table.push_back(pending("update_task", Mode::async, AppParam{}, Arg<std::string>{"taskId"}, Opt<std::string>{"title"},
                          Opt<std::string>{"description"}));
  table.push_back(pending("update_task_status", Mode::async, AppParam{}, Arg<std::string>{"taskId"},
                          Arg<std::string>{"status"}, Opt<std::string>{"skipReason"}));
}

} // namespace morvane::tasks
