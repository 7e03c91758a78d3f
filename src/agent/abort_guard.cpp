/*
 * Reports the diagnostics of a provider request whose guard goes before the record is marked
 * completed. The constructor only stores what the report needs; the work is in the destructor,
 * which takes the chunks from the shared record, analyses their merged form for usage, model and
 * cost, and emits one Diagnostics event. Code that finishes a request normally must mark the
 * record completed before the guard goes, or this report is sent as well.
 */
#include "agent/abort_guard.hpp"

#include <utility>

#include "agent/request_diagnostics.hpp"
#include "providers/catalog.hpp"

namespace morvane::commands::agent::orchestrator {

AbortGuard::AbortGuard(response_handler::EventEmitter emitter, std::string message_id,
                       std::chrono::steady_clock::time_point started, std::shared_ptr<RequestRecord> record,
                       std::optional<std::string> provider_id, std::uint32_t step, bool merge_chunks)
    : emitter_(std::move(emitter)), message_id_(std::move(message_id)), started_(started), record_(std::move(record)),
      provider_id_(std::move(provider_id)), step_(step), merge_chunks_(merge_chunks) {}

AbortGuard::~AbortGuard() {
  // Moving a guard leaves its record_ null, so of the two only the one now holding the record can
  // report.
  if (!record_ || record_->completed())
    return;
  // A destructor may run while a cancellation unwinds: nothing here may throw.
  try {
    const RawChunkList& recorded = *record_->raw_chunks();
    // When merging, the event carries analysis.list instead, so no copy of the received chunks is
    // taken.
    std::vector<nlohmann::json> chunks = merge_chunks_ ? std::vector<nlohmann::json>() : recorded.snapshot();
    const auto elapsed = std::chrono::steady_clock::now() - started_;
    // A start at or after now counts as 0, so the later cast to an unsigned type cannot wrap. The
    // cast to milliseconds truncates: 1,999 microseconds give 1.
    const auto total_ms =
        elapsed.count() <= 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();

    sse_utils::BillingInfo billing;
    if (provider_id_) {
      if (const auto* provider = providers::get_provider(*provider_id_)) {
        billing.provider_id = provider->id;
        billing.energy_billing = provider->energy_billing;
      }
    }
    ChunkAnalysis analysis = ChunkAnalysis::from_merged(recorded.merged(), billing);

    nlohmann::json timing{{"ttftMs", nullptr},
                          {"totalMs", static_cast<std::uint64_t>(total_ms)},
                          {"ttfbMs", nullptr},
                          {"bytesReceived", 0},
                          {"httpStatusCode", nullptr},
                          {"usage", analysis.usage ? *analysis.usage : nlohmann::json(nullptr)},
                          {"model", analysis.model ? *analysis.model : nlohmann::json(nullptr)},
                          {"chunk_count", analysis.chunk_count}};
    if (analysis.energy)
      timing["energy"] = *analysis.energy;
    if (analysis.cost)
      timing["cost"] = *analysis.cost;

    emitter_.emit(response_handler::AgentEvent{response_handler::agent_event::Diagnostics{
        .message_id = message_id_,
        .step = step_,
        .request_payload = record_->request_payload().value_or(nlohmann::json(nullptr)),
        .response_headers = record_->response_headers(),
        .raw_chunks = merge_chunks_ ? std::move(analysis.list) : std::move(chunks),
        .timing = std::move(timing),
        .context_window_summary = std::nullopt}});
  } catch (...) {
    // A report that cannot be built is dropped, like a failed emission.
  }
}

} // namespace morvane::commands::agent::orchestrator
