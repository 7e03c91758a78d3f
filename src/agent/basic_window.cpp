/*
 * Holds a run's conversation in memory and turns it into three things: the messages of a request,
 * token figures, and the JSON stored with an answer. Turns go in through add_turn, which numbers
 * them, and stay in that order; those numbers are the cursor by which extraction picks the turns
 * added after a given point. A loaded summary sits beside the turns and is sent between the system
 * prompt and the first turn. Reasoning is counted and extracted but left out of the request
 * messages.
 */
#include "agent/basic_window.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "llm/tokenizer.hpp"

namespace morvane::commands::agent::orchestrator {

namespace {

// Tool results longer than this many bytes are cut, keeping head and tail, so one huge output cannot fill a request.
constexpr std::size_t kToolOutputLimit = 200000;

std::uint64_t tokens_of(std::string_view text) {
  return text.empty() ? 0 : context_window::count_tokens(text);
}

} // namespace

BasicWindow::BasicWindow(std::string model_name, std::optional<std::uint64_t> max_context)
    : model_(std::move(model_name)), max_context_(max_context) {}

void BasicWindow::add_turn(const std::string& role, std::string content, std::optional<TurnEvent> event,
                           std::optional<std::string> reasoning, std::optional<nlohmann::json> tool_calls,
                           std::optional<std::string> tool_call_id) {
  // The counter rises before it is used, so the first turn is number 1 and a start of 0 extracts
  // everything.
  turns_.push_back(Turn{++counter_, role, std::move(content), event, std::move(reasoning), std::move(tool_calls),
                        std::move(tool_call_id)});
}

// Replaces whatever event the newest turn had; an empty window stays as it is.
void BasicWindow::tag_newest_turn(TurnEvent event) {
  if (!turns_.empty())
    turns_.back().event = event;
}

void BasicWindow::load_checkpoint_summary(std::string summary, std::uint64_t cumulative_evicted_turns) {
  summary_ = std::move(summary);
  evicted_ = cumulative_evicted_turns;
}

// The limit covers the kept text only; the marker comes on top of it.
std::string BasicWindow::truncate_tool_output(std::string text) const {
  if (text.size() <= kToolOutputLimit)
    return text;
  const std::size_t keep = kToolOutputLimit / 2;
  std::size_t head = keep;
  // `head` is the first byte dropped. While it is a UTF-8 continuation byte the cut would split a
  // character, so it moves back to the lead byte: a three-byte character at 99999 to 100001 is
  // dropped whole, with `head` ending at 99999.
  while (head > 0 && (static_cast<unsigned char>(text[head]) & 0xC0) == 0x80)
    --head;
  std::size_t tail = text.size() - keep;
  // The tail moves forward instead, past the rest of a character whose start was dropped.
  while (tail < text.size() && (static_cast<unsigned char>(text[tail]) & 0xC0) == 0x80)
    ++tail;
  return text.substr(0, head) + "\n\n[... output truncated ...]\n\n" + text.substr(tail);
}

Result<std::vector<nlohmann::json>> BasicWindow::build_messages(const std::string& system_prompt) {
  std::vector<nlohmann::json> messages;
  messages.push_back({{"role", "system"}, {"content", system_prompt}});
  if (summary_)
    messages.push_back({{"role", "user"}, {"content", "[Summary of earlier conversation]\n" + *summary_}});
  for (const auto& turn : turns_) {
    nlohmann::json message{{"role", turn.role}, {"content", turn.content}};
    // An empty or non-array value leaves the key out altogether.
    if (turn.role == "assistant" && turn.tool_calls && turn.tool_calls->is_array() && !turn.tool_calls->empty())
      message["tool_calls"] = *turn.tool_calls;
    if (turn.role == "tool")
      message["tool_call_id"] = turn.tool_call_id.value_or("");
    messages.push_back(std::move(message));
  }
  return messages;
}

void BasicWindow::set_tools_schema_tokens(const nlohmann::json& tools) {
  // Null has to be caught here, since its dump is the word "null" and would be counted.
  tools_tokens_ = tools.is_null() ? 0 : tokens_of(tools.dump());
}

void BasicWindow::set_system_prompt_tokens(const std::string& system_prompt) {
  system_tokens_ = tokens_of(system_prompt);
}

WindowFigures BasicWindow::stats() const {
  WindowFigures figures;
  if (summary_)
    figures.summary_preview = summary_->substr(0, 200);
  figures.active_turn_count = turns_.size();
  std::uint64_t turn_tokens = 0;
  for (const auto& turn : turns_)
    turn_tokens += tokens_of(turn.content) + (turn.reasoning ? tokens_of(*turn.reasoning) : 0) +
                   (turn.tool_calls ? tokens_of(turn.tool_calls->dump()) : 0);
  figures.total_un_cached_tokens = turn_tokens;
  figures.total_tokens = turn_tokens + (summary_ ? tokens_of(*summary_) : 0);
  const double ratio = ratio_.value_or(1.0);
  // The ratio scales only the summary and the turns; the system prompt and tools are added as
  // counted. With ratio 1.5, 1001 conversation tokens, 300 for the system prompt and 200 for
  // tools, this gives 1502 + 500 = 2002.
  figures.calibrated_total_tokens =
      system_tokens_ + tools_tokens_ +
      static_cast<std::uint64_t>(std::ceil(ratio * static_cast<double>(figures.total_tokens)));
  if (ratio_ && std::isfinite(*ratio_))
    figures.calibration_ratio = ratio_;
  figures.evicted_turn_count = 0;
  figures.model_name = model_;
  const std::uint64_t context = max_context_.value_or(0);
  // The three limits never fall from one to the next: a context of 200000 gives 184000, 188000 and
  // 190000, one of 1000000 hits the caps of 290000, 295000 and 300000. An unknown or zero context
  // takes the fixed values.
  figures.safety_net_threshold = context ? std::min<std::uint64_t>(context * 92 / 100, 290000) : 24000;
  figures.hard_limit_threshold = context ? std::min<std::uint64_t>(context * 94 / 100, 295000) : 28000;
  figures.payload_cap = context ? std::min<std::uint64_t>(context * 95 / 100, 300000) : 30000;
  figures.system_prompt_token_count = system_tokens_;
  figures.tools_schema_token_count = tools_tokens_;
  return figures;
}

// The text, the thoughts and the turn count `k` all start afresh on each call, so snapshots and
// lengths are relative to the start given, not to the whole run.
nlohmann::json BasicWindow::extract_parts_for_persistence(std::uint64_t start_turn_counter) const {
  nlohmann::json parts = nlohmann::json::array();
  nlohmann::json thoughts = nlohmann::json::array();
  nlohmann::json boundaries = nlohmann::json::array();
  std::map<std::string, std::string> names;
  std::string text_so_far;
  std::uint32_t k = 0;
  for (const auto& turn : turns_) {
    if (turn.number <= start_turn_counter)
      continue;
    if (turn.role == "user") {
      parts.push_back({{"userInterjection", turn.content}});
    } else if (turn.role == "tool") {
      const std::string id = turn.tool_call_id.value_or("");
      // Only calls met earlier in this same pass are known; a result whose call lies at or before
      // the start gets an empty name.
      auto found = names.find(id);
      parts.push_back(
          {{"id", id},
           {"functionResponse",
            {{"id", id}, {"name", found == names.end() ? "" : found->second}, {"response", turn.content}}}});
    } else if (turn.role == "assistant") {
      text_so_far += turn.content;
      // Assistant turns without tool calls count too, so `k` can skip numbers among the parts.
      ++k;
      if (turn.reasoning && !turn.reasoning->empty())
        thoughts.push_back({{"turn", k}, {"text", *turn.reasoning}});
      if (turn.tool_calls && turn.tool_calls->is_array()) {
        for (const auto& call : *turn.tool_calls) {
          std::string id, name;
          nlohmann::json arguments = "";
          if (call.is_object()) {
            if (auto it = call.find("id"); it != call.end() && it->is_string())
              id = it->get<std::string>();
            if (auto fn = call.find("function"); fn != call.end() && fn->is_object()) {
              if (auto n = fn->find("name"); n != fn->end() && n->is_string())
                name = n->get<std::string>();
              if (auto a = fn->find("arguments"); a != fn->end())
                arguments = *a;
            }
          }
          names[id] = name;
          parts.push_back({{"id", id},
                           {"functionCall", {{"name", name}, {"args", arguments}}},
                           {"textSnapshot", text_so_far},
                           {"thoughtsSnapshot", thoughts},
                           {"turn", k}});
          // One entry per call, with the length in bytes and this turn's own text included. "Hi "
          // with two calls gives {turn 1, len 3} twice; a following "ok" with one call gives {turn
          // 2, len 5}.
          boundaries.push_back({{"turn", k}, {"len", text_so_far.size()}});
        }
      }
    }
  }
  // Empty groups are left out, so with no turns after the start the result is an empty object.
  nlohmann::json result = nlohmann::json::object();
  if (!parts.empty())
    result["parts"] = std::move(parts);
  if (!thoughts.empty())
    result["thoughts"] = std::move(thoughts);
  if (!boundaries.empty())
    result["textBoundaries"] = std::move(boundaries);
  return result;
}

} // namespace morvane::commands::agent::orchestrator
