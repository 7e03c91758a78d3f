// Message cost: token counts, prices, tier factors and the cost of whole messages against a small catalog; cost
// snapshots written by the back-fill and the recalculation into real database files.

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/harness.hpp"
#include "storage/chats.hpp"
#include "storage/message_cost.hpp"
#include "storage_test_support.hpp"
#include "json/read.hpp"
#include "json/write.hpp"

namespace database = morvane::database;
namespace stored = morvane::commands::database;
using namespace morvane::storage_test;
using json = nlohmann::json;
using stored::MessageCost;
using stored::ModelPrices;

namespace {

// Providers in catalog order: alpha, beta, gamma (gamma bills by energy). "alpha/shared" is listed without prices,
// so a bare "shared" takes beta's; gamma's own "shared" price comes later in catalog order and never wins.
const stored::PriceCatalog& catalog() {
  // Both objects are function-local statics: they are built once, on first use, and the lambda
  // below can use `overrides` without capturing it. std::less<> allows a lookup by string_view
  // without making a std::string.
  static const std::map<std::string, std::optional<ModelPrices>, std::less<>> overrides = {
      {"alpha/a-model", ModelPrices{1.0, 4.0, 0.25}}, {"alpha/shared", std::nullopt},
      {"beta/shared", ModelPrices{2.0, 8.0, 0.5}},    {"gamma/shared", ModelPrices{100.0, 100.0, 100.0}},
      {"vendor/raw-id", ModelPrices{5.0, 10.0, 1.0}},
  };
  static const stored::PriceCatalog prices{
      .provider_ids = {"alpha", "beta", "gamma"},
      .override_prices = [](std::string_view key) -> std::optional<ModelPrices> {
        auto found = overrides.find(key);
        // A key listed without prices and an unknown key both answer nullopt, so the caller cannot
        // tell them apart here.
        return found == overrides.end() ? std::nullopt : found->second;
      },
      .bills_by_energy = [](std::string_view provider) { return provider == "gamma"; },
      .half_price_tier = "flex",
  };
  return prices;
}

// Prices are per million tokens, so at the plain tier a million tokens costs exactly the listed
// price.
constexpr double kMillion = 1'000'000;

// Amounts are compared within 1e-9 because they come from sums and products of doubles; the source
// must match exactly.
void expect_cost(const MessageCost& actual, const MessageCost& expected, const std::string& label) {
  EXPECT_EQ(actual.source, expected.source) << label;
  EXPECT_NEAR(actual.input, expected.input, 1e-9) << label;
  EXPECT_NEAR(actual.cache, expected.cache, 1e-9) << label;
  EXPECT_NEAR(actual.output, expected.output, 1e-9) << label;
  EXPECT_NEAR(actual.total, expected.total, 1e-9) << label;
  EXPECT_NEAR(actual.saved, expected.saved, 1e-9) << label;
}

TEST(MessageCost, TokenCountsFromEveryUsageShape) {
  struct Case {
    const char* label;
    const char* usage;
    stored::UsageTokens expected;
  };
  // Expected values are input, cached, output and reasoning tokens. Reasoning reported inside the
  // completion is taken out of the output: 100 with 30 reasoning gives 70 and 30. Where
  // total_tokens shows 50 + 20 + 30 = 100, the reasoning lies beside the completion, which stays
  // 20. Reasoning of 40 against a completion of 10 cannot lie inside it, so both counts stand;
  // subtracting would go below zero.
  const Case cases[] = {
      {"interactions totals",
       R"({"total_input_tokens":10,"total_cached_tokens":4,"total_output_tokens":7,
         "total_thought_tokens":3,"promptTokenCount":99})",
       {10, 4, 7, 3}},
      {"generate-content counts",
       R"({"promptTokenCount":20,"cachedContentTokenCount":5,"candidatesTokenCount":8,
         "thoughtsTokenCount":2})",
       {20, 5, 8, 2}},
      {"chat completions: reasoning is inside the completion",
       R"({"prompt_tokens":50,"completion_tokens":100,
         "prompt_tokens_details":{"cached_tokens":12},"completion_tokens_details":{"reasoning_tokens":30}})",
       {50, 12, 70, 30}},
      {"reasoning above the completion is counted beside it",
       R"({"completion_tokens":10,"thought_tokens":40})",
       {0, 0, 10, 40}},
      {"chat completions: reasoning beside the completion, as the total shows",
       R"({"prompt_tokens":50,"completion_tokens":20,"total_tokens":100,
         "completion_tokens_details":{"reasoning_tokens":30}})",
       {50, 0, 20, 30}},
      {"a total output count is taken as it is",
       R"({"completion_tokens":100,"total_output_tokens":90,
         "total_thoughts_tokens":30})",
       {0, 0, 90, 30}},
      {"a count that is no number falls to the next key",
       R"({"total_input_tokens":"9","prompt_tokens":6.5})",
       {6.5, 0, 0, 0}},
      {"a dotted key looks one object deeper only",
       R"({"prompt_tokens_details":5,"cached_tokens":null})",
       {0, 0, 0, 0}},
      {"no object", R"([1,2])", {0, 0, 0, 0}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(stored::extract_usage_tokens(json::parse(c.usage)), c.expected) << c.label;
}

TEST(MessageCost, StepModelAndTier) {
  struct Case {
    const char* step;
    const char* model;
    const char* tier;
  };
  // The model is sought in the request payload, then the timing, then the payload's agent, and
  // ends as "unknown"; a model that is no text, such as 7, is passed over. In the timing,
  // service_tier comes before serviceTier, and its value 5 leads to the half-price tier instead of
  // the other key. A chunk that has an "interaction" is searched there, so the "priority" beside
  // "interaction":7 is ignored and the later "standard" is found.
  const Case cases[] = {
      {R"({"requestPayload":{"model":"r","agent":"g"},"timing":{"model":"t","serviceTier":"priority"}})", "r",
       "priority"},
      {R"({"requestPayload":{"agent":"g"},"timing":{"model":"t","service_tier":5,"serviceTier":"priority"}})", "t",
       "flex"},
      {R"({"requestPayload":{"model":7,"agent":"g"},"rawChunks":[{"service_tier":1},{"interaction":{"serviceTier":"Default"}}]})",
       "g", "Default"},
      {R"({"rawChunks":[{"interaction":7,"service_tier":"priority"},"text",{"service_tier":"standard"}]})", "unknown",
       "standard"},
      {R"({"timing":null})", "unknown", "flex"},
  };
  for (const auto& c : cases) {
    json step = json::parse(c.step);
    EXPECT_EQ(stored::extract_message_model(step), c.model) << c.step;
    EXPECT_EQ(stored::extract_service_tier(catalog(), step), c.tier) << c.step;
  }
}

// Prices are listed as input, output and cached input. A model that no rule or provider prices
// gets 0.35, 1.38 and 0. Free models are recognised after the provider prefix is removed, as
// "gamma/gemma-3-27b" shows.
TEST(MessageCost, ModelPrices) {
  struct Case {
    const char* model;
    ModelPrices expected;
  };
  const Case cases[] = {
      {"vendor/raw-id", {5, 10, 1}},        // the override of the id itself
      {"a-model", {1, 4, 0.25}},            // bare: alpha prices it
      {"shared", {2, 8, 0.5}},              // alpha lists it without prices: beta's, not gamma's
      {"gamma/openai/shared", {2, 8, 0.5}}, // both prefixes go, then the first provider pricing it
      {"models/a-model", {1, 4, 0.25}},
      {"beta/alpha/a-model", {0.35, 1.38, 0}}, // at most one provider prefix is removed
      {"gamma/gemma-3-27b", {0, 0, 0}},        // free
      {"Gemma-2", {0.35, 1.38, 0}},            // the free rule is case-sensitive
      {"nobody-prices-this", {0.35, 1.38, 0}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(stored::get_model_pricing(catalog(), c.model), c.expected) << c.model;
}

TEST(MessageCost, TierFactorsAndCachedInput) {
  struct Case {
    const char* tier;
    double input, cached, output;
    stored::TierCost expected;
  };
  // beta/shared: 2 in, 8 out, 0.5 cached, per million.
  const Case cases[] = {
      {"default", kMillion, 0, kMillion, {2, 0, 8}},
      {"PRIORITY", kMillion, 0, kMillion, {3.6, 0, 14.4}},
      {"Priority", kMillion, 0, kMillion, {3.6, 0, 14.4}},
      {"FLEX", kMillion, 0, kMillion, {1, 0, 4}},
      {"standard", 3 * kMillion, kMillion, 0, {4, 0.5, 0}},
      {"default", kMillion, 2 * kMillion, 0, {0, 1, 0}}, // more cached than input: still charged
  };
  for (const auto& c : cases) {
    auto cost = stored::calculate_cost_with_tier(catalog(), "shared", c.tier, c.input, c.cached, c.output);
    EXPECT_NEAR(cost.input, c.expected.input, 1e-9) << c.tier;
    EXPECT_NEAR(cost.cached, c.expected.cached, 1e-9) << c.tier;
    EXPECT_NEAR(cost.output, c.expected.output, 1e-9) << c.tier;
  }
}

TEST(MessageCost, WholeMessages) {
  struct Case {
    const char* label;
    const char* message;
    // In order: source, input, cache, output, total, saved. For a billed message the whole bill
    // stands under input as well as total, and cache carries the reported cache savings, which are
    // not added to the total.
    MessageCost expected;
  };
  // Distinct sources, or a bill without one, give "sse_comment_billed"; a step billed at 0 adds no
  // source. For energy billing the saving is the token estimate of the billed steps less the bill:
  // 1M prompt tokens of "shared" cost 2, so a bill of 0.5 saves 1.5. The unbilled second step does
  // not raise that estimate, and a bill of 5 gives 0, not -3.
  const Case cases[] = {
      {"billed steps win over any usage",
       R"({"diagnostics":[
           {"timing":{"cost":{"request_cost_usd":0.02,"cache_savings_usd":0.005,"source":"beta_billed"},
                      "usage":{"prompt_tokens":1000000},"model":"shared"}},
           {"timing":{"cost":{"request_cost_usd":0.01,"source":"beta_billed"}}},
           {"timing":{"cost":{"request_cost_usd":0,"source":"other"}}}],
          "usage":{"prompt_tokens":5000000},"model":"shared"})",
       {"beta_billed", 0.03, 0.005, 0, 0.03, 0}},
      {"billed steps with two sources",
       R"({"diagnostics":[{"timing":{"cost":{"request_cost_usd":0.5,"source":"beta_billed"}}},
                          {"timing":{"cost":{"request_cost_usd":0.25,"source":"alpha_billed"}}}]})",
       {"sse_comment_billed", 0.75, 0, 0, 0.75, 0}},
      {"one billed step without a source",
       R"({"diagnostics":[{"timing":{"cost":{"request_cost_usd":0.5}}}]})",
       {"sse_comment_billed", 0.5, 0, 0, 0.5, 0}},
      {"energy billing: the estimate above the bill is saved",
       R"({"diagnostics":[{"timing":{"cost":{"request_cost_usd":0.5,"source":"gamma_billed"},"serviceTier":"default",
                                     "usage":{"prompt_tokens":1000000},"model":"shared"}},
                          {"timing":{"usage":{"prompt_tokens":1000000},"model":"shared","serviceTier":"default"}}]})",
       {"gamma_billed", 0.5, 0, 0, 0.5, 1.5}},
      {"energy billing: an estimate below the bill saves nothing",
       R"({"diagnostics":[{"timing":{"cost":{"request_cost_usd":5,"source":"gamma_billed"},"serviceTier":"default",
                                     "usage":{"prompt_tokens":1000000},"model":"shared"}}]})",
       {"gamma_billed", 5, 0, 0, 5, 0}},
      {"token billing saves nothing",
       R"({"diagnostics":[{"timing":{"cost":{"request_cost_usd":0.5,"source":"beta_billed"},"serviceTier":"default",
                                     "usage":{"prompt_tokens":1000000},"model":"shared"}}]})",
       {"beta_billed", 0.5, 0, 0, 0.5, 0}},
      {"usage only and no tier: half price",
       R"({"model":"shared","usage":{"prompt_tokens":1000000,"completion_tokens":1000000}})",
       {{}, 1, 0, 4, 5, 0}},
      {"whole-message tier in any case",
       R"({"model":["shared"],"serviceTier":"PRIORITY","service_tier":"flex","usage":{"prompt_tokens":1000000}})",
       {{}, 3.6, 0, 0, 3.6, 0}},
      {"a tier that is no text is half price",
       R"({"model":"shared","service_tier":1,"usageMetadata":{"promptTokenCount":1000000},
           "usage":{"prompt_tokens":9000000}})",
       {{}, 1, 0, 0, 1, 0}},
      {"reasoning tokens are priced as output",
       R"({"model":"shared","serviceTier":"default","usage":{"completion_tokens":1000000,
           "completion_tokens_details":{"reasoning_tokens":300000}}})",
       {{}, 0, 0, 8, 8, 0}},
      {"steps: timing usage, chunk usage, summariser",
       R"({"diagnostics":[
           {"timing":{"usage":{"prompt_tokens":1000000},"model":"a-model","serviceTier":"default"}},
           {"requestPayload":{"model":"shared"},
            "rawChunks":[{"x":1},{"interaction":{"usage":{"completion_tokens":1000000},"service_tier":"priority"}}]},
           {"requestPayload":{"agent":"a-model"},
            "summarizationData":{"summarizerUsage":{"promptTokens":1000000,"completionTokens":500000}}},
           "not a step"],
          "usage":{"prompt_tokens":9000000},"model":"shared"})",
       {{}, 2, 0, 16.4, 18.4, 0}},
      {"a step with zero usage lets the message usage count",
       R"({"diagnostics":[{"timing":{"usage":{}}}],"model":"shared","serviceTier":"default",
           "usage":{"prompt_tokens":2000000,"cached_tokens":1000000}})",
       {{}, 2, 0.5, 0, 2.5, 0}},
      {"not an object", R"("text")", {}},
  };
  // The steps case adds up to input 1 + 1 and output 14.4 + 2. The first step costs 1 at the
  // default tier, the second 8 x 1.8 = 14.4 at priority. The summariser is charged at full price
  // although its step names no tier: 1M at 1 and 0.5M at 4. Because the steps yield a cost, the 9M
  // tokens of the message usage are left out.
  for (const auto& c : cases)
    expect_cost(stored::extract_message_cost(catalog(), json::parse(c.message)), c.expected, c.label);
}

// Each amount is multiplied by the rate of 2. "source" and "saved" appear when there is something
// to put in them, which is why the estimated case has neither. The subscription case pays a sixth
// of its converted total, 1.2 / 6 = 0.2, and drops the saving of 1.5. Infinity becomes null, since
// JSON has no such number.
TEST(MessageCost, SnapshotAmounts) {
  struct Case {
    const char* label;
    MessageCost cost;
    const char* message;
    const char* expected; // without "timestamp"
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"estimated",
       {{}, 0.004, 0.001, 0.005, 0.01, 0},
       R"({"model":"shared"})",
       R"({"cache":0.002,"input":0.008,"output":0.01,"rate":2.0,"total":0.02})"},
      {"billed by energy",
       {"gamma_billed", 0.5, 0, 0, 0.5, 1.5},
       R"({"model":"x"})",
       R"({"cache":0.0,"input":1.0,"output":0.0,"rate":2.0,"saved":3.0,"source":"gamma_billed","total":1.0})"},
      {"subscription: paid, never saved",
       {"gamma_billed", 0.6, 0, 0, 0.6, 1.5},
       R"({"model":["opencode-go/m"]})",
       R"({"cache":0.0,"input":1.2,"output":0.0,"paid":0.2,"rate":2.0,"source":"gamma_billed","total":1.2})"},
      {"an amount that is not finite",
       {{}, inf, 0, 0, inf, 0},
       R"({})",
       R"({"cache":0.0,"input":null,"output":0.0,"rate":2.0,"total":null})"},
  };
  for (const auto& c : cases) {
    json snapshot = stored::build_cost_snapshot(c.cost, json::parse(c.message), 2.0, 1234);
    EXPECT_EQ(snapshot["timestamp"], 1234) << c.label;
    // Removed after its own check so that the number of fields can be compared with the expected
    // object.
    snapshot.erase("timestamp");
    json expected = json::parse(c.expected);
    // The loop below visits expected keys, so an extra field in the snapshot would go unnoticed
    // without this count.
    ASSERT_EQ(snapshot.size(), expected.size()) << c.label << ": " << snapshot.dump();
    for (const auto& [key, value] : expected.items()) {
      if (value.is_number())
        EXPECT_NEAR(snapshot[key].get<double>(), value.get<double>(), 1e-12) << c.label << " " << key;
      else
        EXPECT_EQ(snapshot[key], value) << c.label << " " << key;
    }
  }
  EXPECT_EQ(stored::get_subscription_ratio(json::parse(R"({"model":"opencode-go/m"})")), 1.0 / 6.0);
  // The subscription prefix counts at the start of the model id, not behind another provider's
  // prefix.
  EXPECT_EQ(stored::get_subscription_ratio(json::parse(R"({"model":"x/opencode-go/m"})")), std::nullopt);
}

// --- the commands on a real database ---------------------------------------------------------------------------

class CostSnapshots : public ::testing::Test {
protected:
  // The harness has to run before backfill() asks it for the handle through which progress is
  // reported.
  void SetUp() override { harness_.start(morvane::shell::Builder()); }

  // Chat "c1" holds a user message and four answers saved through the stored form, whose `data` column then holds
  // neither the model, nor the promoted tier, nor the step timings; chat "c2" holds no answer.
  //   a1: one step whose usage only the raw chunk carried (1M prompt tokens of "shared", no step tier): 1.00 $
  //   a2: message usage, model "shared" and tier "PRIORITY" (1M prompt tokens): 3.60 $
  //   a3: a "gemma" model: nothing to pay
  //   a4: message usage (1M prompt tokens, no tier), "cost_snapshots" stored as an array: 1.00 $
  void seed() {
    json chat = json::parse(R"({"id":"c1","title":"Costs","updatedAt":1,"messages":[
        {"id":"u1","role":"user","timestamp":1,"text":"hello"},
        {"id":"a1","role":"model","parentId":"u1","timestamp":2,"model":"shared","serviceTier":"priority","text":"one",
         "diagnostics":[{"step":1,"requestPayload":{"model":"shared"},
                         "rawChunks":[{"usage":{"prompt_tokens":1000000}}]}]},
        {"id":"a2","role":"model","parentId":"u1","timestamp":3,"model":"shared","serviceTier":"PRIORITY",
         "usage":{"prompt_tokens":1000000}},
        {"id":"a3","role":"model","parentId":"u1","timestamp":4,"model":"gemma-3","usage":{"prompt_tokens":1000000}},
        {"id":"a4","role":"model","parentId":"u1","timestamp":5,"model":"shared","usage":{"prompt_tokens":1000000},
         "cost_snapshots":[1]}]})");
    save(chat);
    save(json::parse(R"({"id":"c2","title":"Empty","updatedAt":2,"messages":[
        {"id":"u2","role":"user","timestamp":1,"text":"alone"}]})"));
  }

  // Reads the JSON into a Chat and stores it with put_chat, so the rows have the form of a real
  // save. A failed ASSERT leaves this helper, not the test that called seed().
  void save(const json& chat) {
    auto record = morvane::json::read_value<stored::Chat>(chat);
    ASSERT_TRUE(record) << record.error().message;
    auto saved = stored::direct::put_chat(connection_, *record);
    ASSERT_TRUE(saved) << saved.error().message;
  }

  // Returns the raw `data` column, without the values that loading a message restores from other
  // places. A step can succeed and still yield no row, hence the test of both the result and its
  // value.
  json stored_data(std::string_view id) {
    auto statement = connection_.prepare("SELECT data FROM messages WHERE id = ?");
    EXPECT_TRUE(statement);
    statement->bind(1, id);
    auto row = statement->step();
    EXPECT_TRUE(row && *row) << id;
    return json::parse(statement->text(0));
  }

  // Gives null when the message has no snapshots or none in this currency, so a test can check for
  // absence without an exception.
  json snapshot(std::string_view id, const char* currency) {
    json data = stored_data(id);
    return data.value("cost_snapshots", json::object()).value(currency, json());
  }

  // The progress payloads emitted so far, waiting up to `wait` for `expected` of them.
  std::vector<json> progress(std::size_t expected, std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    std::vector<json> events;
    auto deadline = std::chrono::steady_clock::now() + wait;
    // Events are gathered over several rounds, because one take may bring just part of them. The
    // loop ends at the expected count or at the deadline, so callers must check the size: it can
    // fall short, and a last batch can carry it past the count.
    while (events.size() < expected && std::chrono::steady_clock::now() < deadline) {
      for (const auto& delivery : harness_.shell->take_deliveries()) {
        if (delivery.event == stored::BackfillProgress::event_name)
          events.push_back(json::parse(delivery.payload));
      }
      if (events.size() < expected)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return events;
  }

  static std::string or_error(const morvane::Result<json>& result) {
    return result ? result->dump() : "error: " + result.error().message;
  }

  // The result is written with its fields in the order the expected strings show, whereas progress
  // payloads pass through json::parse and are dumped with sorted keys.
  std::string backfill(const char* currency, double rate) {
    auto result = stored::direct::backfill_cost_snapshots(connection_, harness_.handle(), catalog(), currency, rate);
    return result ? morvane::json::write_compact(*result) : "error: " + result.error().message;
  }

  morvane::shell::testing::Harness harness_;
  // Declared before connection_, which opens its database in this folder; the reverse order of
  // destruction closes the connection first.
  TempFolder folder_;
  database::Connection connection_ = open_ready_database(folder_.path());
};

TEST_F(CostSnapshots, BackfillPricesTheMessagesAsLoadedAndReportsEachChat) {
  seed();
  json before = stored_data("a1");
  // Three answers get a snapshot; a3 is free and counts as skipped. The user messages are in
  // neither count.
  EXPECT_EQ(backfill("EUR", 2), R"({"totalChats":2,"totalMessages":4,"updated":3,"skipped":1})");

  auto events = progress(2);
  ASSERT_EQ(events.size(), 2u);
  // Each event carries the counts from before its chat is worked on: zeros for the first, then 3
  // updated and 1 skipped once "Costs" is done.
  EXPECT_EQ(events[0].dump(), R"({"chatIndex":1,"chatName":"Costs","skipped":0,"totalChats":2,"updated":0})");
  EXPECT_EQ(events[1].dump(), R"({"chatIndex":2,"chatName":"Empty","skipped":1,"totalChats":2,"updated":3})");

  json a1 = snapshot("a1", "EUR");
  // The million prompt tokens cost 2 x 0.5 = 1 dollar, as the step names no tier, and the rate of
  // 2 doubles that. The priority stored on the message itself does not apply to the step.
  EXPECT_NEAR(a1.value("total", 0.0), 2.0, 1e-9) << a1.dump();
  EXPECT_NEAR(a1.value("input", 0.0), 2.0, 1e-9);
  EXPECT_EQ(a1["rate"], 2.0);
  EXPECT_TRUE(a1["timestamp"].is_number_integer());
  EXPECT_NEAR(snapshot("a2", "EUR").value("total", 0.0), 7.2, 1e-9);
  EXPECT_TRUE(snapshot("a3", "EUR").is_null());
  // The stored array [1] gives way to an object with the one new currency, which the next check
  // reads by its key.
  EXPECT_EQ(stored_data("a4")["cost_snapshots"].size(), 1u);
  EXPECT_NEAR(snapshot("a4", "EUR").value("total", 0.0), 2.0, 1e-9);
  // Every snapshot of one run carries the same time.
  EXPECT_EQ(snapshot("a2", "EUR")["timestamp"], a1["timestamp"]);

  // Only the snapshot was added: the row keeps its stored form (no model, tier or timing copied into it).
  json after = stored_data("a1");
  after.erase("cost_snapshots");
  EXPECT_EQ(after, before);

  // A second run finds every readable answer done.
  EXPECT_EQ(backfill("EUR", 2), R"({"totalChats":2,"totalMessages":4,"updated":0,"skipped":4})");
}

// Every answer of one chat priced as the analytics price them, the trash included: the figures the interface shows.
TEST_F(CostSnapshots, ChatCostsPriceEveryAnswerOfTheChatOnce) {
  seed();
  // Marks a4 as deleted; it must still be priced below.
  ASSERT_TRUE(connection_.execute("UPDATE messages SET is_deleted = 1 WHERE id = 'a4'"));
  auto costs = stored::direct::chat_message_costs(connection_, catalog(), "c1");
  ASSERT_TRUE(costs) << costs.error().message;
  const json& messages = (*costs)["messages"];
  std::vector<std::string> ids;
  for (const auto& [id, cost] : messages.items())
    ids.push_back(id);
  // JSON objects iterate by sorted key, so the order is fixed; u1 is missing because it is not an
  // answer.
  EXPECT_EQ(ids, (std::vector<std::string>{"a1", "a2", "a3", "a4"}));
  const std::map<std::string, double> expected = {{"a1", 1.0}, {"a2", 3.6}, {"a3", 0.0}, {"a4", 1.0}};
  for (const auto& [id, total] : expected) {
    // The default of -1 makes a missing field fail even for a3, whose expected cost is 0.
    EXPECT_NEAR(messages[id].value("total", -1.0), total, 1e-9) << id;
    EXPECT_NEAR(messages[id].value("input", -1.0), total, 1e-9) << id;
  }
  // 1 + 3.6 + 0 + 1, in dollars: no exchange rate is applied here.
  EXPECT_NEAR((*costs)["total"].get<double>(), 5.6, 1e-9);
  EXPECT_EQ(stored::direct::chat_message_costs(connection_, catalog(), "c2")->dump(), R"({"messages":{},"total":0.0})");
}

TEST_F(CostSnapshots, BackfillAnswersWithoutStorageForDollarsAndRefusesBadRates) {
  seed();
  // Dollars are the base currency, so the answer is all zeros even though the database holds four
  // answers.
  EXPECT_EQ(backfill("USD", 2), R"({"totalChats":0,"totalMessages":0,"updated":0,"skipped":0})");
  EXPECT_EQ(backfill("EUR", 0), "error: Invalid exchange rate");
  EXPECT_EQ(backfill("EUR", -1), "error: Invalid exchange rate");
  EXPECT_EQ(backfill("EUR", std::nan("")), "error: Invalid exchange rate");
  // Waits 200 ms to give a stray event time to arrive; neither the dollar run nor the refused
  // rates may report progress.
  EXPECT_TRUE(progress(1, std::chrono::milliseconds(200)).empty());
  EXPECT_FALSE(stored_data("a1").contains("cost_snapshots"));
}

TEST_F(CostSnapshots, BackfillSkipsRowsItCannotRead) {
  seed();
  ASSERT_TRUE(connection_.execute_batch(
      "INSERT INTO messages (id, chat_id, role, timestamp, data) VALUES ('bad', 'c2', 'model', 1, 'not json');"
      "INSERT INTO messages (id, chat_id, role, timestamp, data) VALUES ('nul', 'c2', 'model', 2, NULL);"
      "INSERT INTO messages (id, chat_id, role, timestamp, data) VALUES ('arr', 'c2', 'model', 3, '[]');"));
  // "nul" is not counted as read; "bad" and "arr" are read and skipped.
  EXPECT_EQ(backfill("EUR", 1), R"({"totalChats":2,"totalMessages":6,"updated":3,"skipped":4})");
}

TEST_F(CostSnapshots, RecalculationReplacesOneCurrencyAndKeepsTheOthers) {
  seed();
  ASSERT_EQ(backfill("EUR", 2), R"({"totalChats":2,"totalMessages":4,"updated":3,"skipped":1})");
  ASSERT_EQ(backfill("GBP", 0.5), R"({"totalChats":2,"totalMessages":4,"updated":3,"skipped":1})");
  // Kept whole, timestamp included, to show later that recalculating EUR leaves the GBP entry
  // untouched.
  json gbp = snapshot("a2", "GBP");

  auto again = stored::direct::recalculate_cost_snapshot(connection_, catalog(), "c1", "a2", "EUR", 3);
  ASSERT_TRUE(again) << again.error().message;
  // The 3.6 dollars of a2 at the new rate of 3; the earlier EUR total was 7.2.
  EXPECT_NEAR(again->value("total", 0.0), 10.8, 1e-9) << again->dump();
  EXPECT_EQ(snapshot("a2", "EUR"), *again);
  EXPECT_EQ(snapshot("a2", "GBP"), gbp);

  // The chat id is not used to find the message.
  EXPECT_TRUE(stored::direct::recalculate_cost_snapshot(connection_, catalog(), "other", "a4", "EUR", 1));
}

TEST_F(CostSnapshots, RecalculationFailures) {
  seed();
  ASSERT_TRUE(connection_.execute_batch(
      "INSERT INTO messages (id, chat_id, role, timestamp, data) VALUES ('arr', 'c2', 'model', 3, '[1]');"
      "INSERT INTO messages (id, chat_id, role, timestamp, data) VALUES ('bad', 'c2', 'model', 3, '{');"));
  struct Case {
    const char* id;
    const char* currency;
    double rate;
    const char* error;
  };
  // Unlike the back-fill, which answers zeros for dollars and skips what it cannot price, a
  // recalculation of one message reports each of these as an error. Both an array and text that
  // does not parse give the same message, and a3 fails because its cost is zero.
  const Case cases[] = {
      {"a1", "USD", 2, "Recalculation not needed for USD (base currency)"},
      {"a1", "EUR", 0, "Invalid exchange rate"},
      {"missing", "EUR", 1, "Query returned no rows"},
      {"arr", "EUR", 1, "Message data is not a valid JSON object"},
      {"bad", "EUR", 1, "Message data is not a valid JSON object"},
      {"a3", "EUR", 1, "No cost data found for this message"},
  };
  for (const auto& c : cases) {
    auto result = stored::direct::recalculate_cost_snapshot(connection_, catalog(), "c1", c.id, c.currency, c.rate);
    ASSERT_FALSE(result) << c.id << ": " << result->dump();
    EXPECT_EQ(result.error().message, c.error) << c.id;
  }
  EXPECT_FALSE(stored_data("a1").contains("cost_snapshots"));
}

// A save that holds the write lock while a snapshot writer starts must survive it: the snapshot is added to what
// that save wrote, not to the row as it was before.
TEST_F(CostSnapshots, SnapshotWritersKeepAConcurrentSave) {
  seed();
  // Runs once for each writer, with a currency of its own, so the second round cannot pass on the
  // snapshot left by the first.
  for (bool backfilling : {true, false}) {
    auto other = database::Connection::open(folder_.path() / "app.db");
    ASSERT_TRUE(other) << other.error().message;
    // BEGIN IMMEDIATE takes SQLite's write lock at once instead of at the first write. The note
    // stays uncommitted, so a writer that read the row now would see it without the note.
    ASSERT_TRUE(other->execute_batch("BEGIN IMMEDIATE;"
                                     "UPDATE messages SET data = json_set(data, '$.note', 'saved') WHERE id = 'a2';"));
    // Commits from another thread after 300 ms, while this thread is already inside the snapshot
    // writer. The writer therefore has to wait for the lock and then read the row afresh.
    std::thread saver([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_TRUE(other->execute_batch("COMMIT;"));
    });
    const char* currency = backfilling ? "EUR" : "GBP";
    std::string outcome =
        backfilling
            ? backfill(currency, 1)
            : or_error(stored::direct::recalculate_cost_snapshot(connection_, catalog(), "c1", "a2", currency, 1));
    // Joined before any assertion that could leave the function: destroying a thread that is still
    // joinable ends the program. It also ensures that the commit is over before the row is read.
    saver.join();
    EXPECT_EQ(outcome.rfind("error", 0), std::string::npos) << outcome;
    json data = stored_data("a2");
    EXPECT_EQ(data.value("note", ""), "saved") << currency << ": " << data.dump();
    // Both the note and the snapshot must be present: a2 costs 3.6 dollars, unchanged at a rate of
    // 1.
    EXPECT_NEAR(data["cost_snapshots"][currency].value("total", 0.0), 3.6, 1e-9) << currency << ": " << data.dump();
    // Removes the note so that the next round has to find the one written by its own save.
    ASSERT_TRUE(connection_.execute_batch("UPDATE messages SET data = json_remove(data, '$.note') WHERE id = 'a2'"));
  }
}

} // namespace
