/*
 * Binds the names the interface calls to C++ handlers. add_commands appends one row per command,
 * pairing a handler with descriptors that supply its parameters in order. Functions whose
 * signatures already fit are bound directly; the others go through small wrappers that turn the
 * app handle into a data folder and an event emitter, or add the built-in price catalog. The
 * wrappers keep no state of their own.
 */
#include "providers/api_keys.hpp"
#include "providers/app_client.hpp"
#include "providers/catalog.hpp"
#include "providers/command_rows.hpp"
#include "providers/http_param.hpp"
#include "providers/interactions.hpp"
#include "providers/model_cost.hpp"
#include "providers/model_lists.hpp"
#include "providers/price_catalog.hpp"
#include "providers/provider_commands.hpp"
#include "providers/proxy_request.hpp"
#include "providers/service_tiers.hpp"
#include "rows/command_dsl.hpp"
#include "storage/message_cost.hpp"
#include "storage/message_save.hpp"

// The rows of the provider catalog and model access, and the rows of chat storage that need the catalog's prices
// or the running requests. `abort_request` also stops tool calls: src/tools adds it.
namespace morvane::providers {

namespace {

using namespace rows;
namespace db = ::morvane::commands::database;
namespace interactions = ::morvane::commands::interactions;
using AppData = user_settings::AppData;

using Http = HttpParam;
using Text = std::string;
using ProxyRequest = interactions::ProxyRequest;
using OptText = std::optional<std::string>;

// Events go to every window, as the shell's emit does.
api_keys::EmitEvent emitter(const shell::AppHandle& app) {
  // The handle is captured by value because the emitter is copied onward, for example into the
  // task that runs a proxied request, and must not depend on this function's parameter.
  return [app](std::string_view event, const nlohmann::json& payload) { app.emit(event, payload); };
}

Result<void> set_provider_api_key(shell::AppHandle app, Text provider_id, Text key) {
  return api_keys::set_provider_api_key(AppData{app.data_folder()}, emitter(app), provider_id, key);
}

Result<CostBreakdown> get_model_cost(shell::AppHandle, Text model_id, double prompt_tokens, double candidate_tokens,
                                     std::optional<double> cached_tokens, OptText tier) {
  return commands::get_model_cost(model_id, prompt_tokens, candidate_tokens, cached_tokens, std::move(tier));
}

Result<std::vector<ModelInfo>> get_all_models(const AppData& data) {
  return commands::get_all_models(data);
}

Result<void> proxy_request(shell::AppHandle app, CallingWindow, ProxyRequest req, shell::Channel on_event,
                           std::shared_ptr<AppClient> client) {
  // Each piece of text travels as one JSON string, including the {"error": ...} objects, which
  // arrive as text the receiver has to parse itself. The result of the send matters: a false one
  // while body text is arriving ends the stream loop. The channel is captured by copy since the
  // task keeps its own copy of this function.
  interactions::SendText send = [on_event](const std::string& text) { return on_event.send(nlohmann::json(text)); };
  // Blocks until the proxy task has finished. A malformed body or a refused destination comes back
  // as this command's error before anything is sent; once the task runs, failures such as an HTTP
  // 404 go through the channel and the command itself still succeeds.
  return interactions::proxy_request(AppData{app.data_folder()}, *client, emitter(app), send, std::move(req));
}

// Message costs are priced with the built-in provider catalog.
const db::PriceCatalog& catalog_prices() {
  return price_catalog();
}

// Backfill, recalculation and the chat's cost listing all take their prices from catalog_prices(),
// so a change of price source belongs there and not in one handler.
Result<db::BackfillResult> backfill_cost_snapshots(shell::AppHandle app, Text currency, double rate) {
  return db::backfill_cost_snapshots(app, catalog_prices(), std::move(currency), rate);
}
Result<nlohmann::json> recalculate_cost_snapshot(shell::AppHandle app, Text chat_id, Text message_id, Text currency,
                                                 double rate) {
  return db::recalculate_cost_snapshot(app, catalog_prices(), std::move(chat_id), std::move(message_id),
                                       std::move(currency), rate);
}

Result<nlohmann::json> get_chat_costs(shell::AppHandle, Text chat_id) {
  return db::chat_message_costs(catalog_prices(), std::move(chat_id));
}

// Stuck answers are recovered once, when the program takes the data folder (app/setup.cpp): every answer still
// "processing" now is one of this program's own, perhaps sent and not yet started, and a page that loads must not
// end it. The call changes nothing and answers how many it changed.
Result<std::uint64_t> recover_stuck_messages(shell::AppHandle) {
  return 0;
}

} // namespace

// Rows are appended and whatever the table already holds stays. Within a row the descriptors must
// follow the handler's parameter order, and the quoted names are the keys the interface uses, so
// renaming one breaks its callers.
void add_commands(std::vector<CommandEntry>& table) {
  // Provider catalog and model access
  table.push_back(command<&interactions::cancel_interaction>("cancel_interaction", DataFolder<AppData>{},
                                                             Http{"appClient"}, Arg<std::string>{"interactionId"},
                                                             Uncancelled{}));
  table.push_back(command<&get_all_models>("get_all_models", DataFolder<AppData>{}));
  // Uncancelled fills the handler's trailing cancellation token, which has no counterpart among
  // the interface's arguments.
  table.push_back(command<&interactions::get_interaction_status>("get_interaction_status", DataFolder<AppData>{},
                                                                 Http{"appClient"}, Arg<std::string>{"interactionId"},
                                                                 Uncancelled{}));
  // The Opt descriptors line up with the std::optional parameters. The two token counts are both
  // doubles, so their types would not reveal a swap.
  table.push_back(command<&get_model_cost>("get_model_cost", AppParam{}, Arg<std::string>{"modelId"},
                                           Arg<double>{"promptTokens"}, Arg<double>{"candidateTokens"},
                                           Opt<double>{"cachedTokens"}, Opt<std::string>{"tier"}));
  table.push_back(
      command<&commands::get_models>("get_models", DataFolder<AppData>{}, Arg<std::string>{"provider"}, Uncancelled{}));
  table.push_back(command<&api_keys::get_provider_api_key>("get_provider_api_key", DataFolder<AppData>{},
                                                           Arg<std::string>{"providerId"}));
  table.push_back(command<&commands::get_providers>("get_providers", DataFolder<AppData>{}));
  // Takes the whole AppClient and not just its HTTP handle, because the proxy also registers the
  // request in the client's abort handles under its message id.
  table.push_back(command<&proxy_request>("proxy_request", AppParam{}, WindowParam{}, Arg<ProxyRequest>{"req"},
                                          ChannelParam{"onEvent"}, State<AppClient>{"appClient"}));
  // Needs the app itself where reading a key needs just the data folder, since the wrapper builds
  // an emitter from it.
  table.push_back(command<&set_provider_api_key>("set_provider_api_key", AppParam{}, Arg<std::string>{"providerId"},
                                                 Arg<std::string>{"key"}));
  // Chat storage
  table.push_back(command<&backfill_cost_snapshots>("backfill_cost_snapshots", AppParam{}, Arg<std::string>{"currency"},
                                                    Arg<double>{"rate"}));
  // Chat id, message id and currency are all strings, so keep their order in step with the handler
  // by hand.
  table.push_back(command<&recalculate_cost_snapshot>("recalculate_cost_snapshot", AppParam{},
                                                      Arg<std::string>{"chatId"}, Arg<std::string>{"messageId"},
                                                      Arg<std::string>{"currency"}, Arg<double>{"rate"}));
  // AppParam fills the leading app handle in the signature, though this handler does not read it.
  table.push_back(command<&get_chat_costs>("get_chat_costs", AppParam{}, Arg<std::string>{"chatId"}));
  table.push_back(command<&recover_stuck_messages>("recover_stuck_messages", AppParam{}));
}

} // namespace morvane::providers
