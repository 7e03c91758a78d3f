/*
 * Turns the ways a provider can report a request's price into one JSON cost record, and folds a
 * stream of chunks into a single chunk. Comment lines go through parse_billing_comment; parsed
 * chunks go through ChunkMerger, whose list and usage have the form extract_chunk_cost searches
 * afterwards. Each record is built by cost_record and takes its source from billed_source_name,
 * whose name table is shared by all threads and guarded by a lock. ChunkMerger has no lock of its
 * own, so callers that share one must serialise their calls.
 */
#include "llm/sse_utils.hpp"

#include <charconv>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "llm/chat_chunk.hpp"
#include "llm/json_access.hpp"
#include "json/parse.hpp"

namespace morvane::commands::agent::sse_utils {

namespace {

using detail::non_negative;
using detail::string_member;
using nlohmann::json;

// JSON has no spelling for infinity or NaN, so such an amount becomes null here and a reader can
// test for it before the record is written out.
json money(double amount) {
  return std::isfinite(amount) ? json(amount) : json(nullptr);
}

// Any JSON number counts, converted to double.
double amount_of(const json& object, const char* key) {
  if (!object.is_object())
    return 0.0;
  auto found = object.find(key);
  // Integers count as well as fractions, but a price sent as text, such as "0.5", is not a number
  // and gives 0.
  return found != object.end() && found->is_number() ? found->get<double>() : 0.0;
}

bool is_billing_note(const json& chunk) {
  if (!chunk.is_object())
    return false;
  auto object = chunk.find("object");
  // The type is checked before get_ref, which throws when the member is not a string.
  return object != chunk.end() && object->is_string() && object->get_ref<const std::string&>() == "provider.comment";
}

// A decimal floating-point text as a whole: an optional sign, digits, fraction and exponent, or inf / nan.
std::optional<double> decimal(std::string_view text) {
  // from_chars accepts a leading minus but no plus, so one plus is removed first.
  if (!text.empty() && text.front() == '+')
    text.remove_prefix(1);
  if (text.empty() || text.front() == '+')
    return std::nullopt;
  double value = 0.0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Stopping early is a failure too: "0.5 USD" parses up to the space and is refused, as is a
  // number out of double's range.
  if (error != std::errc() || end != text.data() + text.size())
    return std::nullopt;
  return value;
}

std::optional<json> parse_json(std::string_view text) {
  auto value = morvane::json::parse(text);
  if (!value)
    return std::nullopt;
  return std::move(*value);
}

} // namespace

json cost_record(std::string_view source, bool energy_billing, double cost, double savings) {
  return json{{"request_cost_usd", money(cost)},
              {"cache_savings_usd", money(savings)},
              {"source", source},
              {"cost_billing", energy_billing ? "energy" : "token"}};
}

// Looks the id up under the shared lock and builds a missing name with no lock held. When two
// threads miss the same id, try_emplace keeps the entry that came first and both return it. The
// reference stays valid because entries are not erased and the text sits behind its own pointer.
const std::string& billed_source_name(const BillingInfo& billing) {
  // Node-based: a name stays where it is while other ids are added.
  static std::shared_mutex mutex;
  static std::map<std::string, std::unique_ptr<const std::string>, std::less<>> names;
  {
    std::shared_lock lock(mutex);
    if (auto found = names.find(billing.provider_id); found != names.end())
      return *found->second;
  }
  const bool unknown = billing.provider_id.empty() || billing.provider_id == "sse_comment";
  auto name = std::make_unique<const std::string>(unknown ? "sse_comment_billed" : billing.provider_id + "_billed");
  std::unique_lock lock(mutex);
  auto [entry, inserted] = names.try_emplace(billing.provider_id, std::move(name));
  return *entry->second;
}

// Does not fail: a value that is not an object still gives a record, with both amounts 0, because
// amount_of falls back to 0.
json cost_from_billing_object(const json& value, const BillingInfo& billing) {
  return cost_record(billed_source_name(billing), billing.energy_billing, amount_of(value, "request_cost_usd"),
                     amount_of(value, "cache_savings_usd"));
}

std::optional<json> inference_cost_from_chunk(const json& chunk, const BillingInfo& billing) {
  const std::string* kind = string_member(chunk, "x-opencode-type");
  if (!kind || *kind != "inference-cost")
    return std::nullopt;
  const std::string* cost = string_member(chunk, "cost");
  if (!cost)
    return std::nullopt;
  auto amount = decimal(*cost);
  // Written as a negated comparison so that NaN is refused too; `<= 0.0` would let it through.
  if (!amount || !(*amount > 0.0))
    return std::nullopt;
  return cost_record(billed_source_name(billing), billing.energy_billing, *amount, 0.0);
}

std::optional<json> cost_from_usage(const json& usage, const BillingInfo& billing) {
  if (!usage.is_object())
    return std::nullopt;
  // Ticks win over `cost` when both are there. For example, 25,000,000 ticks divided by
  // 10,000,000,000 is 0.0025 dollars.
  if (auto ticks = non_negative(detail::member(usage, "cost_in_usd_ticks")))
    return cost_record(billed_source_name(billing), billing.energy_billing,
                       static_cast<double>(*ticks) / 10'000'000'000.0, 0.0);
  if (auto cost = usage.find("cost"); cost != usage.end() && cost->is_number() && cost->get<double>() > 0.0)
    return cost_record(billed_source_name(billing), billing.energy_billing, cost->get<double>(), 0.0);
  return std::nullopt;
}

BillingNotice parse_billing_comment(std::string_view line, const BillingInfo& billing) {
  std::string_view rest = trim_ascii_space(line);
  if (rest.empty() || rest.front() != ':')
    return {};
  rest = trim_ascii_space(rest.substr(1));

  // The labelled forms are tried for energy billing alone. When the text after the label does not
  // parse, control falls through to the brace search below.
  if (billing.energy_billing) {
    if (rest.starts_with("energy ")) {
      // The 7 is the length of "energy " with its space, and the 5 further down that of "cost ".
      if (auto value = parse_json(rest.substr(7)))
        return {.energy = std::move(*value), .cost = std::nullopt};
    } else if (rest.starts_with("cost ")) {
      if (auto value = parse_json(rest.substr(5)))
        return {.energy = std::nullopt, .cost = cost_from_billing_object(*value, billing)};
    }
  }

  // Text around the object is cut off: in `: total {"request_cost_usd":0.02} end` the span from
  // the first opening to the last closing brace is the object alone.
  const auto open = rest.find('{');
  const auto close = rest.rfind('}');
  // In a line such as "} {" the last closing brace comes before the first opening one, and the
  // unsigned length computed below would wrap around.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return {};
  auto object = parse_json(rest.substr(open, close - open + 1));
  if (!object || !object->is_object() || !object->contains("request_cost_usd"))
    return {};
  return {.energy = std::nullopt, .cost = cost_from_billing_object(*object, billing)};
}

// Notes are set aside whole and uncounted. Anything else raises the count, even a value that is
// not an object and adds nothing more.
void ChunkMerger::add(const json& chunk) {
  if (is_billing_note(chunk)) {
    notes_.push_back(chunk);
    return;
  }
  ++chunk_count_;
  if (!chunk.is_object())
    return;
  const auto append_text = [](std::string& to, const json& object, const char* key) {
    if (const std::string* piece = string_member(object, key); piece && !piece->empty())
      to += *piece;
  };
  if (!model_) {
    if (auto model = chunk.find("model"); model != chunk.end() && !model->is_null())
      model_ = *model;
  }
  // The first choice alone is read; further choices of the same chunk leave no trace in the
  // result.
  if (auto choices = chunk.find("choices");
      choices != chunk.end() && choices->is_array() && !choices->empty() && choices->front().is_object()) {
    const json& choice = choices->front();
    if (auto delta = choice.find("delta"); delta != choice.end() && delta->is_object()) {
      append_text(content_, *delta, "content");
      // Three spellings of the same thing share one text. A chunk that carries two of them adds
      // both, in this order.
      for (const char* key : {"reasoning_content", "thinking", "reasoning"})
        append_text(reasoning_, *delta, key);
    }
    // An empty reason or the text "null" counts as absent, so it cannot overwrite an earlier
    // "stop".
    if (const std::string* reason = string_member(choice, "finish_reason");
        reason && !reason->empty() && *reason != "null")
      finish_reason_ = *reason;
  }
  if (auto step = chunk.find("stepDelta"); step != chunk.end() && step->is_object()) {
    if (auto delta = step->find("delta"); delta != step->end() && delta->is_object()) {
      append_text(content_, *delta, "text");
      append_text(reasoning_, *delta, "thoughtText");
      append_text(reasoning_, *delta, "thoughtSummaryText");
    }
  }
  if (auto usage = chunk.find("usage"); usage != chunk.end() && !usage->is_null())
    usage_ = *usage;
  // Read after `usage`, so it wins when a chunk has both.
  if (auto usage = chunk.find("usageMetadata"); usage != chunk.end() && !usage->is_null())
    usage_ = *usage;
}

// Billing notes and usage are not recorded on this path; add is the one that stores them.
void ChunkMerger::add_read(const stream_parser::ChatChunk& chunk) {
  ++chunk_count_;
  if (!model_ && chunk.model)
    model_ = std::string(*chunk.model);
  if (!chunk.has_choice)
    return;
  if (chunk.content)
    content_ += *chunk.content;
  for (const auto& piece : chunk.reasoning)
    if (piece)
      reasoning_ += *piece;
  if (chunk.finish_reason && !chunk.finish_reason->empty() && *chunk.finish_reason != "null")
    finish_reason_ = std::string(*chunk.finish_reason);
}

// Copies the state and changes nothing, so it can be called in mid-stream and again later.
MergedChunks ChunkMerger::result() const {
  MergedChunks merged{.list = {}, .usage = usage_, .model = model_, .chunk_count = chunk_count_};
  json delta = json::object();
  // Empty texts are left out, so a request without content or reasoning gets an empty delta
  // object.
  if (!content_.empty())
    delta["content"] = content_;
  if (!reasoning_.empty())
    delta["reasoning_content"] = reasoning_;
  json merged_chunk = {
      {"object", "chat.completion.chunk"},
      {"choices", json::array({json{{"index", 0},
                                    {"delta", std::move(delta)},
                                    {"finish_reason", finish_reason_ ? json(*finish_reason_) : json()}}})},
      {"chunk_count", chunk_count_}};
  if (model_)
    merged_chunk["model"] = *model_;
  if (usage_)
    merged_chunk["usage"] = *usage_;

  merged.list.reserve(notes_.size() + 1);
  merged.list.push_back(std::move(merged_chunk));
  merged.list.insert(merged.list.end(), notes_.begin(), notes_.end());
  return merged;
}

MergedChunks merge_raw_chunks(const std::vector<json>& chunks) {
  ChunkMerger merger;
  for (const json& chunk : chunks)
    merger.add(chunk);
  // An empty input still gives one merged chunk, with a chunk count of 0 and a null finish reason.
  return merger.result();
}

BillingNotice extract_chunk_cost(const std::vector<json>& list, const std::optional<json>& usage,
                                 const BillingInfo& billing) {
  BillingNotice found;
  for (const json& element : list) {
    if (billing.energy_billing && is_billing_note(element)) {
      const std::string* type = string_member(element, "type");
      if (type && *type == "cost") {
        // A cost note without its member keeps the cost found earlier, whereas an energy note
        // without its member clears the earlier energy value.
        if (auto cost = element.find("cost"); cost != element.end())
          found.cost = cost_from_billing_object(*cost, billing);
      } else if (type && *type == "energy") {
        auto energy = element.find("energy");
        found.energy = energy != element.end() ? std::optional<json>(*energy) : std::nullopt;
      }
      continue;
    }
    if (auto cost = inference_cost_from_chunk(element, billing))
      found.cost = std::move(cost);
  }
  // The usage is a fallback: a cost found in the list is kept even when the usage names another.
  if (!found.cost && usage)
    found.cost = cost_from_usage(*usage, billing);
  return found;
}

} // namespace morvane::commands::agent::sse_utils
