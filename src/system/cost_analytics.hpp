#pragma once

// Cost analytics for the cost panel: what the model replies of a period cost, per UTC day, per provider and model,
// today, this week and this month against the period before, tokens by kind and a seven-day curve. Computed on
// demand from the stored model messages, priced as storage's cost rules price a loaded message.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/cancellation.hpp"
#include "core/error.hpp"
#include "json/record.hpp"

namespace morvane::database {
class Connection;
}

namespace morvane::commands::cost_analytics {

struct DailyCost {
  std::string date;
  double cost = 0;
  std::uint64_t tokens = 0;
  std::uint32_t calls = 0;

  static constexpr std::string_view json_name = "DailyCost";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("date", &DailyCost::date), field("cost", &DailyCost::cost),
                      field("tokens", &DailyCost::tokens), field("calls", &DailyCost::calls)};
  }
};

struct ProviderModelBreakdown {
  std::string provider;
  std::string model;
  std::uint32_t calls = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t reasoning_tokens = 0;
  double cost = 0;
  double cost_percentage = 0;

  static constexpr std::string_view json_name = "ProviderModelBreakdown";
  static auto json_fields() {
    using morvane::json::field;
    using R = ProviderModelBreakdown;
    return std::tuple{field("provider", &R::provider),
                      field("model", &R::model),
                      field("calls", &R::calls),
                      field("inputTokens", &R::input_tokens),
                      field("outputTokens", &R::output_tokens),
                      field("reasoningTokens", &R::reasoning_tokens),
                      field("cost", &R::cost),
                      field("costPercentage", &R::cost_percentage)};
  }
};

struct CostSummary {
  double total_cost = 0;
  std::uint64_t total_tokens = 0;
  std::uint32_t total_calls = 0;
  double avg_cost_per_msg = 0;
  double today_cost = 0;
  double week_cost = 0;
  double month_cost = 0;
  double today_trend = 0;
  double week_trend = 0;
  double month_trend = 0;
  // The cost of the day, 7 and 30 days before, which the trends compare with; absent when the period asked for does
  // not reach back over them. A trend against nothing spent is 100 (or 0): the interface shows "new" for it instead.
  std::optional<double> yesterday_cost;
  std::optional<double> previous_week_cost;
  std::optional<double> previous_month_cost;

  static constexpr std::string_view json_name = "CostSummary";
  static auto json_fields() {
    using morvane::json::field;
    using R = CostSummary;
    return std::tuple{field("totalCost", &R::total_cost),
                      field("totalTokens", &R::total_tokens),
                      field("totalCalls", &R::total_calls),
                      field("avgCostPerMsg", &R::avg_cost_per_msg),
                      field("todayCost", &R::today_cost),
                      field("weekCost", &R::week_cost),
                      field("monthCost", &R::month_cost),
                      field("todayTrend", &R::today_trend),
                      field("weekTrend", &R::week_trend),
                      field("monthTrend", &R::month_trend),
                      field("yesterdayCost", &R::yesterday_cost),
                      field("previousWeekCost", &R::previous_week_cost),
                      field("previousMonthCost", &R::previous_month_cost)};
  }
};

struct TokenDistribution {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t reasoning_tokens = 0;
  std::uint64_t total_tokens = 0;

  static constexpr std::string_view json_name = "TokenDistribution";
  static auto json_fields() {
    using morvane::json::field;
    using R = TokenDistribution;
    return std::tuple{field("inputTokens", &R::input_tokens), field("outputTokens", &R::output_tokens),
                      field("reasoningTokens", &R::reasoning_tokens), field("totalTokens", &R::total_tokens)};
  }
};

struct SparklineData {
  std::vector<double> today;
  std::vector<double> week;
  std::vector<double> month;

  static constexpr std::string_view json_name = "SparklineData";
  static auto json_fields() {
    using morvane::json::field;
    return std::tuple{field("today", &SparklineData::today), field("week", &SparklineData::week),
                      field("month", &SparklineData::month)};
  }
};

struct CostAnalyticsResponse {
  std::vector<DailyCost> daily_costs;
  std::vector<ProviderModelBreakdown> provider_breakdown;
  CostSummary summary;
  TokenDistribution token_distribution;
  SparklineData sparklines;

  static constexpr std::string_view json_name = "CostAnalyticsResponse";
  static auto json_fields() {
    using morvane::json::field;
    using R = CostAnalyticsResponse;
    return std::tuple{field("dailyCosts", &R::daily_costs), field("providerBreakdown", &R::provider_breakdown),
                      field("summary", &R::summary), field("tokenDistribution", &R::token_distribution),
                      field("sparklines", &R::sparklines)};
  }
};

struct TokenTriple {
  std::uint64_t input = 0;
  std::uint64_t output = 0;
  std::uint64_t reasoning = 0;
  std::uint64_t total = 0;
  friend bool operator==(const TokenTriple&, const TokenTriple&) = default;
};

inline constexpr std::int64_t kDayMillis = 86'400'000;

// The provider a model name belongs to: a catalog provider's display name for a "provider/model" name, else a
// name from the model's family, else "Other".
std::string extract_provider(std::string_view model);
// The message's model: its `model` text, the first of a `model` array, its first diagnostics step's model, or
// "unknown".
std::string extract_model_name(const nlohmann::json& message);
// Input, output and reasoning tokens of a message: the sum over its diagnostics steps, else its usage object.
TokenTriple extract_tokens_from_data(const nlohmann::json& message);
// "%Y-%m-%d" of the UTC day of a Unix-millisecond time.
std::string timestamp_to_date(std::int64_t millis);
// 00:00 UTC of the day of `now_millis`.
std::int64_t start_of_day_millis(std::int64_t now_millis);
std::int64_t start_of_today_millis();

// The analytics of the messages since `days` days before `now_millis` (14 when absent, all when 0).
Result<CostAnalyticsResponse> compute_cost_analytics(database::Connection& connection,
                                                     std::optional<std::uint32_t> days, std::int64_t now_millis);
// The command: a pooled connection and the current time.
Result<CostAnalyticsResponse> get_cost_analytics(std::optional<std::uint32_t> days,
                                                 const CancellationToken& token = never_cancelled());

} // namespace morvane::commands::cost_analytics
