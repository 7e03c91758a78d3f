#include "app/command_dsl.hpp"
#include "app/table_parts.hpp"
#include "storage/chat_records.hpp"
#include "tree/message_tree_params.hpp"

namespace morvane::app::table {

namespace {

using namespace dsl;
using Chat = commands::database::Chat;
using EditMessageParams = commands::message_tree::EditMessageParams;
using Message = commands::database::Message;
using SendMessageParams = commands::message_tree::SendMessageParams;

} // namespace

void add_storage_and_tree(std::vector<CommandEntry>& rows) {
  // Chat storage
  rows.push_back(
      pending("backfill_cost_snapshots", Mode::async, AppParam{}, Arg<std::string>{"currency"}, Arg<double>{"rate"}));
  rows.push_back(pending("clear_all_deleted_messages", Mode::async, AppParam{}));
  rows.push_back(pending("clear_chats", Mode::async, AppParam{}));
  rows.push_back(pending("delete_chat", Mode::async, AppParam{}, Arg<std::string>{"id"}));
  rows.push_back(pending("delete_messages_permanent", Mode::async, AppParam{}, Arg<std::string>{"chatId"},
                         Arg<std::vector<std::string>>{"messageIds"}));
  rows.push_back(pending("export_chat_as_json", Mode::async, AppParam{}, Arg<std::string>{"chatId"}));
  rows.push_back(pending("export_chat_as_markdown", Mode::async, AppParam{}, Arg<std::string>{"chatId"}));
  rows.push_back(pending("get_all_preferences", Mode::async, AppParam{}));
  rows.push_back(pending("get_chat_storage_size", Mode::async, AppParam{}, Arg<std::string>{"chatId"}));
  rows.push_back(pending("get_chat_summaries", Mode::async, AppParam{}));
  rows.push_back(pending("get_db_key", Mode::async, AppParam{}, Arg<std::string>{"key"}));
  rows.push_back(pending("get_deleted_messages_lightweight", Mode::async, AppParam{}, Arg<std::string>{"chatId"}));
  rows.push_back(pending("get_diagnostic_chunks", Mode::async, AppParam{}, Arg<std::string>{"chatId"},
                         Arg<std::string>{"messageId"}, Arg<double>{"step"}));
  rows.push_back(pending("get_diagnostic_payload", Mode::async, AppParam{}, Arg<std::string>{"chatId"},
                         Arg<std::string>{"messageId"}, Arg<double>{"step"}));
  rows.push_back(pending("get_exchange_rates", Mode::async, AppParam{}));
  rows.push_back(pending("get_last_used_workspace_id", Mode::async, AppParam{}));
  rows.push_back(
      pending("get_message_data", Mode::async, AppParam{}, Arg<std::string>{"chatId"}, Arg<std::string>{"messageId"}));
  rows.push_back(pending("get_messages_for_chat", Mode::async, AppParam{}, Arg<std::string>{"chatId"},
                         Opt<bool>{"includeDeleted"}));
  rows.push_back(pending("get_messages_lightweight", Mode::async, AppParam{}, Arg<std::string>{"chatId"},
                         Opt<bool>{"includeDeleted"}));
  rows.push_back(pending("put_chat", Mode::async, AppParam{}, Arg<Chat>{"chat"}));
  rows.push_back(pending("put_chat_metadata", Mode::async, AppParam{}, Arg<Chat>{"chat"}));
  rows.push_back(pending("put_message", Mode::async, AppParam{}, Arg<Chat>{"chat"}, Arg<Message>{"message"}));
  rows.push_back(pending("recalculate_cost_snapshot", Mode::async, AppParam{}, Arg<std::string>{"chatId"},
                         Arg<std::string>{"messageId"}, Arg<std::string>{"currency"}, Arg<double>{"rate"}));
  rows.push_back(pending("recover_stuck_messages", Mode::async, AppParam{}));
  rows.push_back(pending("restore_messages", Mode::async, AppParam{}, Arg<std::string>{"chatId"},
                         Arg<std::vector<std::string>>{"messageIds"}));
  rows.push_back(pending("save_exchange_rates", Mode::async, AppParam{}, Arg<nlohmann::json>{"rates"}));
  rows.push_back(pending("set_db_key", Mode::async, AppParam{}, Arg<std::string>{"key"}, Arg<nlohmann::json>{"value"}));
  rows.push_back(
      pending("update_chat_title", Mode::async, AppParam{}, Arg<std::string>{"chatId"}, Arg<std::string>{"title"}));
  // Message tree and checkpoints
  rows.push_back(pending("branch_from_message", Mode::async, AppParam{}, Arg<std::string>{"chatId"},
                         Arg<std::string>{"messageId"}));
  rows.push_back(
      pending("delete_message", Mode::async, AppParam{}, Arg<std::string>{"chatId"}, Arg<std::string>{"messageId"}));
  rows.push_back(pending("edit_message", Mode::async, AppParam{}, Arg<EditMessageParams>{"params"}));
  rows.push_back(pending("get_all_checkpoints", Mode::async, AppParam{}, Arg<std::string>{"chatId"}));
  rows.push_back(pending("get_flowchart_layout", Mode::async, AppParam{}, Arg<std::string>{"chatId"}));
  rows.push_back(pending("get_message_tree_flowchart", Mode::async, AppParam{}, Arg<std::string>{"chatId"},
                         Opt<std::int64_t>{"offset"}, Opt<std::int64_t>{"limit"}));
  rows.push_back(pending("get_tree_metadata", Mode::async, AppParam{}, Arg<std::string>{"chatId"}));
  rows.push_back(pending("get_tree_snapshot", Mode::async, AppParam{}, Arg<std::string>{"chatId"}));
  rows.push_back(
      pending("restore_message", Mode::async, AppParam{}, Arg<std::string>{"chatId"}, Arg<std::string>{"messageId"}));
  rows.push_back(pending("retry_message", Mode::async, AppParam{}, Arg<std::string>{"chatId"},
                         Arg<std::string>{"messageId"}, Opt<std::string>{"model"}, Opt<std::string>{"serviceTier"},
                         Opt<std::string>{"previousInteractionId"}));
  rows.push_back(pending("send_message", Mode::async, AppParam{}, Arg<SendMessageParams>{"params"}));
  rows.push_back(
      pending("switch_sibling", Mode::async, AppParam{}, Arg<std::string>{"chatId"}, Arg<std::string>{"messageId"}));
}

} // namespace morvane::app::table
