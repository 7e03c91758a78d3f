/*
 * Keeps the facts of one provider request behind one mutex, so that threads can fill and read them
 * at the same time. Setters move their value in under the lock and getters hand out copies, while
 * the chunk list is shared by pointer and is not covered by this mutex.
 */
#include "agent/request_record.hpp"

#include <utility>

namespace morvane::commands::agent::orchestrator {

RequestRecord::RequestRecord(bool keep_every_chunk) : raw_chunks_(std::make_shared<RawChunkList>(keep_every_chunk)) {}

void RequestRecord::set_request_payload(nlohmann::json payload) {
  std::lock_guard lock(mutex_);
  request_payload_ = std::move(payload);
}

std::optional<nlohmann::json> RequestRecord::request_payload() const {
  std::lock_guard lock(mutex_);
  return request_payload_;
}

void RequestRecord::set_response_headers(std::map<std::string, std::string> headers) {
  std::lock_guard lock(mutex_);
  response_headers_ = std::move(headers);
}

std::map<std::string, std::string> RequestRecord::response_headers() const {
  std::lock_guard lock(mutex_);
  return response_headers_;
}

void RequestRecord::mark_completed() {
  std::lock_guard lock(mutex_);
  completed_ = true;
}

bool RequestRecord::completed() const {
  std::lock_guard lock(mutex_);
  return completed_;
}

// Looks at the collected calls, not at those still in the stream state, so a streamed answer must
// have had its calls gathered first.
bool ResponseOutcome::has_content() const {
  return !state.text.empty() || !state.thinking.empty() || !tool_calls.empty();
}

} // namespace morvane::commands::agent::orchestrator
