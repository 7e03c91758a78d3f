#pragma once

// What an answer cost, and that cost frozen in another currency.
//
// A model message records what its provider reported: per-step diagnostics (a billed cost when the provider sends
// one, and each request's token usage), the usage of summarisation steps and the usage of the message as a whole.
// The helpers here turn that record into US dollars, split into input, cache and output, with the per-million-token
// prices of the provider catalog and the service tier of each request. They read the message as the loaders present
// it: promoted columns merged back, the model column under "model" and each step's stored timing put back, since
// the bare `data` column carries none of those.
//
// A cost snapshot holds such a cost converted at an exchange rate, with the rate and the time; it lives in the
// message's stored JSON under "cost_snapshots", one entry per currency code. `backfill_cost_snapshots` adds the
// missing snapshot of one currency to every model message and reports each chat with "backfill_progress";
// `recalculate_cost_snapshot` replaces one message's snapshot. Each snapshot is written in an immediate transaction
// that re-reads the row first, so a save that landed in between is kept and only the snapshot is added to it.
//
// The catalog lives in a folder above this one: its prices reach these functions through `PriceCatalog`.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "storage/sqlite.hpp"
#include "json/record.hpp"

namespace morvane::shell {
class AppHandle;
}

namespace morvane::commands::database {

using ::morvane::database::Connection;

// US dollars per million tokens.
struct ModelPrices {
  double input = 0;
  double output = 0;
  double cached_input = 0;

  friend bool operator==(const ModelPrices&, const ModelPrices&) = default;
};

// What the cost rules read from the provider catalog. Every member must be set.
struct PriceCatalog {
  // The catalog's provider ids, in catalog order.
  std::vector<std::string> provider_ids;
  // The prices of the catalog override stored under exactly `key`; none when there is no such override or it has
  // no pricing.
  std::function<std::optional<ModelPrices>(std::string_view key)> override_prices;
  // True when the catalog provider of exactly this id bills by energy.
  std::function<bool(std::string_view provider_id)> bills_by_energy;
  // The identifier of the half-price service tier in the catalog's tier lists.
  std::string half_price_tier;
};

struct UsageTokens {
  double input = 0;
  double cached = 0;
  double output = 0;
  double thought = 0;

  friend bool operator==(const UsageTokens&, const UsageTokens&) = default;
};

struct TierCost {
  double input = 0;
  double cached = 0;
  double output = 0;

  friend bool operator==(const TierCost&, const TierCost&) = default;
};

// The cost of one message in US dollars. A billed cost (some step carried the provider's own figure) has its
// `source`, the billed total as `input` and `total`, the reported cache savings as `cache` and no `output`.
struct MessageCost {
  std::optional<std::string> source;
  double input = 0;
  double cache = 0;
  double output = 0;
  double total = 0;
  double saved = 0;

  friend bool operator==(const MessageCost&, const MessageCost&) = default;
};

// The answer of `backfill_cost_snapshots`.
struct BackfillResult {
  std::uint64_t total_chats = 0;
  std::uint64_t total_messages = 0;
  std::uint64_t updated = 0;
  std::uint64_t skipped = 0;

  static constexpr std::string_view json_name = "BackfillResult";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("totalChats", &BackfillResult::total_chats),
                      field("totalMessages", &BackfillResult::total_messages),
                      field("updated", &BackfillResult::updated), field("skipped", &BackfillResult::skipped)};
  }
  friend bool operator==(const BackfillResult&, const BackfillResult&) = default;
};

// "backfill_progress": one chat's snapshots written, with the counts so far.
struct BackfillProgress {
  static constexpr std::string_view event_name = "backfill_progress";
  std::uint64_t chat_index = 0;
  std::uint64_t total_chats = 0;
  std::string chat_name;
  std::uint64_t updated = 0;
  std::uint64_t skipped = 0;

  static constexpr std::string_view json_name = "BackfillProgress";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("chatIndex", &BackfillProgress::chat_index),
                      field("totalChats", &BackfillProgress::total_chats),
                      field("chatName", &BackfillProgress::chat_name), field("updated", &BackfillProgress::updated),
                      field("skipped", &BackfillProgress::skipped)};
  }
};

// The answer's own tokens out of a usage record's counts. Providers count reasoning two ways: inside the completion
// count (the total is prompt + completion), or beside it (the total is prompt + completion + reasoning, as xAI
// counts). The figures tell which: the reasoning is taken out of the completion count only when the total does not
// add it separately and the completion count is larger than it (an answer has at least one token of its own).
double answer_tokens(double prompt, double completion, double total, double reasoning);

// The input, cached, output and thought counts of a usage object (zeros for anything else). A chat-completions
// completion count may hold the reasoning: there the output is its `answer_tokens`.
UsageTokens extract_usage_tokens(const nlohmann::json& usage);

// The model of a diagnostics step: the request's "model", the timing's "model", the request's "agent", or "unknown".
std::string extract_message_model(const nlohmann::json& step);

// The model that prices a diagnostics step: the one its stream reported (the timing's "model"), unless the request
// named another (the request's "model", the timing's "requestModel", else `run_model`, the message's model) and
// the catalog does not price the reported id or it is the named id with a release date added; then the named one.
// Without a reported id, `extract_message_model`.
std::string step_pricing_model(const PriceCatalog& catalog, const nlohmann::json& step,
                               const std::string* run_model = nullptr);

// The service tier of a diagnostics step: its timing's, else the first tier text among its raw chunks, else the
// half-price tier.
std::string extract_service_tier(const PriceCatalog& catalog, const nlohmann::json& step);

// A model id's prices: the catalog override of the id itself, else of the first provider (in catalog order) pricing
// the id stripped of one provider prefix and of "openai/" or "models/"; free for a "gemma" model; else estimated.
ModelPrices get_model_pricing(const PriceCatalog& catalog, std::string_view model_id);

// The three costs of a request under a tier (1.8 for "priority", 0.5 for the half-price tier, in any letter case).
// Cached tokens are part of the input count; pass output plus thought tokens as `output`.
TierCost calculate_cost_with_tier(const PriceCatalog& catalog, std::string_view model_id, std::string_view tier,
                                  double input, double cached, double output);

// The message's cost; zeros for a value that is not an object.
MessageCost extract_message_cost(const PriceCatalog& catalog, const nlohmann::json& message);

// One sixth for a subscription model ("opencode-go/..."), else none.
std::optional<double> get_subscription_ratio(const nlohmann::json& message);

// The snapshot object of `cost` at `rate` taken at `timestamp` (Unix ms); amounts that are not finite are null.
nlohmann::json build_cost_snapshot(const MessageCost& cost, const nlohmann::json& message, double rate,
                                   std::int64_t timestamp);

// Every live model message with a timestamp (Unix ms) of at least `since`, oldest first, as the loaders present it
// (promoted columns, the model column and each step's timing put back), with its timestamp. Rows whose columns
// cannot be read, or whose data is not a JSON object, are skipped.
Result<void>
for_each_model_message(Connection& connection, std::int64_t since,
                       const std::function<void(std::int64_t timestamp, const nlohmann::json& message)>& visit);

// The cost of every answer of a chat, on every branch and in its trash (each was paid for), priced as the cost
// analytics price them: {"messages": {id: {"input", "cache", "output", "total", "saved", "source"?}}, "total"}.
// Every cost figure the interface shows comes from here, so they agree with each other and with the analytics.
// Rows that cannot be read are left out.
Result<nlohmann::json> chat_message_costs(const PriceCatalog& catalog, std::string chat_id);

namespace direct {

Result<nlohmann::json> chat_message_costs(Connection& connection, const PriceCatalog& catalog,
                                          std::string_view chat_id);

// `app` may be null: then no progress is reported.
Result<BackfillResult> backfill_cost_snapshots(Connection& connection, const shell::AppHandle& app,
                                               const PriceCatalog& catalog, std::string_view currency, double rate);
// `chat_id` is accepted for the interface's sake; the message is found by its id alone.
Result<nlohmann::json> recalculate_cost_snapshot(Connection& connection, const PriceCatalog& catalog,
                                                 std::string_view chat_id, std::string_view message_id,
                                                 std::string_view currency, double rate);

} // namespace direct

Result<BackfillResult> backfill_cost_snapshots(const shell::AppHandle& app, const PriceCatalog& catalog,
                                               std::string currency, double rate);
Result<nlohmann::json> recalculate_cost_snapshot(const shell::AppHandle& app, const PriceCatalog& catalog,
                                                 std::string chat_id, std::string message_id, std::string currency,
                                                 double rate);

} // namespace morvane::commands::database
