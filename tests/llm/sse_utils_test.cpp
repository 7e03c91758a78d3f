// Billing notices in their three forms, the billed-source names, and the folding of a request's raw chunks.

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "llm/sse_utils.hpp"
#include "llm/stream_state.hpp"

namespace {

using namespace morvane::commands::agent::sse_utils;
using nlohmann::json;

// One provider with energy billing off and one with it on. The flag is passed into every expected
// cost record, and it decides whether energy notices are read at all, so the comment and
// chunk-cost tests try both.
const BillingInfo kToken{.provider_id = "openrouter", .energy_billing = false};
const BillingInfo kEnergy{.provider_id = "neuralwatt", .energy_billing = true};

// Builds the expected record through cost_record itself, so the tables check amounts, savings and
// source, while the record's literal shape is pinned once in the first test. With kToken the
// source comes out as "openrouter_billed".
json cost(double amount, double savings, const BillingInfo& billing) {
  return cost_record(billing.provider_id + "_billed", billing.energy_billing, amount, savings);
}

TEST(SseUtils, CostRecordAndSourceNames) {
  // nlohmann holds infinity in memory as a float that does not equal null, so this passes only if
  // cost_record puts a real null in place of a non-finite amount. The finite savings beside it
  // must survive.
  EXPECT_EQ(
      cost_record("x_billed", true, std::numeric_limits<double>::infinity(), 0.5),
      json::parse(R"({"request_cost_usd":null,"cache_savings_usd":0.5,"source":"x_billed","cost_billing":"energy"})"));
  EXPECT_EQ(billed_source_name({.provider_id = "sse_comment"}), "sse_comment_billed");
  EXPECT_EQ(billed_source_name({.provider_id = ""}), "sse_comment_billed");
  EXPECT_EQ(billed_source_name(kToken), "openrouter_billed");
  // Formed once and kept: the same text every time.
  EXPECT_EQ(&billed_source_name(kToken), &billed_source_name(kToken));
}

TEST(SseUtils, CostFromUsage) {
  // An empty optional means that no record may be made. Ticks are ten billion to the dollar:
  // 25000000 / 1e10 = 0.0025. Zero ticks is a valid answer and beats the cost of 3, whereas
  // negative ticks give way to cost. A plain cost must be a number above zero, so 0, -1 and the
  // quoted "0.4" yield nothing, and so does usage that is an array.
  const std::vector<std::pair<const char*, std::optional<double>>> cases = {
      {R"({"cost_in_usd_ticks": 25000000})", 0.0025},
      {R"({"cost_in_usd_ticks": 0, "cost": 3})", 0.0},
      {R"({"cost_in_usd_ticks": -5, "cost": 0.3})", 0.3},
      {R"({"cost_in_usd_ticks": 1.5})", std::nullopt},
      {R"({"cost": 0})", std::nullopt},
      {R"({"cost": -1})", std::nullopt},
      {R"({"cost": "0.4"})", std::nullopt},
      {R"([{"cost": 1}])", std::nullopt},
  };
  for (const auto& [usage, amount] : cases) {
    const auto found = cost_from_usage(json::parse(usage), kToken);
    // Amounts are compared as exact doubles, without tolerance, so a change in the order of
    // arithmetic inside the conversion can fail a row.
    EXPECT_EQ(found, amount ? std::optional<json>(cost(*amount, 0.0, kToken)) : std::nullopt) << usage;
  }
}

TEST(SseUtils, InferenceCostChunk) {
  // Here the cost has to be a string, the reverse of the usage rule: "0.5" would count but the
  // number 0.5 does not. A leading plus and an exponent are read, so "+1e-3" gives 0.001, but a
  // leading space, text or zero gives nothing. The type tag must be inference-cost.
  const std::vector<std::pair<const char*, std::optional<double>>> cases = {
      {R"({"x-opencode-type": "inference-cost", "cost": "0.0042"})", 0.0042},
      {R"({"x-opencode-type": "inference-cost", "cost": "+1e-3"})", 0.001},
      {R"({"x-opencode-type": "inference-cost", "cost": "0"})", std::nullopt},
      {R"({"x-opencode-type": "inference-cost", "cost": "abc"})", std::nullopt},
      {R"({"x-opencode-type": "inference-cost", "cost": " 1"})", std::nullopt},
      {R"({"x-opencode-type": "inference-cost", "cost": 0.5})", std::nullopt},
      {R"({"x-opencode-type": "usage", "cost": "0.5"})", std::nullopt},
  };
  for (const auto& [chunk, amount] : cases) {
    const auto found = inference_cost_from_chunk(json::parse(chunk), kToken);
    EXPECT_EQ(found, amount ? std::optional<json>(cost(*amount, 0.0, kToken)) : std::nullopt) << chunk;
  }
}

TEST(SseUtils, BillingComments) {
  struct Case {
    const char* line;
    // A reference is enough because each row names kToken or kEnergy, which outlive the table.
    // Binding a temporary here would leave it dangling.
    const BillingInfo& billing;
    std::optional<json> energy;
    std::optional<json> cost;
  };
  const json one_cent = cost(0.01, 0.0, kToken);
  const json one_cent_energy = cost(0.01, 0.0, kEnergy);
  // Spaces around the colon and at the ends are ignored, but the colon itself is required. Energy
  // may be any JSON value, such as a bare 12, and is taken only under energy billing. A cost of
  // "x" counts as 0 and the record still appears because savings of 0.5 were read; an object with
  // neither field gives none. A closing brace ahead of the opening one is no object.
  const std::vector<Case> cases = {
      {R"(: cost {"request_cost_usd": 0.01})", kToken, std::nullopt, one_cent},
      {R"(: cost {"request_cost_usd": 0.01})", kEnergy, std::nullopt, one_cent_energy},
      {R"(  :   cost {"request_cost_usd": 0.01}  )", kToken, std::nullopt, one_cent},
      {R"(: energy {"kwh": 0.002})", kEnergy, json{{"kwh", 0.002}}, std::nullopt},
      {R"(: energy 12)", kEnergy, json(12), std::nullopt},
      {R"(: energy 12)", kToken, std::nullopt, std::nullopt},
      // Energy text that is no JSON falls through to the object search.
      {R"(: energy soon {"request_cost_usd": 0.01})", kEnergy, std::nullopt, one_cent_energy},
      {R"(: cost {"request_cost_usd": "x", "cache_savings_usd": 0.5})", kToken, std::nullopt, cost(0.0, 0.5, kToken)},
      {R"(: usage {"tokens": 3})", kToken, std::nullopt, std::nullopt},
      {R"(: } then {)", kToken, std::nullopt, std::nullopt},
      {R"(: no braces)", kToken, std::nullopt, std::nullopt},
      {R"(cost {"request_cost_usd": 0.01})", kToken, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // Both halves are checked on every row, so a cost line must also leave energy empty and the
    // reverse.
    const auto notice = parse_billing_comment(c.line, c.billing);
    EXPECT_EQ(notice.energy, c.energy) << c.line;
    EXPECT_EQ(notice.cost, c.cost) << c.line;
  }
}

TEST(SseUtils, MergingFoldsTextReasoningFinishReasonModelAndUsage) {
  const json note = {{"object", "provider.comment"}, {"type", "cost"}, {"cost", cost(0.01, 0.0, kToken)}};
  // The model is the first one that is not null, so m-1 stays when m-2 arrives. Usage is the last
  // one that is not null, so 6 replaces 5 and the closing null does not clear it. The string
  // "null" as a finish reason does not displace "stop".
  const std::vector<json> chunks = {
      json::parse(R"({"model":null,"choices":[{"delta":{"content":"Hel","reasoning_content":"r1"}}]})"),
      note,
      json::parse(
          R"({"model":"m-1","choices":[{"delta":{"content":"lo","thinking":"r2","reasoning":"r3"},"finish_reason":"stop"}]})"),
      json::parse(R"({"model":"m-2","choices":[{"delta":{},"finish_reason":"null"}]})"),
      json::parse(R"({"choices":[],"usage":{"total_tokens":5}})"),
      "not an object",
      json::parse(
          R"({"stepDelta":{"delta":{"text":"!","thoughtText":"t","thoughtSummaryText":"s"}},"usageMetadata":{"totalTokenCount":6}})"),
      json::parse(R"({"usage":null})"),
  };
  const auto merged = merge_raw_chunks(chunks);
  // Eight entries go in and seven are counted.
  EXPECT_EQ(merged.chunk_count, 7u);
  EXPECT_EQ(merged.model, json("m-1"));
  EXPECT_EQ(merged.usage, json::parse(R"({"totalTokenCount":6})"));
  ASSERT_EQ(merged.list.size(), 2u);
  // Content joins as "Hel" + "lo" + "!". Reasoning order within a chunk is set by the merge, not
  // by the input: nlohmann sorts object keys, which would put reasoning before thinking and give
  // r3r2 instead of r2r3.
  EXPECT_EQ(merged.list[0], json::parse(R"({"object":"chat.completion.chunk","model":"m-1","chunk_count":7,
      "usage":{"totalTokenCount":6},
      "choices":[{"index":0,"delta":{"content":"Hello!","reasoning_content":"r1r2r3ts"},"finish_reason":"stop"}]})"));
  EXPECT_EQ(merged.list[1], note);

  // No chunks still yield one list entry, with an empty delta and a null finish reason, and
  // without model or usage keys.
  const auto empty = merge_raw_chunks({});
  EXPECT_EQ(empty.chunk_count, 0u);
  EXPECT_FALSE(empty.model);
  EXPECT_FALSE(empty.usage);
  EXPECT_EQ(
      empty.list,
      std::vector<json>{json::parse(
          R"({"object":"chat.completion.chunk","chunk_count":0,"choices":[{"index":0,"delta":{},"finish_reason":null}]})")});
}

// A request's chunk list merges each chunk as it arrives: keeping only the merged form (and the first few chunks)
// answers as keeping every chunk does, before the answer has ended too.
TEST(SseUtils, AChunkListThatKeepsOnlyTheMergedFormMergesAsTheWholeList) {
  const json note = {{"object", "provider.comment"}, {"type", "energy"}, {"energy", {{"joules", 3}}}};
  std::vector<json> chunks;
  // The first two models are null, so the merged model appears only at the third chunk, as "m-2".
  // Notes follow i = 4 and i = 9, which puts them at positions 5 and 11 of 15 chunks in all.
  for (int i = 0; i < 12; ++i) {
    chunks.push_back(json{{"model", i < 2 ? json() : json("m-" + std::to_string(i))},
                          {"choices", json::array({json{{"delta", {{"content", std::to_string(i)}}}}})}});
    if (i % 5 == 4)
      chunks.push_back(note);
  }
  // Finish reason and usage come only in this last chunk, so all earlier steps compare an answer
  // that is still open.
  chunks.push_back(json::parse(R"({"choices":[{"delta":{},"finish_reason":"stop"}],"usage":{"total_tokens":9}})"));

  morvane::commands::agent::RawChunkList every(true), merged_only(false);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    every.push(chunks[i]);
    merged_only.push(chunks[i]);
    // The prefix includes the chunk just pushed, hence the + 1, and is merged from scratch as the
    // reference.
    const std::vector<json> so_far(chunks.begin(), chunks.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    const auto expected = merge_raw_chunks(so_far);
    for (const auto* list : {&every, &merged_only}) {
      // More pushes follow this call, so merged() must not disturb what the list has gathered.
      const auto merged = list->merged();
      EXPECT_EQ(merged.list, expected.list) << "after chunk " << i;
      EXPECT_EQ(merged.usage, expected.usage);
      EXPECT_EQ(merged.model, expected.model);
      EXPECT_EQ(merged.chunk_count, expected.chunk_count);
      // Size counts the chunks pushed, not those still held: it reaches 15 for both lists.
      EXPECT_EQ(list->size(), i + 1);
    }
  }
  EXPECT_EQ(every.snapshot(), chunks);
  // The range is valid only while kFirstKept is no more than the 15 chunks pushed.
  EXPECT_EQ(merged_only.snapshot(),
            std::vector<json>(chunks.begin(), chunks.begin() + morvane::commands::agent::RawChunkList::kFirstKept));
}

TEST(SseUtils, ChunkCostTakesTheLastFoundAndFallsBackToUsage) {
  const json cost_note = {{"object", "provider.comment"}, {"type", "cost"}, {"cost", {{"request_cost_usd", 0.2}}}};
  const json energy_note = {{"object", "provider.comment"}, {"type", "energy"}, {"energy", 7}};
  const json inference = {{"x-opencode-type", "inference-cost"}, {"cost", "0.3"}};
  const json usage = {{"cost", 0.9}};

  // Position decides, not kind: the inference chunk comes last and its 0.3 beats the note's 0.2,
  // and in the next call the reverse order gives 0.2. Usage of 0.9 is not consulted once a chunk
  // has given a cost.
  auto energy = extract_chunk_cost({cost_note, energy_note, inference}, usage, kEnergy);
  EXPECT_EQ(energy.energy, json(7));
  EXPECT_EQ(energy.cost, cost(0.3, 0.0, kEnergy));
  energy = extract_chunk_cost({inference, cost_note}, std::nullopt, kEnergy);
  // The note held only an amount, so the result is a rebuilt record with savings of 0 and the
  // provider's source.
  EXPECT_EQ(energy.cost, cost(0.2, 0.0, kEnergy));
  EXPECT_FALSE(energy.energy);

  // Without energy billing the notes are passed over, and usage answers when nothing else did.
  auto token = extract_chunk_cost({cost_note, energy_note}, usage, kToken);
  EXPECT_FALSE(token.energy);
  EXPECT_EQ(token.cost, cost(0.9, 0.0, kToken));
  EXPECT_FALSE(extract_chunk_cost({}, std::nullopt, kToken).cost);
}

} // namespace
