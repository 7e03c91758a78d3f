#pragma once

// The guard around one provider request: when it is dropped before its request was marked completed (the run was
// cancelled, or a retry or an early end dropped the attempt), it reports the request's diagnostics from what had
// arrived so far, so the interface can show an aborted or failed request too.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agent/request_record.hpp"
#include "llm/agent_event.hpp"

namespace morvane::commands::agent::orchestrator {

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
