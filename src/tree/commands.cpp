/*
 * Appends one row per command to a table owned by the caller, tying the name the interface uses to
 * a function and to descriptors of its arguments. The functions are template arguments, so each
 * binding is fixed at compile time. Nothing runs here, and the table is not searched for existing
 * names, so a second call would append every row again.
 */
#include "tree/commands.hpp"
#include "rows/command_dsl.hpp"
#include "tree/chat_export.hpp"
#include "tree/checkpoints.hpp"
#include "tree/command_rows.hpp"
#include "tree/flowchart.hpp"
#include "tree/message_tree_params.hpp"

namespace morvane::tree {

using namespace rows;
using EditMessageParams = commands::message_tree::EditMessageParams;
using SendMessageParams = commands::message_tree::SendMessageParams;
namespace message_tree = commands::message_tree;

// Descriptors are listed in the order of the function's parameters, with AppParam standing for the
// leading AppHandle. Their strings are the argument names in camel case, such as "chatId" for
// chat_id.
void add_commands(std::vector<CommandEntry>& table) {
  table.push_back(command<&commands::chat_export::export_chat_as_json>("export_chat_as_json", AppParam{},
                                                                       Arg<std::string>{"chatId"}));
  table.push_back(command<&commands::chat_export::export_chat_as_markdown>("export_chat_as_markdown", AppParam{},
                                                                           Arg<std::string>{"chatId"}));
  // Both arguments are strings, so the compiler cannot tell them apart by type; their order has to
  // match the declaration.
  table.push_back(command<&message_tree::branch_from_message>(
      "branch_from_message", AppParam{}, Arg<std::string>{"chatId"}, Arg<std::string>{"messageId"}));
  table.push_back(command<&message_tree::delete_message>("delete_message", AppParam{}, Arg<std::string>{"chatId"},
                                                         Arg<std::string>{"messageId"}));
  // Takes one record under "params" instead of separate arguments, as send_message does.
  table.push_back(command<&message_tree::edit_message>("edit_message", AppParam{}, Arg<EditMessageParams>{"params"}));
  table.push_back(command<&commands::checkpoints::get_all_checkpoints>("get_all_checkpoints", AppParam{},
                                                                       Arg<std::string>{"chatId"}));
  table.push_back(command<&commands::flowchart::get_flowchart_layout>("get_flowchart_layout", AppParam{},
                                                                      Arg<std::string>{"chatId"}));
  table.push_back(command<&commands::flowchart::get_message_tree_flowchart>(
      "get_message_tree_flowchart", AppParam{}, Arg<std::string>{"chatId"}, Opt<std::int64_t>{"offset"},
      Opt<std::int64_t>{"limit"}));
  table.push_back(
      command<&message_tree::get_tree_metadata>("get_tree_metadata", AppParam{}, Arg<std::string>{"chatId"}));
  // The address is unambiguous because the variant on a caller's connection lives in the nested
  // direct namespace.
  table.push_back(
      command<&message_tree::get_tree_snapshot>("get_tree_snapshot", AppParam{}, Arg<std::string>{"chatId"}));
  table.push_back(command<&message_tree::restore_message>("restore_message", AppParam{}, Arg<std::string>{"chatId"},
                                                          Arg<std::string>{"messageId"}));
  // The three Opt entries pair with the std::optional parameters of retry_message, so a retry can
  // be asked for with just the two ids.
  table.push_back(command<&message_tree::retry_message>(
      "retry_message", AppParam{}, Arg<std::string>{"chatId"}, Arg<std::string>{"messageId"}, Opt<std::string>{"model"},
      Opt<std::string>{"serviceTier"}, Opt<std::string>{"previousInteractionId"}));
  table.push_back(command<&message_tree::send_message>("send_message", AppParam{}, Arg<SendMessageParams>{"params"}));
  table.push_back(command<&message_tree::switch_sibling>("switch_sibling", AppParam{}, Arg<std::string>{"chatId"},
                                                         Arg<std::string>{"messageId"}));
}

} // namespace morvane::tree
