/*
 * Prices stored model messages in US dollars and freezes those prices as snapshots in other
 * currencies. A row is loaded in two forms: the parsed data column, which is the only form written
 * back, and the enriched message, which is the only form priced. Pricing goes step by step through
 * the diagnostics, finds token counts, model and tier for each step, and prefers an amount the
 * provider billed over the estimate. Reports visit many rows and write nothing, while snapshot
 * writers re-read one row inside an immediate transaction, add one currency entry and commit.
 */
#include "storage/message_cost.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "core/time.hpp"
#include "shell/app_handle.hpp"
#include "shell/event_text.hpp"
#include "storage/diagnostics.hpp"
#include "storage/json_values.hpp"
#include "storage/message_form.hpp"
#include "storage/pooled.hpp"
#include "json/numbers.hpp"
#include "json/write.hpp"

namespace morvane::commands::database {

using json = nlohmann::json;
using ::morvane::database::ColumnType;
using ::morvane::database::Transaction;
using ::morvane::database::TransactionKind;
using ::morvane::database::detail::compact;
using ::morvane::database::detail::find_key;
using ::morvane::database::detail::with_pooled_connection;

namespace {

// Dollars per million tokens, used when the catalog has no price for a model and the model is not
// a free one.
constexpr double kEstimatedInput = 0.35;
constexpr double kEstimatedOutput = 1.38;
constexpr double kPriorityFactor = 1.8;
constexpr double kHalfPriceFactor = 0.5;
constexpr double kSubscriptionRatio = 1.0 / 6.0;
// Compared with the start of the model text exactly as stored, so letter case and the trailing
// slash both matter.
constexpr std::string_view kSubscriptionPrefix = "opencode-go/";
constexpr std::string_view kBilledSuffix = "_billed";
// Stands in for the source when billed steps disagree about it or one of them names none. It ends
// in the billed suffix too, so it passes through the same energy lookup as a real source.
constexpr const char* kMixedSource = "sse_comment_billed";
constexpr const char* kNotAnObject = "Message data is not a valid JSON object";

// The first of `keys` under which `value` holds a number; a key with one dot names a number one object deeper.
// 0 when none does.
double number_or_zero(const json* value) {
  return value && value->is_number() ? value->get<double>() : 0.0;
}

// A value of another type counts as absent, so callers test only for null. The pointer refers into
// `object` and is valid only while that object lives unchanged.
const json* object_key(const json& object, const char* key) {
  const json* value = find_key(object, key);
  return value && value->is_object() ? value : nullptr;
}

const std::string* text_key(const json& object, const char* key) {
  const json* value = find_key(object, key);
  return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// The first of the two tier keys that the object holds, whatever its value.
const json* first_present_tier(const json& object) {
  // Presence decides, not type: a "service_tier" that is not a text still hides "serviceTier".
  // Callers check for a text themselves and move on to their next source.
  if (const json* tier = find_key(object, "service_tier"))
    return tier;
  return find_key(object, "serviceTier");
}

// A chunk's own record: its "interaction" when it carries one.
const json& chunk_target(const json& chunk) {
  // The "interaction" value may be of any type, so callers check that the target is an object
  // before they look for keys in it.
  if (const json* interaction = find_key(chunk, "interaction"))
    return *interaction;
  return chunk;
}

double tier_factor(const PriceCatalog& catalog, std::string_view tier) {
  // Both sides of the half-price comparison are lowered, so the catalog's spelling of the tier
  // need not match the message's. A tier that matches neither name is charged at the plain price.
  std::string lowered = ascii_lowercase(tier);
  if (lowered == "priority")
    return kPriorityFactor;
  if (lowered == ascii_lowercase(catalog.half_price_tier))
    return kHalfPriceFactor;
  return 1.0;
}

// The message's own model text: "model" as a text, or the first element of an array when that is a text.
const std::string* message_model(const json& message) {
  const json* model = find_key(message, "model");
  if (!model)
    return nullptr;
  if (model->is_string())
    return &model->get_ref<const std::string&>();
  // Only the first element counts, and the emptiness test must come before front(), which is
  // undefined on an empty array.
  if (model->is_array() && !model->empty() && model->front().is_string())
    return &model->front().get_ref<const std::string&>();
  return nullptr;
}

TierCost usage_cost(const PriceCatalog& catalog, std::string_view model, std::string_view tier, const json& usage) {
  UsageTokens tokens = extract_usage_tokens(usage);
  // Thought tokens are charged at the output price. They can be added here without counting twice
  // because extract_usage_tokens has already taken them out of a completion count that included
  // them.
  return calculate_cost_with_tier(catalog, model, tier, tokens.input, tokens.cached, tokens.output + tokens.thought);
}

// The token estimate of one diagnostics step, by the first rule that applies to it.
TierCost step_estimate(const PriceCatalog& catalog, const json& step, const std::string* run_model) {
  // The order matters, since the first usage found ends the search: the timing's own record, then
  // the raw chunks, then the summariser's counts. A timing usage that is not an object still ends
  // it, with zero tokens and so zero cost.
  if (const json* timing = object_key(step, "timing")) {
    if (const json* usage = find_key(*timing, "usage"))
      return usage_cost(catalog, step_pricing_model(catalog, step, run_model), extract_service_tier(catalog, step),
                        *usage);
  }
  if (const json* chunks = find_key(step, "rawChunks"); chunks && chunks->is_array()) {
    // Only the first chunk with a usage is priced; later ones are not added to it.
    for (const auto& chunk : *chunks) {
      const json& target = chunk_target(chunk);
      if (const json* usage = target.is_object() ? find_key(target, "usage") : nullptr)
        return usage_cost(catalog, step_pricing_model(catalog, step, run_model), extract_service_tier(catalog, step),
                          *usage);
    }
  }
  if (const json* summary = object_key(step, "summarizationData")) {
    if (const json* usage = find_key(*summary, "summarizerUsage")) {
      // Summariser usage is charged at the plain price, with no tier factor and no cached share.
      // For example, 200,000 prompt tokens at 0.35 per million cost 0.07.
      double prompt = number_or_zero(find_key(*usage, "promptTokens"));
      double completion = number_or_zero(find_key(*usage, "completionTokens"));
      ModelPrices prices = get_model_pricing(catalog, step_pricing_model(catalog, step, run_model));
      // TierCost is ordered input, cached, output, while ModelPrices is ordered input, output,
      // cached input. Keep the two apart when editing these brace lists.
      return {prompt / 1'000'000.0 * prices.input, 0.0, completion / 1'000'000.0 * prices.output};
    }
  }
  return {};
}

// A model id without one catalog provider's prefix and then without "openai/" or "models/".
std::string_view bare_model_id(const PriceCatalog& catalog, std::string_view model_id) {
  std::string_view bare = model_id;
  for (const auto& provider : catalog.provider_ids) {
    // The slash test keeps a provider id from matching the beginning of a longer one: "ac" does
    // not strip "acme/m1". The size test comes first so that the index stays in range.
    if (bare.size() > provider.size() && bare.starts_with(provider) && bare[provider.size()] == '/') {
      bare.remove_prefix(provider.size() + 1);
      break;
    }
  }
  // Runs after the provider prefix is gone, so with a provider "acme" the id "acme/openai/m1"
  // becomes "m1". At most one of these two prefixes is removed.
  for (std::string_view prefix : {"openai/", "models/"}) {
    if (bare.starts_with(prefix)) {
      bare.remove_prefix(prefix.size());
      break;
    }
  }
  return bare;
}

// The catalog's prices of a model id: the override of the id itself, else of the first provider (in catalog order)
// that prices the bare id; nothing when the catalog does not price it.
std::optional<ModelPrices> catalog_prices(const PriceCatalog& catalog, std::string_view model_id) {
  // The full id goes first, so a price set for exactly this id wins over the same bare model under
  // an earlier provider.
  if (auto prices = catalog.override_prices(model_id))
    return prices;
  const std::string_view bare = bare_model_id(catalog, model_id);
  for (const auto& provider : catalog.provider_ids) {
    if (auto prices = catalog.override_prices(fmt::format("{}/{}", provider, bare)))
      return prices;
  }
  return std::nullopt;
}

bool all_digits(std::string_view text) {
  // True for an empty text as well; callers pass slices of fixed length.
  return std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// Whether `reported` is `requested` (or its bare name) with a release date added: "-20261201" or "-2026-12-01".
bool is_dated_form_of(std::string_view reported, std::string_view requested) {
  std::string_view base;
  // The compact form needs a dash and eight digits at the end, and a size above 9 so that some
  // name is left. A dashed date fails here because the ninth character from the end is a digit,
  // and it goes on to the next branch. There the size is tested before date[4] and date[7] are
  // read, since `date` is empty for short ids.
  if (reported.size() > 9 && reported[reported.size() - 9] == '-' && all_digits(reported.substr(reported.size() - 8)))
    base = reported.substr(0, reported.size() - 9);
  else if (const std::string_view date = reported.size() > 11 ? reported.substr(reported.size() - 10) : "";
           reported.size() > 11 && reported[reported.size() - 11] == '-' && date[4] == '-' && date[7] == '-' &&
           all_digits(date.substr(0, 4)) && all_digits(date.substr(5, 2)) && all_digits(date.substr(8, 2)))
    base = reported.substr(0, reported.size() - 11);
  else
    return false;
  // The character before the shared ending must be a slash, so "xm1" does not match "m1" but
  // "acme/m1" does.
  const auto ends_with_name = [](std::string_view id, std::string_view name) {
    return id == name || (id.size() > name.size() && id.ends_with(name) && id[id.size() - name.size() - 1] == '/');
  };
  // Tested both ways because either side may carry the provider prefix. Reported
  // "acme/m1-20261201" has the base "acme/m1", which matches a requested "m1" through the second
  // test.
  return ends_with_name(requested, base) || ends_with_name(base, requested);
}

std::string message_tier(const PriceCatalog& catalog, const json& message) {
  // Here "serviceTier" is tried first, the reverse of the order used for steps and chunks.
  const json* tier = find_key(message, "serviceTier");
  if (!tier)
    tier = find_key(message, "service_tier");
  if (tier && tier->is_string())
    return tier->get<std::string>();
  // Without a tier text the message is priced at the half-price tier, the same default that steps
  // have.
  return catalog.half_price_tier;
}

json finite_or_null(double value) {
  // JSON has no notation for NaN or infinity, so such amounts become null already in the value
  // that is returned, not only in the stored text.
  return std::isfinite(value) ? json(value) : json(nullptr);
}

bool has_snapshot(const json& stored, std::string_view currency) {
  const json* snapshots = find_key(stored, "cost_snapshots");
  // Only the key is tested, so an entry of whatever content counts as an existing snapshot.
  return snapshots && snapshots->is_object() && snapshots->contains(currency);
}

// A message row read for pricing: the stored JSON as it is (what gets written back) and the message as the
// loaders present it (what gets priced).
struct CostRow {
  // Writing `presented` back instead would copy column values and timings into the data column.
  json stored;
  json presented;
};

// Recalculation tells a missing row apart from bad data in its error; the back-fill treats every
// state but Ready as skipped.
enum class RowState { Missing, Unreadable, NotObject, Ready };

struct LoadedRow {
  RowState state = RowState::Missing;
  CostRow row;
};

// The message as the loaders present it, from a row whose columns start with data, model, chat_id and the promoted
// columns; `stored` is the parsed data column.
json present_row(Connection& connection, Statement& statement, const json& stored, std::string_view message_id) {
  // A copy, so that `stored` keeps exactly what the data column held.
  json presented = stored;
  // A promoted column of an unexpected kind only costs the message that value, as a light load would.
  if (auto promoted = read_promoted(statement, 3))
    merge_promoted(presented, std::move(*promoted));
  // The column replaces any "model" inside the JSON, and this model is the one the pricing rules
  // later see as the message's own.
  if (statement.column_type(1) == ColumnType::Text)
    presented["model"] = statement.text(1);
  std::string chat_id = statement.column_type(2) == ColumnType::Text ? statement.text(2) : std::string();
  read_diagnostic_timings(connection, chat_id, message_id, presented);
  return presented;
}

Result<LoadedRow> load_cost_row(Connection& connection, std::string_view message_id) {
  auto query = MORVANE_TRY(connection.first_row_cached(
      fmt::format("SELECT data, model, chat_id, {} FROM messages WHERE id = ?1", kPromotedColumns), message_id));
  LoadedRow loaded;
  // The default state is already Missing, so nothing has to be set for an absent row.
  if (!query.found)
    return loaded;
  if (query.statement.column_type(0) != ColumnType::Text) {
    loaded.state = RowState::Unreadable;
    return loaded;
  }
  // With exceptions turned off, malformed text gives a discarded value. That value is not an
  // object, so broken JSON ends up in the same state as a valid array or number.
  json stored = json::parse(query.statement.text_view(0), nullptr, false);
  if (!stored.is_object()) {
    loaded.state = RowState::NotObject;
    return loaded;
  }
  json presented = present_row(connection, query.statement, stored, message_id);
  // Must come after present_row, which still reads columns from this statement. The read is then
  // over before a caller updates the same row.
  query.statement.reset();
  loaded.state = RowState::Ready;
  loaded.row = CostRow{std::move(stored), std::move(presented)};
  return loaded;
}

Result<void> store_snapshot(Connection& connection, std::string_view message_id, json& stored,
                            std::string_view currency, json snapshot) {
  auto snapshots = stored.find("cost_snapshots");
  // An entry that is missing or of the wrong type is replaced by an empty object; a valid one
  // keeps its other currencies, and only the given currency is overwritten below.
  if (snapshots == stored.end() || !snapshots->is_object())
    stored["cost_snapshots"] = json::object();
  stored["cost_snapshots"][std::string(currency)] = std::move(snapshot);
  return connection.execute("UPDATE messages SET data = ? WHERE id = ?", compact(stored), message_id);
}

enum class BackfillOutcome { Updated, Skipped };

// One message of the back-fill, read, priced and written inside one immediate transaction, so a save of the same
// row that landed since the chat's rows were listed is what the snapshot is added to.
Result<BackfillOutcome> backfill_message(Connection& connection, const PriceCatalog& catalog,
                                         std::string_view message_id, std::string_view currency, double rate,
                                         std::int64_t now) {
  auto transaction = MORVANE_TRY(Transaction::begin(connection, TransactionKind::Immediate));
  auto loaded = MORVANE_TRY(load_cost_row(connection, message_id));
  // The snapshot test is repeated although the listing already made it, because another writer may
  // have added this currency in between. Leaving here skips the commit, and nothing has been
  // written yet.
  if (loaded.state != RowState::Ready || has_snapshot(loaded.row.stored, currency))
    return BackfillOutcome::Skipped;
  MessageCost cost = extract_message_cost(catalog, loaded.row.presented);
  // Written as a negated comparison so that a NaN total is skipped along with zero and negative
  // ones.
  if (!(cost.total > 0))
    return BackfillOutcome::Skipped;
  MORVANE_TRY(store_snapshot(connection, message_id, loaded.row.stored, currency,
                             build_cost_snapshot(cost, loaded.row.presented, rate, now)));
  MORVANE_TRY(transaction.commit());
  return BackfillOutcome::Updated;
}

struct ChatEntry {
  std::string id;
  std::string title;
};

Result<std::vector<ChatEntry>> read_chats(Connection& connection) {
  auto statement = MORVANE_TRY(connection.prepare("SELECT id, title FROM chats"));
  // The whole list is collected up front, so this read has ended before the back-fill starts
  // writing.
  std::vector<ChatEntry> chats;
  while (true) {
    auto row = MORVANE_TRY(statement.step());
    if (!row)
      break;
    // A chat whose id or title is not a text is left out and does not count towards the total.
    if (statement.column_type(0) != ColumnType::Text || statement.column_type(1) != ColumnType::Text)
      continue;
    chats.push_back({statement.text(0), statement.text(1)});
  }
  return chats;
}

void emit_progress(const shell::AppHandle& app, std::size_t index, std::size_t total, const ChatEntry& chat,
                   const BackfillResult& counts) {
  if (!app)
    return;
  app.emit(BackfillProgress{index, total, chat.title, counts.updated, counts.skipped});
}

} // namespace

UsageTokens extract_usage_tokens(const json& usage) {
  UsageTokens tokens;
  if (!usage.is_object())
    return tokens;
  // Each list holds the names that different usage formats give to the same count, with the
  // total_* names ahead of the others.
  tokens.input = ::morvane::json::first_json_number(usage, {"total_input_tokens", "promptTokenCount", "prompt_tokens"});
  tokens.cached = ::morvane::json::first_json_number(usage, {"total_cached_tokens", "cachedContentTokenCount",
                                                             "cached_tokens", "prompt_tokens_details.cached_tokens"});
  tokens.output =
      ::morvane::json::first_json_number(usage, {"total_output_tokens", "candidatesTokenCount", "completion_tokens"});
  tokens.thought =
      ::morvane::json::first_json_number(usage, {"total_thought_tokens", "total_thoughts_tokens", "thoughtsTokenCount",
                                                 "thought_tokens", "completion_tokens_details.reasoning_tokens"});
  // Only chat-completions records need the correction, as their completion count may already
  // contain the reasoning. When "total_output_tokens" is present, the output came from that key
  // and stays as it is.
  if (usage.contains("completion_tokens") && !usage.contains("total_output_tokens"))
    tokens.output = answer_tokens(tokens.input, tokens.output,
                                  ::morvane::json::first_json_number(usage, {"total_tokens"}), tokens.thought);
  return tokens;
}

double answer_tokens(double prompt, double completion, double total, double reasoning) {
  if (reasoning <= 0)
    return completion;
  // With prompt 100, completion 50 and reasoning 30, a total of 180 means the reasoning was
  // counted beside the completion, so 50 is returned. A total of 150 means it was counted inside,
  // so 20 is returned. A total of 0 proves nothing and falls through to the subtraction.
  if (total != 0 && prompt + completion + reasoning == total)
    return completion;
  // Without this guard a completion of 30 with reasoning 30 would leave no answer tokens; it stays
  // 30 instead.
  return completion > reasoning ? completion - reasoning : completion;
}

std::string extract_message_model(const json& step) {
  const json* request = object_key(step, "requestPayload");
  const json* timing = object_key(step, "timing");
  if (const std::string* model = request ? text_key(*request, "model") : nullptr)
    return *model;
  if (const std::string* model = timing ? text_key(*timing, "model") : nullptr)
    return *model;
  if (const std::string* agent = request ? text_key(*request, "agent") : nullptr)
    return *agent;
  return "unknown";
}

std::string extract_service_tier(const PriceCatalog& catalog, const json& step) {
  if (const json* timing = object_key(step, "timing")) {
    if (const json* tier = first_present_tier(*timing); tier && tier->is_string())
      return tier->get<std::string>();
  }
  if (const json* chunks = find_key(step, "rawChunks"); chunks && chunks->is_array()) {
    for (const auto& chunk : *chunks) {
      const json& target = chunk_target(chunk);
      if (!target.is_object())
        continue;
      // A chunk whose tier is not a text does not stop the search; the next chunk is tried.
      if (const json* tier = first_present_tier(target); tier && tier->is_string())
        return tier->get<std::string>();
    }
  }
  return catalog.half_price_tier;
}

ModelPrices get_model_pricing(const PriceCatalog& catalog, std::string_view model_id) {
  if (auto prices = catalog_prices(catalog, model_id))
    return *prices;
  // Tested after the catalog, so a gemma model that the catalog prices keeps that price, and only
  // an unpriced one is free.
  if (bare_model_id(catalog, model_id).find("gemma") != std::string_view::npos)
    return {};
  // The cached price is 0, so under an estimate cached tokens are left out of the input and cost
  // nothing.
  return {kEstimatedInput, kEstimatedOutput, 0.0};
}

std::string step_pricing_model(const PriceCatalog& catalog, const json& step, const std::string* run_model) {
  const json* request = object_key(step, "requestPayload");
  const json* timing = object_key(step, "timing");
  const std::string* reported = timing ? text_key(*timing, "model") : nullptr;
  const std::string* named = request ? text_key(*request, "model") : nullptr;
  if (!named && timing)
    named = text_key(*timing, "requestModel");
  // An empty name is treated like no name. `run_model` may be null, and then the reported id is
  // used below.
  if (!named || named->empty())
    named = run_model;
  // `run_model` plays no part in this case, so a step without any model text is priced as
  // "unknown".
  if (!reported)
    return extract_message_model(step);
  // If "m1" was requested and "m2" reported, a catalog price for "m2" makes "m2" the pricing
  // model; without one it is "m1". If "m1-20261201" was reported, "m1" is used even when the dated
  // id has a price.
  if (!named || *named == *reported || (catalog_prices(catalog, *reported) && !is_dated_form_of(*reported, *named)))
    return *reported;
  return *named;
}

TierCost calculate_cost_with_tier(const PriceCatalog& catalog, std::string_view model_id, std::string_view tier,
                                  double input, double cached, double output) {
  ModelPrices prices = get_model_pricing(catalog, model_id);
  double factor = tier_factor(catalog, tier);
  // The clamp keeps a cached count larger than the input from giving a negative cost. At prices
  // 0.35 and 1.38 under the half-price tier, 1,000,000 input tokens of which 200,000 are cached
  // cost 0.8 * 0.35 * 0.5 = 0.14, and 100,000 output tokens cost 0.1 * 1.38 * 0.5 = 0.069.
  return {std::max(input - cached, 0.0) / 1'000'000.0 * prices.input * factor,
          cached / 1'000'000.0 * prices.cached_input * factor, output / 1'000'000.0 * prices.output * factor};
}

MessageCost extract_message_cost(const PriceCatalog& catalog, const json& message) {
  MessageCost answer;
  if (!message.is_object())
    return answer;
  TierCost sum;
  double billed = 0;
  double savings = 0;
  double billed_estimate = 0;
  bool billed_seen = false;
  std::optional<std::string> source;

  if (const json* diagnostics = find_key(message, "diagnostics"); diagnostics && diagnostics->is_array()) {
    for (const auto& step : *diagnostics) {
      if (!step.is_object())
        continue;
      const json* timing = object_key(step, "timing");
      const json* cost = timing ? object_key(*timing, "cost") : nullptr;
      const json* request_cost = cost ? find_key(*cost, "request_cost_usd") : nullptr;
      // A reported cost of zero does not count as billed, so such a step is represented by its
      // estimate alone.
      bool step_billed = request_cost && request_cost->is_number() && request_cost->get<double>() > 0;
      if (step_billed) {
        savings += number_or_zero(find_key(*cost, "cache_savings_usd"));
        const std::string* step_source = text_key(*cost, "source");
        // The first billed step sets the source and equal ones keep it. A differing or missing
        // source turns it into the mixed one. After any billed step the source therefore holds a
        // value, which the dereference further down depends on.
        if (!source && step_source)
          source = *step_source;
        else if (!source || !step_source || *source != *step_source)
          source = kMixedSource;
        billed += request_cost->get<double>();
        billed_seen = true;
      }
      // Billed steps are estimated too, because the energy saving compares the bill with what the
      // same steps would have cost by token prices.
      TierCost estimate = step_estimate(catalog, step, message_model(message));
      sum.input += estimate.input;
      sum.cached += estimate.cached;
      sum.output += estimate.output;
      if (step_billed)
        billed_estimate += estimate.input + estimate.cached + estimate.output;
    }
  }

  // The message-level usage is a fallback for when the steps gave neither input nor output cost
  // and no bill. Steps that were priced at zero, such as those of a free model, lead here as well.
  if (sum.input == 0 && sum.output == 0 && !billed_seen) {
    const json* usage = find_key(message, "usageMetadata");
    if (!usage)
      usage = find_key(message, "usage");
    if (usage) {
      const std::string* model = message_model(message);
      TierCost whole = usage_cost(catalog, model ? std::string_view(*model) : std::string_view("unknown"),
                                  message_tier(catalog, message), *usage);
      sum.input += whole.input;
      sum.cached += whole.cached;
      sum.output += whole.output;
    }
  }

  // One billed step is enough to switch the whole answer to billed figures; the estimates of
  // unbilled steps are then not part of the total.
  if (billed_seen) {
    bool energy = false;
    if (source->ends_with(kBilledSuffix)) {
      // The view points into `source`, so the lookup has to finish before the string is moved into
      // the answer.
      std::string_view provider(*source);
      provider.remove_suffix(kBilledSuffix.size());
      energy = catalog.bills_by_energy(provider);
    }
    answer.source = std::move(source);
    answer.input = billed;
    answer.cache = savings;
    answer.total = billed;
    // Only a bill below the estimate counts as a saving: billed 0.02 against an estimate of 0.05
    // gives 0.03, and a higher bill gives 0 rather than a negative amount.
    answer.saved = energy && billed_estimate > billed ? billed_estimate - billed : 0.0;
    return answer;
  }
  answer.input = sum.input;
  answer.cache = sum.cached;
  answer.output = sum.output;
  answer.total = sum.input + sum.cached + sum.output;
  return answer;
}

std::optional<double> get_subscription_ratio(const json& message) {
  // The object test guards message_model, which looks up a key straight away.
  const std::string* model = message.is_object() ? message_model(message) : nullptr;
  if (model && model->starts_with(kSubscriptionPrefix))
    return kSubscriptionRatio;
  return std::nullopt;
}

json build_cost_snapshot(const MessageCost& cost, const json& message, double rate, std::int64_t timestamp) {
  json snapshot = {{"input", finite_or_null(rate * cost.input)},
                   {"cache", finite_or_null(rate * cost.cache)},
                   {"output", finite_or_null(rate * cost.output)},
                   {"total", finite_or_null(rate * cost.total)},
                   {"rate", finite_or_null(rate)},
                   {"timestamp", timestamp}};
  // A snapshot carries "paid" or "saved" but not both, and the subscription wins. With a total of
  // 0.60 dollars and a rate of 2, "total" is 1.20 and "paid" is 2 * 0.60 / 6 = 0.20.
  if (auto ratio = get_subscription_ratio(message))
    snapshot["paid"] = finite_or_null(rate * (cost.total * *ratio));
  else if (cost.saved > 0)
    snapshot["saved"] = finite_or_null(rate * cost.saved);
  if (cost.source)
    snapshot["source"] = *cost.source;
  return snapshot;
}

namespace {

// The model messages that `condition` (with ?1 bound to `bound`) selects, oldest first, each as the loaders present it
// with its id and timestamp (Unix ms). Rows whose columns cannot be read, or whose data is not a JSON object, are
// skipped.
template <class Bound>
Result<void> visit_model_messages(
    Connection& connection, std::string_view condition, const Bound& bound,
    const std::function<void(const std::string& id, std::int64_t timestamp, const json& message)>& visit) {
  // `condition` becomes part of the SQL text, so it should be fixed text from the code, with the
  // variable value passed through `bound`. The first columns must stay in this order because
  // present_row reads them by position.
  auto statement = MORVANE_TRY(connection.prepare(
      fmt::format("SELECT data, model, chat_id, {}, id, timestamp FROM messages WHERE role = 'model' AND {} ORDER BY "
                  "timestamp ASC",
                  kPromotedColumns, condition)));
  statement.bind(1, bound);
  // Three leading columns and thirteen promoted ones put the id at index 16 and the timestamp at
  // 17. A change in the number of promoted columns must be matched here.
  constexpr int kIdColumn = 16;
  while (true) {
    auto row = MORVANE_TRY(statement.step());
    if (!row)
      return {};
    if (statement.column_type(0) != ColumnType::Text || statement.column_type(kIdColumn) != ColumnType::Text ||
        statement.column_type(kIdColumn + 1) != ColumnType::Integer)
      continue;
    json stored = json::parse(statement.text_view(0), nullptr, false);
    if (!stored.is_object())
      continue;
    const std::string id = statement.text(kIdColumn);
    const std::int64_t timestamp = statement.get_int64(kIdColumn + 1).value_or(0);
    // The message is a temporary that lives only for this call, so a visitor must copy whatever it
    // wants to keep.
    visit(id, timestamp, present_row(connection, statement, stored, id));
  }
}

} // namespace

Result<void> for_each_model_message(Connection& connection, std::int64_t since,
                                    const std::function<void(std::int64_t, const json&)>& visit) {
  return visit_model_messages(
      connection, "is_deleted = 0 AND timestamp >= ?1", since,
      [&](const std::string&, std::int64_t timestamp, const json& message) { visit(timestamp, message); });
}

namespace direct {

Result<json> chat_message_costs(Connection& connection, const PriceCatalog& catalog, std::string_view chat_id) {
  json messages = json::object();
  double total = 0;
  // The condition has no is_deleted test, unlike the one in for_each_model_message, which is how
  // messages in the trash get into the sum.
  MORVANE_TRY(visit_model_messages(connection, "chat_id = ?1", chat_id,
                                   [&](const std::string& id, std::int64_t, const json& message) {
                                     const MessageCost cost = extract_message_cost(catalog, message);
                                     json entry = {{"input", cost.input},
                                                   {"cache", cost.cache},
                                                   {"output", cost.output},
                                                   {"total", cost.total},
                                                   {"saved", cost.saved}};
                                     if (cost.source)
                                       entry["source"] = *cost.source;
                                     // One infinite or NaN cost would spoil the whole sum, so it
                                     // is left out of the total while the message keeps its own
                                     // entry.
                                     if (std::isfinite(cost.total))
                                       total += cost.total;
                                     messages[id] = std::move(entry);
                                   }));
  return json{{"messages", std::move(messages)}, {"total", total}};
}

Result<BackfillResult> backfill_cost_snapshots(Connection& connection, const shell::AppHandle& app,
                                               const PriceCatalog& catalog, std::string_view currency, double rate) {
  BackfillResult result;
  if (currency == "USD")
    return result;
  // The negated form rejects NaN as well as zero and negative rates.
  if (!(rate > 0))
    return fail_text("Invalid exchange rate");
  auto chats = MORVANE_TRY(read_chats(connection));
  result.total_chats = chats.size();
  // Taken once, so all snapshots of one run carry the same time.
  const std::int64_t now = time::unix_millis();

  for (std::size_t index = 0; index < chats.size(); ++index) {
    const ChatEntry& chat = (chats)[index];
    // Sent before the chat's rows are read, so the counts cover earlier chats only, while the
    // index already names this one, starting from 1.
    emit_progress(app, index + 1, chats.size(), chat, result);

    // The rows are listed first and written afterwards, each in a transaction of its own, so no write lock is held
    // while the listing runs and messages that already have the currency never take one.
    std::vector<std::string> candidates;
    {
      // The enclosing block ends this statement's life before the first write transaction for the
      // chat begins.
      auto statement =
          MORVANE_TRY(connection.prepare_cached("SELECT id, data FROM messages WHERE chat_id = ? AND role = 'model'"));
      statement.bind(1, chat.id);
      while (true) {
        auto row = MORVANE_TRY(statement.step());
        if (!row)
          break;
        if (statement.column_type(0) != ColumnType::Text || statement.column_type(1) != ColumnType::Text) {
          // Unreadable rows count as skipped but not as messages, so updated plus skipped can
          // exceed total_messages.
          ++result.skipped;
          continue;
        }
        ++result.total_messages;
        json stored = json::parse(statement.text_view(1), nullptr, false);
        if (!stored.is_object() || has_snapshot(stored, currency)) {
          ++result.skipped;
          continue;
        }
        candidates.push_back(statement.text(0));
      }
    }

    for (const auto& id : candidates) {
      // An error ends the run, but messages already committed keep their snapshots. A later run
      // passes over those and continues with the rest.
      auto outcome = MORVANE_TRY(backfill_message(connection, catalog, id, currency, rate, now));
      ++(outcome == BackfillOutcome::Updated ? result.updated : result.skipped);
    }
  }
  return result;
}

Result<json> recalculate_cost_snapshot(Connection& connection, const PriceCatalog& catalog, std::string_view,
                                       std::string_view message_id, std::string_view currency, double rate) {
  // Checked here as well as in the pooled wrapper, because this version can be called directly
  // with a connection.
  if (currency == "USD")
    return fail_text("Recalculation not needed for USD (base currency)");
  if (!(rate > 0))
    return fail_text("Invalid exchange rate");
  // Taking the write lock before the read means no other writer can change the row between loading
  // it and storing it.
  auto transaction = MORVANE_TRY(Transaction::begin(connection, TransactionKind::Immediate));
  auto loaded = MORVANE_TRY(load_cost_row(connection, message_id));
  // Only Ready goes on; the other states return with nothing written.
  switch (loaded.state) {
  case RowState::Missing:
    return ::morvane::database::no_rows();
  case RowState::Unreadable:
  case RowState::NotObject:
    return fail_text(kNotAnObject);
  case RowState::Ready:
    break;
  }
  MessageCost cost = extract_message_cost(catalog, loaded.row.presented);
  if (!(cost.total > 0))
    return fail_text("No cost data found for this message");
  // There is no has_snapshot test on this path, so an existing entry for the currency is replaced.
  json snapshot = build_cost_snapshot(cost, loaded.row.presented, rate, time::unix_millis());
  // The snapshot is passed as a copy because it is also the return value, handed out only after
  // the commit has succeeded.
  MORVANE_TRY(store_snapshot(connection, message_id, loaded.row.stored, currency, snapshot));
  MORVANE_TRY(transaction.commit());
  return snapshot;
}

} // namespace direct

Result<BackfillResult> backfill_cost_snapshots(const shell::AppHandle& app, const PriceCatalog& catalog,
                                               std::string currency, double rate) {
  // The answers that need no storage come before a connection is taken.
  if (currency == "USD")
    return BackfillResult{};
  if (!(rate > 0))
    return fail_text("Invalid exchange rate");
  return with_pooled_connection([&](Connection& connection) {
    return direct::backfill_cost_snapshots(connection, app, catalog, currency, rate);
  });
}

Result<json> chat_message_costs(const PriceCatalog& catalog, std::string chat_id) {
  return with_pooled_connection(
      [&](Connection& connection) { return direct::chat_message_costs(connection, catalog, chat_id); });
}

Result<json> recalculate_cost_snapshot(const shell::AppHandle&, const PriceCatalog& catalog, std::string chat_id,
                                       std::string message_id, std::string currency, double rate) {
  if (currency == "USD")
    return fail_text("Recalculation not needed for USD (base currency)");
  if (!(rate > 0))
    return fail_text("Invalid exchange rate");
  return with_pooled_connection([&](Connection& connection) {
    // The chat id is only handed on; the lookup uses the message id.
    return direct::recalculate_cost_snapshot(connection, catalog, chat_id, message_id, currency, rate);
  });
}

} // namespace morvane::commands::database
