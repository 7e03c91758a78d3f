#include "rows/command_dsl.hpp"
#include "storage/chat_deletion.hpp"
#include "storage/chat_records.hpp"
#include "storage/chats.hpp"
#include "storage/command_rows.hpp"
#include "storage/diagnostics.hpp"
#include "storage/key_value.hpp"
#include "storage/message_cost.hpp"
#include "storage/message_load.hpp"
#include "storage/message_save.hpp"
#include "json/parse.hpp"

// The rows of chat storage that need nothing of the folders above. The key-value rows (they route preferences to
// the settings folder) and deletion (it finds worktrees through workspace profiles) are added by src/settings; the
// cost snapshots (priced from the provider catalog) and stuck-message recovery by src/providers.
namespace morvane::storage {

namespace {

using namespace rows;
using Chat = commands::database::Chat;
using Message = commands::database::Message;
namespace db = commands::database;

Result<nlohmann::json> get_diagnostic_chunks(shell::AppHandle, std::string chat_id, std::string message_id,
                                             double step) {
  return db::get_diagnostic_chunks(chat_id, message_id, step);
}
Result<nlohmann::json> get_diagnostic_payload(shell::AppHandle, std::string chat_id, std::string message_id,
                                              double step) {
  return db::get_diagnostic_payload(chat_id, message_id, step);
}

// The `chat` argument of put_chat. Arguments that came as text stay text: the save reads the chat's messages one at
// a time as it writes them, so a whole chat is never held as values beside its text. Arguments that came as a tree
// are read as a `Chat`, taken out of the tree, and with which lists they name: the record's own reading of
// `messages` would copy the whole message list a second time. Described as those two reads.
struct ChatArgument {
  shell::PayloadText text; // the call's arguments, placed on the chat's own text
  std::string invalid;     // the call's failure text for the argument, before the reader's own
  std::optional<Chat> record;
  db::ChatKeys keys;
};

struct ChatToSave {
  std::string_view key;
  using value_type = ChatArgument;
  void describe(std::vector<ParamInfo>& out) const {
    Arg<Chat>{key}.describe(out);
    Arg<db::ChatKeys>{key}.describe(out);
  }
  Result<value_type> read(const shell::Invocation& call) const {
    ChatArgument argument;
    argument.invalid = invalid_args(call, key, "").message;
    if (auto text = call.take_payload_text()) {
      // The last of a repeated key, as a tree keeps it.
      const std::string_view args = text->value();
      std::optional<std::string_view> found;
      if (auto entries = morvane::json::object_entries(args))
        for (const auto& [name, value] : *entries)
          if (name == key)
            found = value;
      if (!found)
        return tl::unexpected(invalid_args(call, key, missing_key(call, key)));
      text->offset = static_cast<std::size_t>(found->data() - text->text.data());
      text->size = found->size();
      argument.text = std::move(*text);
      return argument;
    }
    argument.record = MORVANE_TRY(Taken<Chat>{key}.read(call));
    // Its lists are still there, holding nulls.
    if (const nlohmann::json* chat = find_key(call, key); chat && chat->is_object()) {
      auto messages = chat->find("messages");
      if (messages != chat->end() && !messages->is_null())
        argument.keys.messages.emplace(); // named; the list itself is the Chat's
    }
    return argument;
  }
};

Result<void> put_chat(shell::AppHandle app, ChatArgument chat) {
  if (chat.record)
    return db::put_chat(app, std::move(*chat.record), std::move(chat.keys));
  return db::put_chat_text(app, chat.text.value(),
                           [&](const std::string& detail) { return Error(chat.invalid + detail); });
}

} // namespace

void add_commands(std::vector<CommandEntry>& table) {
  table.push_back(command<&db::clear_all_deleted_messages>("clear_all_deleted_messages", AppParam{}));
  table.push_back(command<&db::clear_chats>("clear_chats", AppParam{}));
  table.push_back(command<&db::delete_messages_permanent>("delete_messages_permanent", AppParam{},
                                                          Arg<std::string>{"chatId"},
                                                          Arg<std::vector<std::string>>{"messageIds"}));
  table.push_back(command<&db::get_chat_storage_size>("get_chat_storage_size", AppParam{}, Arg<std::string>{"chatId"}));
  table.push_back(command<&db::get_chat_summaries>("get_chat_summaries", AppParam{}));
  table.push_back(command<&db::get_deleted_messages_lightweight>("get_deleted_messages_lightweight", AppParam{},
                                                                 Arg<std::string>{"chatId"}));
  table.push_back(command<&get_diagnostic_chunks>("get_diagnostic_chunks", AppParam{}, Arg<std::string>{"chatId"},
                                                  Arg<std::string>{"messageId"}, Arg<double>{"step"}));
  table.push_back(command<&get_diagnostic_payload>("get_diagnostic_payload", AppParam{}, Arg<std::string>{"chatId"},
                                                   Arg<std::string>{"messageId"}, Arg<double>{"step"}));
  table.push_back(command<&db::get_exchange_rates>("get_exchange_rates", AppParam{}));
  table.push_back(command<&db::get_last_used_workspace_id>("get_last_used_workspace_id", AppParam{}));
  table.push_back(command<&db::get_message_data>("get_message_data", AppParam{}, Arg<std::string>{"chatId"},
                                                 Arg<std::string>{"messageId"}));
  table.push_back(command<&db::get_messages_for_chat>("get_messages_for_chat", AppParam{}, Arg<std::string>{"chatId"},
                                                      Opt<bool>{"includeDeleted"}));
  table.push_back(command<&db::get_messages_lightweight>("get_messages_lightweight", AppParam{},
                                                         Arg<std::string>{"chatId"}, Opt<bool>{"includeDeleted"}));
  table.push_back(command<&put_chat>("put_chat", AppParam{}, ChatToSave{"chat"}));
  table.push_back(command<&db::put_chat_metadata>("put_chat_metadata", AppParam{}, Arg<Chat>{"chat"}));
  table.push_back(command<&db::put_message>("put_message", AppParam{}, Arg<Chat>{"chat"}, Arg<Message>{"message"}));
  table.push_back(command<&db::add_answer_additions>("add_answer_additions", AppParam{}, Arg<std::string>{"chatId"},
                                                     Arg<std::string>{"messageId"},
                                                     Arg<db::AnswerAdditions>{"additions"}));
  table.push_back(command<&db::restore_messages>("restore_messages", AppParam{}, Arg<std::string>{"chatId"},
                                                 Arg<std::vector<std::string>>{"messageIds"}));
  table.push_back(command<&db::search_chats>("search_chats", AppParam{}, Arg<std::string>{"query"}));
  table.push_back(command<&db::search_chat_snippets>("search_chat_snippets", AppParam{}, Arg<std::string>{"query"}));
  table.push_back(command<&db::save_exchange_rates>("save_exchange_rates", AppParam{}, Arg<nlohmann::json>{"rates"}));
  table.push_back(command<&db::update_chat_title>("update_chat_title", AppParam{}, Arg<std::string>{"chatId"},
                                                  Arg<std::string>{"title"}));
}

} // namespace morvane::storage
