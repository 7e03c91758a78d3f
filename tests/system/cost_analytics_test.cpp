// Cost analytics over a real database file: messages are stored by storage's own writer, so the promoted columns,
// the model column and the step timings are where the application keeps them.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "storage/chats.hpp"
#include "storage/message_form.hpp"
#include "storage/storage_test_support.hpp"
#include "system/cost_analytics.hpp"
#include "json/write.hpp"

namespace morvane::commands::cost_analytics {
namespace {

using json = nlohmann::json;
using storage_test::TempFolder;

// Noon UTC of 2026-03-10.
constexpr std::int64_t kNow = 1'773'144'000'000;
// Twelve hours before noon is midnight UTC, so offsets from this value choose the day a message
// falls on: kToday - 3'600'000 is 23:00 on 9 March.
constexpr std::int64_t kToday = kNow - 12 * 3'600'000;

// Cost and token usage go into the timing of a single diagnostics step, with nothing at the top
// level, so totals that come out right must have been read from the step.
json model_message(const std::string& id, std::int64_t timestamp, const std::string& model, double cost, int input,
                   int output, int thought) {
  json usage = {{"total_input_tokens", input}, {"total_output_tokens", output}, {"total_thought_tokens", thought}};
  json timing = {{"cost", {{"request_cost_usd", cost}, {"source", "test-billed"}}}, {"usage", usage}};
  return {{"id", id},       {"role", "model"},  {"timestamp", timestamp},
          {"model", model}, {"text", "answer"}, {"diagnostics", json::array({{{"step", 1}, {"timing", timing}}})}};
}

// Each test gets its own database file with one chat. Tests store messages with put and read them
// back through compute, which passes the fixed kNow as the clock so results do not depend on the
// day the test runs.
class CostAnalytics : public ::testing::Test {
protected:
  void SetUp() override { storage_test::insert_chat(connection_, "chat"); }
  void put(json message) {
    // A failed ASSERT here leaves put but not the test that called it, so later expectations still
    // run and fail as well.
    auto saved = commands::database::internal_put_message(connection_, "chat", message);
    ASSERT_TRUE(saved) << saved.error().message;
  }
  CostAnalyticsResponse compute(std::optional<std::uint32_t> days) {
    auto result = compute_cost_analytics(connection_, days, kNow);
    // ASSERT cannot be used in a function that returns a value, so a failure is recorded here and
    // an empty response lets the test carry on.
    EXPECT_TRUE(result) << result.error().message;
    return result ? *result : CostAnalyticsResponse{};
  }

  // Declared before the connection, so it is destroyed after it and the database is closed before
  // its folder goes.
  TempFolder folder_{"cost-analytics"};
  database::Connection connection_ = storage_test::open_ready_database(folder_.path());
};

TEST_F(CostAnalytics, EmptyDatabaseGivesZerosAndSevenDaySeries) {
  auto response = compute(std::nullopt);
  EXPECT_TRUE(response.daily_costs.empty());
  EXPECT_TRUE(response.provider_breakdown.empty());
  EXPECT_EQ(response.summary.total_calls, 0u);
  // Zero against zero gives 0, while spending against an earlier zero gives 100, as the next test
  // shows.
  EXPECT_EQ(response.summary.today_trend, 0);
  EXPECT_EQ(response.sparklines.today, std::vector<double>(7, 0.0));
  // This counts keys, null ones included, so adding or removing a summary field changes the 13.
  EXPECT_EQ(json::parse(morvane::json::write_compact(response)).at("summary").size(), 13u);
}

// On the first day of use the trends keep their 100, and the costs they compare with say why: nothing spent before
// (0), or a period before the one asked for, which was not looked at (null).
TEST_F(CostAnalytics, TheCostsTrendsCompareWithAreAbsentBeyondThePeriod) {
  // The single message lies one second after midnight today, so every earlier period is empty,
  // whether it was looked at or not.
  put(model_message("a", kToday + 1000, "gemini-2.5-flash", 3.0, 1, 1, 1));
  struct Case {
    std::optional<std::uint32_t> days;
    std::optional<double> yesterday, week, month;
  };
  // Seven days cover yesterday but not the week before; 30 add that week but not the previous
  // month; 60 reach all three. One day starts at noon yesterday, so yesterday is incomplete and
  // absent. No value behaves like 30 here, and 0 like 60.
  for (const auto& c :
       {Case{std::nullopt, 0.0, 0.0, std::nullopt}, Case{0, 0.0, 0.0, 0.0}, Case{7, 0.0, std::nullopt, std::nullopt},
        Case{30, 0.0, 0.0, std::nullopt}, Case{60, 0.0, 0.0, 0.0}, Case{1, std::nullopt, std::nullopt, std::nullopt}}) {
    const auto summary = compute(c.days).summary;
    const std::string days = c.days ? std::to_string(*c.days) : "absent";
    EXPECT_EQ(summary.today_trend, 100) << days;
    // An empty optional does not equal one holding 0.0, so this tells a period not looked at from
    // one without spending.
    EXPECT_EQ(summary.yesterday_cost, c.yesterday) << days;
    EXPECT_EQ(summary.previous_week_cost, c.week) << days;
    EXPECT_EQ(summary.previous_month_cost, c.month) << days;
  }
}

TEST_F(CostAnalytics, CostsAndTokensComeFromStoredStepsAndModelColumn) {
  put(model_message("a", kToday + 1000, "gemini-2.5-flash", 3.0, 100, 40, 10));
  put(model_message("b", kToday - 3'600'000, "xai/grok-4", 2.0, 10, 5, 0));     // yesterday 23:00
  put(model_message("c", kToday - 10 * 86'400'000LL, "kimi-k2", 1.0, 1, 1, 1)); // ten days ago
  // Its cost of 50 would swamp the other amounts, so the total of 6.0 below shows that deleted
  // messages are left out.
  json deleted = model_message("d", kToday + 5, "gemini-2.5-flash", 50.0, 1, 1, 1);
  deleted["is_deleted"] = 1;
  put(deleted);
  put({{"id", "u"}, {"role", "user"}, {"timestamp", kToday + 10}, {"text", "question"}});

  auto response = compute(std::nullopt);
  // Five messages are stored; the deleted one and the user's question do not count as calls.
  EXPECT_EQ(response.summary.total_calls, 3u);
  EXPECT_DOUBLE_EQ(response.summary.total_cost, 6.0);
  EXPECT_DOUBLE_EQ(response.summary.today_cost, 3.0);
  // (3 - 2) / 2 is a rise of 50 percent.
  EXPECT_EQ(response.summary.today_trend, 50); // 3 against 2
  EXPECT_DOUBLE_EQ(response.summary.week_cost, 5.0);
  // (5 - 1) / 1 is a rise of 400 percent, so trends are not capped at 100.
  EXPECT_EQ(response.summary.week_trend, 400); // 5 against the 1 of ten days ago
  EXPECT_EQ(response.summary.yesterday_cost, 2.0);
  EXPECT_EQ(response.summary.previous_week_cost, 1.0);
  EXPECT_EQ(response.token_distribution.input_tokens, 111u);
  EXPECT_EQ(response.token_distribution.reasoning_tokens, 11u);
  // Input 111, output 46 and reasoning 11 add up to 168.
  EXPECT_EQ(response.token_distribution.total_tokens, 168u);
  // Days without spending are left out, and the rest run from oldest to newest.
  ASSERT_EQ(response.daily_costs.size(), 3u);
  EXPECT_EQ(response.daily_costs[0].date, "2026-02-28");
  EXPECT_EQ(response.daily_costs[2].date, "2026-03-10");
  // The order follows falling cost: 3, 2, 1.
  ASSERT_EQ(response.provider_breakdown.size(), 3u);
  EXPECT_EQ(response.provider_breakdown[0].provider, "Gemini");
  EXPECT_EQ(response.provider_breakdown[0].model, "gemini-2.5-flash");
  EXPECT_EQ(response.provider_breakdown[0].cost_percentage, 50);
  EXPECT_EQ(response.provider_breakdown[1].provider, "xAI Grok") << "a catalog provider by its display name";
  EXPECT_EQ(response.provider_breakdown[2].provider, "Moonshot");
  // Unlike the daily costs, the sparkline keeps empty days as zeros. It ends with today, so the
  // message of ten days ago falls outside its seven entries.
  EXPECT_EQ(response.sparklines.week, (std::vector<double>{0, 0, 0, 0, 0, 2.0, 3.0}));

  EXPECT_EQ(compute(1).summary.total_calls, 2u) << "one day back from noon reaches yesterday 23:00";
  // Zero days means no limit rather than an empty period, so the message of ten days ago counts
  // again.
  EXPECT_EQ(compute(0).summary.total_calls, 3u);
}

TEST(CostAnalyticsHelpers, ProviderNames) {
  // Matching ignores case, as GROK-4 shows. An unknown prefix before a slash is returned as it
  // stands, and a name that matches nothing becomes Other.
  const std::pair<const char*, const char*> cases[] = {
      {"Gemini-2.5-pro", "Gemini"}, {"gemma-3", "Gemini"}, {"deep-research-x", "Gemini"}, {"GROK-4", "xAI"},
      {"moonshot-v1", "Moonshot"},  {"gpt-5", "Other"},    {"Models/llama3", "Ollama"},   {"OpenCode/big", "OpenCode"},
      {"acme/model", "acme"},       {"", "Other"},
  };
  for (const auto& [model, provider] : cases)
    EXPECT_EQ(extract_provider(model), provider) << model;
}

TEST(CostAnalyticsHelpers, ModelNamesTokensAndDates) {
  // An empty model name is kept as it is; a value of the wrong type, such as the 3 below, gives
  // "unknown".
  EXPECT_EQ(extract_model_name(json::parse(R"({"model":""})")), "");
  EXPECT_EQ(extract_model_name(json::parse(R"({"model":["m1","m2"]})")), "m1");
  // Without a model of its own, the message takes the one from a step's request payload.
  EXPECT_EQ(extract_model_name(json::parse(R"({"diagnostics":[{"requestPayload":{"model":"r"}}]})")), "r");
  EXPECT_EQ(extract_model_name(json::parse(R"({"model":3})")), "unknown");

  // Two steps add up before one truncation; the message's own usage is then ignored.
  auto steps = json::parse(R"({"diagnostics":[{"timing":{"usage":{"total_input_tokens":1.6}}},
      {"rawChunks":[{"x":1},{"interaction":{"usage":{"total_input_tokens":1.6,"total_output_tokens":2}}}]}],
      "usage":{"total_input_tokens":1000}})");
  // 1.6 + 1.6 = 3.2 is cut to 3, where cutting each step first would give 2. The second step has
  // no timing, so its usage comes from the raw chunk that carries one.
  EXPECT_EQ(extract_tokens_from_data(steps), (TokenTriple{3, 2, 0, 5}));
  // A negative count becomes 0 before the total is formed, which gives 7 and not 3.
  EXPECT_EQ(
      extract_tokens_from_data(json::parse(R"({"usageMetadata":{"promptTokenCount":-4,"candidatesTokenCount":7}})")),
      (TokenTriple{0, 7, 0, 7}));

  EXPECT_EQ(timestamp_to_date(0), "1970-01-01");
  // One millisecond before the epoch belongs to the day before, so the division must round down
  // and not towards zero.
  EXPECT_EQ(timestamp_to_date(-1), "1969-12-31");
  EXPECT_EQ(timestamp_to_date(kNow), "2026-03-10");
  // A timestamp too large for a calendar date falls back to the epoch day.
  EXPECT_EQ(timestamp_to_date(INT64_MAX), "1970-01-01");
  EXPECT_EQ(start_of_day_millis(kNow), kToday);
}

} // namespace
} // namespace morvane::commands::cost_analytics
