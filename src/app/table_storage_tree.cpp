/*
 * Builds the command rows for chat storage and the message tree, each tying a command name and run
 * mode to a C++ function and its named arguments. Functions whose parameters fit a row are bound
 * directly. The others go through small adapters, which supply what a caller cannot send (settings
 * access, a folder lookup, a liveness test, the price catalog) or drop a handle the function does
 * not take. The price catalog is built once and kept; the other helpers are made anew on each
 * call, so the adapters share no further state.
 */
#include "app/command_dsl.hpp"
#include "app/table_parts.hpp"
#include "providers/app_client.hpp"
#include "providers/catalog.hpp"
#include "providers/service_tiers.hpp"
#include "settings/credentials.hpp"
#include "settings/preferences.hpp"
#include "settings/workspace_profiles.hpp"
#include "storage/chat_deletion.hpp"
#include "storage/chat_records.hpp"
#include "storage/chats.hpp"
#include "storage/diagnostics.hpp"
#include "storage/key_value.hpp"
#include "storage/message_cost.hpp"
#include "storage/message_load.hpp"
#include "storage/message_save.hpp"
#include "tree/chat_export.hpp"
#include "tree/checkpoints.hpp"
#include "tree/commands.hpp"
#include "tree/flowchart.hpp"
#include "tree/message_tree_params.hpp"

namespace morvane::app::table {

namespace {

using namespace dsl;
using Chat = commands::database::Chat;
using EditMessageParams = commands::message_tree::EditMessageParams;
using Message = commands::database::Message;
using SendMessageParams = commands::message_tree::SendMessageParams;
namespace db = commands::database;
namespace tree = commands::message_tree;

// The key-value commands reach the preferences file and the credential record of the settings folder.
db::SettingsAccess settings_access(const shell::AppHandle& app) {
  // Built from the app's data folder on each call, so no settings handle is kept between commands.
  user_settings::AppData data{app.data_folder()};
  namespace preferences = user_settings::preferences;
  namespace credentials = user_settings::credentials;
  // Each callback that needs data captures its own copy, because the struct is used after this
  // function has returned and a reference to the local would dangle. is_preference_key captures
  // nothing, as it decides from the key alone. Designated initializers must stay in the order in
  // which SettingsAccess declares its fields, or this stops compiling.
  return db::SettingsAccess{
      .is_preference_key = [](std::string_view key) { return preferences::is_preference_key(key); },
      .get_preference = [data](const std::string& key) -> Result<std::optional<nlohmann::json>> {
        // The return type leaves room for three outcomes: an error, no value, or a JSON value.
        return preferences::get_value(data, key);
      },
      .set_preference = [data](const std::string& key,
                               const nlohmann::json& value) { return preferences::set_value(data, key, value); },
      .load_all_preferences = [data] { return preferences::load_all_json(data); },
      .get_email = [data] { return credentials::get_email(data); },
      .set_email = [data](const std::string& email) { return credentials::set_email(data, email); },
  };
}

// Chat deletion finds the repository of a sub-agent's worktree through the chat's workspace profile.
db::WorkspaceFolderLookup workspace_folders(const shell::AppHandle& app) {
  // The init-capture makes the settings handle once and the lambda owns it, so the lookup stays
  // usable after this function returns. The profile itself is searched for on each call.
  return [data = user_settings::AppData{app.data_folder()}](
             std::int32_t id) -> Result<std::optional<std::filesystem::path>> {
    // The result has two layers: the outer one says whether the search worked, the inner one
    // whether it found a profile with this id.
    auto found = user_settings::workspace_profiles::find_profile(data, id);
    if (!found)
      return tl::unexpected(found.error());
    // A missing profile is an answer and not an error. If id 7 has no profile, the caller gets an
    // empty optional and decides what to do without a folder. This test must follow the one above,
    // since reading the inner layer of a failed result is not allowed.
    if (!*found)
      return std::optional<std::filesystem::path>();
    return std::optional<std::filesystem::path>((*found)->path);
  };
}

// A row can pass only the app handle and the decoded id, so the folder lookup that db::delete_chat
// also takes is made here. app is not moved, because it is read twice in one call and the order in
// which arguments are evaluated is not fixed.
Result<void> delete_chat_row(shell::AppHandle app, std::string id) {
  return db::delete_chat(app, workspace_folders(app), std::move(id));
}
Result<void> set_db_key_row(shell::AppHandle app, std::string key, nlohmann::json value) {
  return db::set_db_key(app, settings_access(app), std::move(key), std::move(value));
}
// Uses the same callbacks as set_db_key_row, so a read and a write of one key meet the same
// is_preference_key test. Keep both on settings_access, or a value could be written to one place
// and looked for in another.
Result<nlohmann::json> get_db_key_row(shell::AppHandle app, std::string key) {
  return db::get_db_key(app, settings_access(app), std::move(key));
}
Result<nlohmann::json> get_all_preferences_row(shell::AppHandle app) {
  return db::get_all_preferences(app, settings_access(app));
}

// A message whose provider request or run is still registered is live: recovery leaves it alone.
Result<std::uint64_t> recover_stuck_messages_row(shell::AppHandle app) {
  // The client state may be absent, hence the try form and the null test in the predicate. The
  // predicate holds its own copy of the handle.
  auto client = app.try_state<providers::AppClient>();
  return db::recover_stuck_messages(app, [client](std::string_view message_id) {
    // Without a client no request or run can be registered, so no message counts as live and all
    // are open to recovery.
    if (!client)
      return false;
    const std::string id(message_id);
    // Either registry is enough: a message found in runs but not in requests is still spared.
    // Testing only one of them would let recovery touch a message that is still being worked on.
    return client->requests->contains(id) || client->runs->contains(id);
  });
}

// Message costs are priced with the built-in provider catalog.
const db::PriceCatalog& catalog_prices() {
  // A function-local static: the first call builds the catalog and later calls return the same
  // object. The language makes threads that arrive together wait for one finished build, which
  // matters because the cost commands are registered as async. Returning a reference is fine for
  // the same reason, as the object lasts until the program shuts down.
  static const db::PriceCatalog prices = [] {
    db::PriceCatalog built;
    // The ids are copied once, at first use, while the two callbacks below query the provider
    // tables each time they are called.
    for (const auto& provider : providers::provider_list())
      built.provider_ids.push_back(provider.id);
    built.override_prices = [](std::string_view key) -> std::optional<db::ModelPrices> {
      const auto* found = providers::registry::get_override(key);
      // An override can exist without pricing and then counts as no override. Returning nullopt,
      // not zeros, lets the caller tell "no override price" from a price of zero.
      if (!found || !found->pricing)
        return std::nullopt;
      // The values go in by position, as input, output and cached input, so their order must agree
      // with the fields of ModelPrices. Swapping two would still compile and give wrong costs.
      return db::ModelPrices{found->pricing->input_per_million, found->pricing->output_per_million,
                             found->pricing->cached_input_per_million};
    };
    built.bills_by_energy = [](std::string_view id) {
      // An unknown id yields a null provider and so false, meaning not billed by energy. The null
      // test has to stay in front of the field read.
      const auto* provider = providers::get_provider(id);
      return provider && provider->energy_billing;
    };
    built.half_price_tier = std::string(providers::kEconomyTier);
    return built;
  }();
  return prices;
}

// Adds only the catalog; currency and rate go on as the caller gave them, with no range check at
// this level.
Result<db::BackfillResult> backfill_cost_snapshots_row(shell::AppHandle app, std::string currency, double rate) {
  return db::backfill_cost_snapshots(app, catalog_prices(), std::move(currency), rate);
}
// chat_id, message_id and currency are all strings, so the compiler would not notice two of them
// swapped. Their order must agree in this signature, in the call below and in the registered
// argument list.
Result<nlohmann::json> recalculate_cost_snapshot_row(shell::AppHandle app, std::string chat_id, std::string message_id,
                                                     std::string currency, double rate) {
  return db::recalculate_cost_snapshot(app, catalog_prices(), std::move(chat_id), std::move(message_id),
                                       std::move(currency), rate);
}
// The handle is unnamed because the lookup needs just the ids and the step. It stays in the
// signature since the row lists AppParam first, and the two must match.
Result<nlohmann::json> get_diagnostic_chunks_row(shell::AppHandle, std::string chat_id, std::string message_id,
                                                 double step) {
  return db::get_diagnostic_chunks(chat_id, message_id, step);
}
Result<nlohmann::json> get_diagnostic_payload_row(shell::AppHandle, std::string chat_id, std::string message_id,
                                                  double step) {
  return db::get_diagnostic_payload(chat_id, message_id, step);
}

} // namespace

// Appends to rows and never clears or reads it, so the caller may already have filled it from
// elsewhere. Within a row, the entries follow the order of the bound function's parameters, with
// the app handle first. The quoted strings are the names callers use, such as chatId for chat_id,
// so changing one breaks callers without breaking the build.
void add_storage_and_tree(std::vector<CommandEntry>& rows) {
  // Chat storage
  rows.push_back(command<&backfill_cost_snapshots_row>("backfill_cost_snapshots", Mode::async, AppParam{},
                                                       Arg<std::string>{"currency"}, Arg<double>{"rate"}));
  // Names no chat, so the request cannot be limited to one. delete_messages_permanent is the
  // narrower form, taking a chat and a list of message ids.
  rows.push_back(command<&db::clear_all_deleted_messages>("clear_all_deleted_messages", Mode::async, AppParam{}));
  rows.push_back(command<&db::clear_chats>("clear_chats", Mode::async, AppParam{}));
  rows.push_back(command<&delete_chat_row>("delete_chat", Mode::async, AppParam{}, Arg<std::string>{"id"}));
  rows.push_back(command<&db::delete_messages_permanent>("delete_messages_permanent", Mode::async, AppParam{},
                                                         Arg<std::string>{"chatId"},
                                                         Arg<std::vector<std::string>>{"messageIds"}));
  rows.push_back(command<&commands::chat_export::export_chat_as_json>("export_chat_as_json", Mode::async, AppParam{},
                                                                      Arg<std::string>{"chatId"}));
  rows.push_back(command<&commands::chat_export::export_chat_as_markdown>("export_chat_as_markdown", Mode::async,
                                                                          AppParam{}, Arg<std::string>{"chatId"}));
  rows.push_back(command<&get_all_preferences_row>("get_all_preferences", Mode::async, AppParam{}));
  rows.push_back(command<&db::get_chat_storage_size>("get_chat_storage_size", Mode::async, AppParam{},
                                                     Arg<std::string>{"chatId"}));
  rows.push_back(command<&db::get_chat_summaries>("get_chat_summaries", Mode::async, AppParam{}));
  rows.push_back(command<&get_db_key_row>("get_db_key", Mode::async, AppParam{}, Arg<std::string>{"key"}));
  rows.push_back(command<&db::get_deleted_messages_lightweight>("get_deleted_messages_lightweight", Mode::async,
                                                                AppParam{}, Arg<std::string>{"chatId"}));
  rows.push_back(command<&get_diagnostic_chunks_row>("get_diagnostic_chunks", Mode::async, AppParam{},
                                                     Arg<std::string>{"chatId"}, Arg<std::string>{"messageId"},
                                                     Arg<double>{"step"}));
  rows.push_back(command<&get_diagnostic_payload_row>("get_diagnostic_payload", Mode::async, AppParam{},
                                                      Arg<std::string>{"chatId"}, Arg<std::string>{"messageId"},
                                                      Arg<double>{"step"}));
  rows.push_back(command<&db::get_exchange_rates>("get_exchange_rates", Mode::async, AppParam{}));
  rows.push_back(command<&db::get_last_used_workspace_id>("get_last_used_workspace_id", Mode::async, AppParam{}));
  rows.push_back(command<&db::get_message_data>("get_message_data", Mode::async, AppParam{}, Arg<std::string>{"chatId"},
                                                Arg<std::string>{"messageId"}));
  rows.push_back(command<&db::get_messages_for_chat>("get_messages_for_chat", Mode::async, AppParam{},
                                                     Arg<std::string>{"chatId"}, Opt<bool>{"includeDeleted"}));
  rows.push_back(command<&db::get_messages_lightweight>("get_messages_lightweight", Mode::async, AppParam{},
                                                        Arg<std::string>{"chatId"}, Opt<bool>{"includeDeleted"}));
  // The single argument chat is decoded twice, once as Chat and once as ChatKeys, because put_chat
  // takes two parameters filled from the same JSON object. Both entries must therefore keep the
  // same name.
  rows.push_back(
      command<&db::put_chat>("put_chat", Mode::async, AppParam{}, Arg<Chat>{"chat"}, Arg<db::ChatKeys>{"chat"}));
  // Unlike put_chat, this row decodes chat only as Chat, so the bound function gets no ChatKeys.
  rows.push_back(command<&db::put_chat_metadata>("put_chat_metadata", Mode::async, AppParam{}, Arg<Chat>{"chat"}));
  rows.push_back(
      command<&db::put_message>("put_message", Mode::async, AppParam{}, Arg<Chat>{"chat"}, Arg<Message>{"message"}));
  rows.push_back(command<&recalculate_cost_snapshot_row>("recalculate_cost_snapshot", Mode::async, AppParam{},
                                                         Arg<std::string>{"chatId"}, Arg<std::string>{"messageId"},
                                                         Arg<std::string>{"currency"}, Arg<double>{"rate"}));
  // Takes no ids from the caller: which messages to spare is decided by the client's own
  // registries.
  rows.push_back(command<&recover_stuck_messages_row>("recover_stuck_messages", Mode::async, AppParam{}));
  rows.push_back(command<&db::restore_messages>("restore_messages", Mode::async, AppParam{}, Arg<std::string>{"chatId"},
                                                Arg<std::vector<std::string>>{"messageIds"}));
  rows.push_back(
      command<&db::save_exchange_rates>("save_exchange_rates", Mode::async, AppParam{}, Arg<nlohmann::json>{"rates"}));
  // value stays raw JSON, so strings, numbers, objects and null can all be sent under a key.
  rows.push_back(command<&set_db_key_row>("set_db_key", Mode::async, AppParam{}, Arg<std::string>{"key"},
                                          Arg<nlohmann::json>{"value"}));
  rows.push_back(command<&db::update_chat_title>("update_chat_title", Mode::async, AppParam{},
                                                 Arg<std::string>{"chatId"}, Arg<std::string>{"title"}));
  // Message tree and checkpoints
  rows.push_back(command<&tree::branch_from_message>("branch_from_message", Mode::async, AppParam{},
                                                     Arg<std::string>{"chatId"}, Arg<std::string>{"messageId"}));
  rows.push_back(command<&tree::delete_message>("delete_message", Mode::async, AppParam{}, Arg<std::string>{"chatId"},
                                                Arg<std::string>{"messageId"}));
  // The whole request travels as one object under params. A new field therefore belongs in
  // EditMessageParams and leaves this row alone; send_message works the same way.
  rows.push_back(
      command<&tree::edit_message>("edit_message", Mode::async, AppParam{}, Arg<EditMessageParams>{"params"}));
  rows.push_back(command<&commands::checkpoints::get_all_checkpoints>("get_all_checkpoints", Mode::async, AppParam{},
                                                                      Arg<std::string>{"chatId"}));
  rows.push_back(command<&commands::flowchart::get_flowchart_layout>("get_flowchart_layout", Mode::async, AppParam{},
                                                                     Arg<std::string>{"chatId"}));
  // offset and limit are signed, so their type admits negative numbers and any limit on them is up
  // to the bound function.
  rows.push_back(command<&commands::flowchart::get_message_tree_flowchart>(
      "get_message_tree_flowchart", Mode::async, AppParam{}, Arg<std::string>{"chatId"}, Opt<std::int64_t>{"offset"},
      Opt<std::int64_t>{"limit"}));
  rows.push_back(
      command<&tree::get_tree_metadata>("get_tree_metadata", Mode::async, AppParam{}, Arg<std::string>{"chatId"}));
  rows.push_back(
      command<&tree::get_tree_snapshot>("get_tree_snapshot", Mode::async, AppParam{}, Arg<std::string>{"chatId"}));
  rows.push_back(command<&tree::restore_message>("restore_message", Mode::async, AppParam{}, Arg<std::string>{"chatId"},
                                                 Arg<std::string>{"messageId"}));
  // Five strings follow the handle, three of them optional, and their types do not tell them
  // apart. The order here must be kept in step with retry_message.
  rows.push_back(command<&tree::retry_message>(
      "retry_message", Mode::async, AppParam{}, Arg<std::string>{"chatId"}, Arg<std::string>{"messageId"},
      Opt<std::string>{"model"}, Opt<std::string>{"serviceTier"}, Opt<std::string>{"previousInteractionId"}));
  rows.push_back(
      command<&tree::send_message>("send_message", Mode::async, AppParam{}, Arg<SendMessageParams>{"params"}));
  rows.push_back(command<&tree::switch_sibling>("switch_sibling", Mode::async, AppParam{}, Arg<std::string>{"chatId"},
                                                Arg<std::string>{"messageId"}));
}

} // namespace morvane::app::table
