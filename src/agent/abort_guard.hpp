#pragma once

// The guard around one provider request: when it is dropped before its request was marked completed (the run was
// cancelled, or a retry or an early end dropped the attempt), it reports the request's diagnostics from what had
// arrived so far, so the interface can show an aborted or failed request too.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "llm/agent_event.hpp"
#include "llm/stream_state.hpp"

namespace morvane::commands::agent::orchestrator {

// What the loop, the response reader and the guard share about one request. Each member takes the lock for one
// copy or one update only.
class RequestRecord {
public:
  // `keep_every_chunk`: the raw chunks are kept as received, for diagnostics that report them unmerged (see
  // RawChunkList).
  explicit RequestRecord(bool keep_every_chunk = true);

  // The request body as sent, once known.
  void set_request_payload(nlohmann::json payload);
  std::optional<nlohmann::json> request_payload() const;

  // The response headers, once the response head arrived.
  void set_response_headers(std::map<std::string, std::string> headers);
  std::map<std::string, std::string> response_headers() const;

  // The raw chunks of the answer; the stream parsers append to it (StreamState::raw_chunks).
  const std::shared_ptr<RawChunkList>& raw_chunks() const { return raw_chunks_; }

  // Set by the loop for a usable answer and for the failures that end the run; the guard then stays silent.
  void mark_completed();
  bool completed() const;

private:
  mutable std::mutex mutex_;
  std::optional<nlohmann::json> request_payload_;
  std::map<std::string, std::string> response_headers_;
  bool completed_ = false;
  std::shared_ptr<RawChunkList> raw_chunks_;
};

class AbortGuard {
public:
  // `provider_id` is the catalog id of the request's provider (none: billing as "sse_comment"); `step` the turn
  // number minus 1; `merge_chunks` (set for chat completions) reports the merged chunk list instead of the chunks
  // as received.
  AbortGuard(response_handler::EventEmitter emitter, std::string message_id,
             std::chrono::steady_clock::time_point started, std::shared_ptr<RequestRecord> record,
             std::optional<std::string> provider_id, std::uint32_t step, bool merge_chunks);
  AbortGuard(AbortGuard&&) noexcept = default;
  AbortGuard& operator=(AbortGuard&&) = delete;
  AbortGuard(const AbortGuard&) = delete;
  AbortGuard& operator=(const AbortGuard&) = delete;
  // Emits one "agent-event" of kind diagnostics unless the record is completed (or the guard was moved from).
  ~AbortGuard();

  const std::shared_ptr<RequestRecord>& record() const { return record_; }

private:
  response_handler::EventEmitter emitter_;
  std::string message_id_;
  std::chrono::steady_clock::time_point started_;
  std::shared_ptr<RequestRecord> record_;
  std::optional<std::string> provider_id_;
  std::uint32_t step_ = 0;
  bool merge_chunks_ = false;
};

} // namespace morvane::commands::agent::orchestrator
