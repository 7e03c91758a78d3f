/*
 * Adds up what stored model messages cost and how many tokens they used, by day, by provider and
 * model, and in total. `get_cost_analytics` obtains a database connection and the current time and
 * hands both to `compute_cost_analytics`, which walks the messages once and feeds every total from
 * the same cost and token figures. The day totals are then sorted and read again for the today,
 * week and month sums and the seven-day series, so those steps must stay behind the walk. Days are
 * UTC days throughout.
 */
#include "system/cost_analytics.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "providers/catalog.hpp"
#include "providers/price_catalog.hpp"
#include "storage/database.hpp"
#include "storage/message_cost.hpp"

namespace morvane::commands::cost_analytics {

namespace {

using json = nlohmann::json;
namespace db = commands::database;

// Converting a double outside the target's range is undefined in C++, so both ends are clamped
// first. The negated test also turns NaN into 0, which `value <= 0` would let through.
std::uint64_t to_count(double value) {
  if (!(value > 0))
    return 0;
  if (value >= 18446744073709551615.0)
    return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

// C++ division rounds toward zero, which would put times just before the epoch on the wrong day.
// Here -1 by 10 gives -1, not 0, while -10 by 10 stays -1 because nothing remains.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Change in whole percent: 15 after 10 gives 50, and 5 after 10 gives -50. With nothing before
// there is no base to divide by, so any spending counts as 100 and none as 0.
double trend(double current, double previous) {
  if (previous > 0)
    return std::round((current - previous) / previous * 100.0);
  return current > 0 ? 100.0 : 0.0;
}

struct Totals {
  double input = 0;
  double output = 0;
  double reasoning = 0;
};

void add_usage(Totals& totals, const json& usage) {
  auto tokens = db::extract_usage_tokens(usage);
  totals.input += tokens.input;
  totals.output += tokens.output;
  totals.reasoning += tokens.thought;
}

TokenTriple triple(const Totals& totals) {
  TokenTriple out{to_count(totals.input), to_count(totals.output), to_count(totals.reasoning), 0};
  // Summed from the converted counts, not from the doubles, so the total always matches the three
  // parts beside it.
  out.total = out.input + out.output + out.reasoning;
  return out;
}

} // namespace

// A prefix before the first slash decides, and the catalogue is asked before the two fixed names.
// A prefix that nothing knows is returned in its own spelling, not lower-cased. Without a slash
// the start of the model name decides.
std::string extract_provider(std::string_view model) {
  if (auto slash = model.find('/'); slash != std::string_view::npos) {
    std::string_view prefix = model.substr(0, slash);
    std::string lowered = ascii_lowercase(prefix);
    if (const auto* provider = providers::get_provider(lowered))
      return provider->display_name;
    if (lowered == "opencode")
      return "OpenCode";
    if (lowered == "models")
      return "Ollama";
    return std::string(prefix);
  }
  std::string lowered = ascii_lowercase(model);
  auto starts = [&](std::string_view word) { return lowered.starts_with(word); };
  if (starts("gemini") || starts("gemma") || starts("deep-research"))
    return "Gemini";
  if (starts("grok"))
    return "xAI";
  if (starts("kimi") || starts("moonshot"))
    return "Moonshot";
  return "Other";
}

// Looks at the message's own model first, as a text or as the first entry of a list, and then at
// the first diagnostics entry. "unknown" is both the fallback and the sign that the diagnostics
// entry gave no name.
std::string extract_model_name(const json& message) {
  if (!message.is_object())
    return "unknown";
  if (auto model = message.find("model"); model != message.end()) {
    if (model->is_string())
      return model->get<std::string>();
    if (model->is_array() && !model->empty() && model->front().is_string())
      return model->front().get<std::string>();
  }
  if (auto diagnostics = message.find("diagnostics");
      diagnostics != message.end() && diagnostics->is_array() && !diagnostics->empty()) {
    std::string found = db::extract_message_model(diagnostics->front());
    if (found != "unknown")
      return found;
  }
  return "unknown";
}

// Usage recorded per step wins over usage recorded on the message. The two are never added
// together, as that could count the same tokens twice.
TokenTriple extract_tokens_from_data(const json& message) {
  if (!message.is_object())
    return {};
  Totals steps;
  bool any = false;
  if (auto diagnostics = message.find("diagnostics"); diagnostics != message.end() && diagnostics->is_array()) {
    for (const auto& step : *diagnostics) {
      if (!step.is_object())
        continue;
      // A step counts once: usage under its timing is taken and its raw chunks are then skipped.
      if (auto timing = step.find("timing"); timing != step.end() && timing->is_object() && timing->contains("usage")) {
        add_usage(steps, (*timing)["usage"]);
        any = true;
        continue;
      }
      auto chunks = step.find("rawChunks");
      if (chunks == step.end() || !chunks->is_array())
        continue;
      for (const auto& chunk : *chunks) {
        // A chunk may wrap its content in "interaction"; usage is then looked for inside that and
        // not beside it. The first chunk with usage ends the search for this step.
        const json* target = &chunk;
        if (chunk.is_object()) {
          if (auto interaction = chunk.find("interaction"); interaction != chunk.end())
            target = &*interaction;
        }
        if (target->is_object() && target->contains("usage")) {
          add_usage(steps, (*target)["usage"]);
          any = true;
          break;
        }
      }
    }
  }
  // The flag decides, not the sum: steps that report zero tokens still keep the message's own
  // usage from being read.
  if (any)
    return triple(steps);
  auto usage = message.find("usageMetadata");
  if (usage == message.end())
    usage = message.find("usage");
  if (usage == message.end())
    return {};
  Totals single;
  add_usage(single, *usage);
  return triple(single);
}

std::string timestamp_to_date(std::int64_t millis) {
  using namespace std::chrono;
  const std::int64_t day = floor_div(millis, kDayMillis);
  // Beyond about ±5.8 million years a day count no longer makes a civil date.
  if (day < -2'000'000'000 || day > 2'000'000'000)
    return "1970-01-01";
  year_month_day date{sys_days{days{day}}};
  int year = static_cast<int>(date.year());
  if (!date.ok() || year < -262'143 || year > 262'143)
    return "1970-01-01";
  // Zero padding makes the text order of ordinary four-digit years equal to date order, which the
  // sorting of days relies on.
  return fmt::format("{:04}-{:02}-{:02}", year, static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

// Rounds down to midnight UTC. One millisecond before the epoch gives the start of the previous
// day, not 0.
std::int64_t start_of_day_millis(std::int64_t now_millis) {
  return floor_div(now_millis, kDayMillis) * kDayMillis;
}

std::int64_t start_of_today_millis() {
  using namespace std::chrono;
  return start_of_day_millis(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

Result<CostAnalyticsResponse> compute_cost_analytics(::morvane::database::Connection& connection,
                                                     std::optional<std::uint32_t> days, std::int64_t now_millis) {
  const std::uint32_t period = days.value_or(14);
  // The bound counts back from the present moment, not from midnight. With 14 days asked for at
  // noon, the oldest date holds only messages from its noon onward.
  const std::int64_t since = period == 0 ? 0 : now_millis - static_cast<std::int64_t>(period) * kDayMillis;

  struct Day {
    std::int64_t start = 0;
    DailyCost entry;
  };
  std::unordered_map<std::string, Day> by_day;
  // Ordered by key, unlike the day table, so that pairs of equal cost come out in the same order
  // each time.
  std::map<std::string, ProviderModelBreakdown> by_pair;
  CostSummary summary;
  TokenDistribution distribution;
  const auto& prices = providers::price_catalog();

  // An error from the walk is returned at once, before any response is built from partial sums.
  MORVANE_TRY(db::for_each_model_message(connection, since, [&](std::int64_t timestamp, const json& message) {
    const double cost = db::extract_message_cost(prices, message).total;
    const TokenTriple tokens = extract_tokens_from_data(message);
    const std::string model = extract_model_name(message);
    const std::string provider = extract_provider(model);
    std::string date = timestamp_to_date(timestamp);
    // The date is copied into the key here and moved into the entry only afterwards. Moving it
    // into the key would leave the entry without its date.
    auto [day, created] = by_day.try_emplace(date);
    if (created) {
      day->second.start = start_of_day_millis(timestamp);
      day->second.entry.date = std::move(date);
    }
    day->second.entry.cost += cost;
    day->second.entry.tokens += tokens.total;
    day->second.entry.calls += 1;
    auto [pair, fresh] = by_pair.try_emplace(fmt::format("{}|{}", provider, model));
    if (fresh) {
      // Both names are stored beside the joined key, so nothing has to split the key again, even
      // if a model name contains the separator.
      pair->second.provider = provider;
      pair->second.model = model;
    }
    pair->second.calls += 1;
    pair->second.input_tokens += tokens.input;
    pair->second.output_tokens += tokens.output;
    pair->second.reasoning_tokens += tokens.reasoning;
    pair->second.cost += cost;
    summary.total_cost += cost;
    summary.total_tokens += tokens.total;
    summary.total_calls += 1;
    distribution.input_tokens += tokens.input;
    distribution.output_tokens += tokens.output;
    distribution.reasoning_tokens += tokens.reasoning;
  }));

  CostAnalyticsResponse response;
  std::vector<const Day*> ordered;
  for (const auto& [date, day] : by_day)
    ordered.push_back(&day);
  std::sort(ordered.begin(), ordered.end(), [](const Day* a, const Day* b) { return a->entry.date < b->entry.date; });

  const std::int64_t today = start_of_day_millis(now_millis);
  double yesterday_cost = 0, previous_week = 0, previous_month = 0;
  for (const Day* day : ordered) {
    response.daily_costs.push_back(day->entry);
    const std::int64_t start = day->start;
    const double cost = day->entry.cost;
    if (start == today)
      summary.today_cost += cost;
    if (start + kDayMillis == today)
      yesterday_cost += cost;
    // With today as day 100, the week is days 94 to 100 and the one before it 87 to 93; the month
    // is 71 to 100 and the one before it 41 to 70. The two tests are independent, since a recent
    // day belongs to both a week and a month.
    if (start >= today - 6 * kDayMillis)
      summary.week_cost += cost;
    else if (start >= today - 13 * kDayMillis)
      previous_week += cost;
    if (start >= today - 29 * kDayMillis)
      summary.month_cost += cost;
    else if (start >= today - 59 * kDayMillis)
      previous_month += cost;
  }
  summary.today_trend = trend(summary.today_cost, yesterday_cost);
  summary.week_trend = trend(summary.week_cost, previous_week);
  summary.month_trend = trend(summary.month_cost, previous_month);
  // An earlier figure is given only when the period reaches back to the start of its window, so
  // that an absent value can be told from zero spending. With 14 days at noon of day 100, the
  // bound is noon of day 86: the previous week from day 87 is given, the previous month from day
  // 41 is not.
  const auto reached = [since](std::int64_t start, double cost) {
    return since <= start ? std::optional<double>(cost) : std::nullopt;
  };
  summary.yesterday_cost = reached(today - kDayMillis, yesterday_cost);
  summary.previous_week_cost = reached(today - 13 * kDayMillis, previous_week);
  summary.previous_month_cost = reached(today - 59 * kDayMillis, previous_month);
  summary.avg_cost_per_msg = summary.total_calls > 0 ? summary.total_cost / summary.total_calls : 0;

  for (auto& [key, pair] : by_pair) {
    // Each share is rounded on its own, so they need not add up to 100: three equal costs show 33
    // each. With no cost at all the share is 0, which avoids dividing by zero.
    pair.cost_percentage = summary.total_cost > 0 ? std::round(pair.cost / summary.total_cost * 100.0) : 0;
    response.provider_breakdown.push_back(std::move(pair));
  }
  // Highest cost first; the stable sort leaves equal costs in the key order of `by_pair`.
  std::stable_sort(response.provider_breakdown.begin(), response.provider_breakdown.end(),
                   [](const auto& a, const auto& b) { return a.cost > b.cost; });

  std::vector<double> series;
  // Seven values from six days ago to today, oldest first. A day without messages has no entry and
  // is written as 0, so the positions stay fixed.
  for (int k = 6; k >= 0; --k) {
    auto found = by_day.find(timestamp_to_date(today - k * kDayMillis));
    series.push_back(found == by_day.end() ? 0.0 : found->second.entry.cost);
  }
  distribution.total_tokens = summary.total_tokens;
  response.summary = summary;
  response.token_distribution = distribution;
  response.sparklines = SparklineData{series, series, series};
  return response;
}

Result<CostAnalyticsResponse> get_cost_analytics(std::optional<std::uint32_t> days, const CancellationToken& token) {
  auto connection = MORVANE_TRY(::morvane::database::get_connection(token));
  using namespace std::chrono;
  const std::int64_t now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  // The time is passed in as a value, so the report depends only on the database, the period and
  // that moment. The local `connection` must live until the computation returns.
  return compute_cost_analytics(connection.connection(), days, now);
}

} // namespace morvane::commands::cost_analytics
