#pragma once

// What a request cost, as some OpenAI-compatible providers report it while they stream (comment lines, an
// "inference-cost" chunk, or cost members of the final usage), and the folding of a request's raw chunks into one
// synthetic chunk for its diagnostics.
//
// Cost record: {"request_cost_usd": number or null, "cache_savings_usd": number or null, "source":
// "<provider>_billed", "cost_billing": "energy" or "token"}. Billing note (appended to the raw chunks by the
// parsers): {"object": "provider.comment", "type": "cost", "cost": record} or {..., "type": "energy", "energy": v}.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace morvane::commands::agent::stream_parser {
struct ChatChunk;
class ChatChunkFrame;
} // namespace morvane::commands::agent::stream_parser

namespace morvane::commands::agent::sse_utils {

// The billing tag of a request's provider.
struct BillingInfo {
  // The catalog id; "sse_comment" when no catalog provider is known.
  std::string provider_id = "sse_comment";
  // The catalog entry bills by energy used rather than by token.
  bool energy_billing = false;
};

// What one billing notice carried: an energy value or a cost record, never both.
struct BillingNotice {
  std::optional<nlohmann::json> energy;
  std::optional<nlohmann::json> cost;
};

struct MergedChunks {
  // The merged chunk first, then every billing note in arrival order.
  std::vector<nlohmann::json> list;
  std::optional<nlohmann::json> usage;
  std::optional<nlohmann::json> model;
  // Chunks folded in; billing notes are not counted.
  std::uint32_t chunk_count = 0;
};

// Each amount becomes a number when finite and null otherwise.
nlohmann::json cost_record(std::string_view source, bool energy_billing, double cost, double savings);
// "<provider_id>_billed"; "sse_comment_billed" for "sse_comment" and for an empty id. Formed once per provider id
// and kept for the life of the process.
const std::string& billed_source_name(const BillingInfo& billing);
// The record of an object's `request_cost_usd` and `cache_savings_usd` (0 when missing or not numbers).
nlohmann::json cost_from_billing_object(const nlohmann::json& value, const BillingInfo& billing);
// A chunk whose `x-opencode-type` is "inference-cost" and whose `cost` is a decimal text above 0.
std::optional<nlohmann::json> inference_cost_from_chunk(const nlohmann::json& chunk, const BillingInfo& billing);
// `cost_in_usd_ticks` (10^-10 dollars, 0 included) or a positive `cost` of a usage object.
std::optional<nlohmann::json> cost_from_usage(const nlohmann::json& usage, const BillingInfo& billing);
// One comment line (": cost {...}", ": energy ...", or any comment holding an object with `request_cost_usd`).
BillingNotice parse_billing_comment(std::string_view line, const BillingInfo& billing);
// Folds one request's raw chunks one at a time, as they arrive: answer and reasoning text, the last finish reason,
// the first model, the last usage; billing notes are moved behind the merged chunk. A request's chunks need not be
// kept to be merged.
class ChunkMerger {
public:
  void add(const nlohmann::json& chunk);
  // The same for a chunk read from its text, as its tree would be added.
  void add_read(const stream_parser::ChatChunk& chunk);
  // The merged chunk of what was added so far, then the billing notes.
  MergedChunks result() const;

private:
  std::vector<nlohmann::json> notes_;
  std::string content_;
  std::string reasoning_;
  std::optional<std::string> finish_reason_;
  std::optional<nlohmann::json> usage_;
  std::optional<nlohmann::json> model_;
  std::uint32_t chunk_count_ = 0;
};

// The ChunkMerger's result over `chunks`.
MergedChunks merge_raw_chunks(const std::vector<nlohmann::json>& chunks);
// The cost of a request from a merged list and its usage; the last value found wins.
BillingNotice extract_chunk_cost(const std::vector<nlohmann::json>& list, const std::optional<nlohmann::json>& usage,
                                 const BillingInfo& billing);

} // namespace morvane::commands::agent::sse_utils
